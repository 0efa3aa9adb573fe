#pragma once
// LogError: why the log destination could not start (its folder or today's file
// could not be created). Logging sits below the library, so it has its own error;
// the text reads like the library's I/O errors.
#include <filesystem>
#include <string>

#include "core/util/io_error.h"

namespace vornelic::logging {

class LogError {
 public:
  LogError(std::filesystem::path folder, IoError source) : folder_(std::move(folder)), source_(std::move(source)) {}

  // The log folder the destination was to write into.
  const std::filesystem::path& path() const { return folder_; }
  const IoError& source() const { return source_; }
  // "io error at <folder>: <OS text>"
  std::string display() const;

 private:
  std::filesystem::path folder_;
  IoError source_;
};

}  // namespace vornelic::logging
