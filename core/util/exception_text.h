#pragma once
// What a caught exception says, for the places that catch everything at a
// boundary (pool threads, forwarding threads, probes) and must log it.
#include <exception>
#include <string>

namespace vornelic::util {

// The exception's what(), or "an exception of unknown type".
std::string exception_text(const std::exception_ptr& error);

}  // namespace vornelic::util
