#pragma once
// The script injected at document start into both web views: the page's whole
// view of the program (window.__VORNELIC__).
#include <string>

namespace vornelic::app::shell {

std::string bridge_script();

}  // namespace vornelic::app::shell
