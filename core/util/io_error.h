#pragma once
// The error of a file-system step: the OS error code, or a fixed text of ours for
// conditions that are not an errno (e.g. "no library at this root").
#include <cerrno>
#include <string>
#include <system_error>

namespace vornelic {

struct IoError {
  std::error_code code;
  std::string text;  // overrides the OS text when set

  static IoError from_errno(int err) { return IoError{std::error_code(err, std::generic_category()), {}}; }
  static IoError last() { return from_errno(errno); }
  static IoError with_text(std::errc kind, std::string message) {
    return IoError{std::make_error_code(kind), std::move(message)};
  }

  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
  std::string display() const;
};

}  // namespace vornelic
