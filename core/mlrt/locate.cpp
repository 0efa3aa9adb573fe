/*
 * Settles on one library file and sees that the runtime cell is filled. Candidates are tried in a
 * fixed order, and a path given explicitly is final: if no file is there, the search ends in an
 * error and the other two are not tried. find_runtime takes its candidates and cell as arguments,
 * while ensure_runtime supplies those of the running process.
 */
#include "core/mlrt/locate.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/util/file_io.h"

namespace vornelic::mlrt {
namespace {

bool is_file_here(const std::filesystem::path& path) {
  // With an error_code, a filesystem failure makes the answer false instead of throwing.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);  // follows links
}

Error not_found(std::string text) { return make_error(ErrorKind::runtime_not_found, runtime_load_error(std::move(text))); }

}  // namespace

std::optional<std::string> explicit_runtime_path() {
  const char* value = std::getenv(kRuntimePathVariable);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path executable_candidate() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().empty()) return {};
  return exe.parent_path() / kRuntimeLibraryName;
}

Result<std::optional<std::filesystem::path>, Error> find_runtime(const std::optional<std::string>& explicit_path,
                                                                 const std::filesystem::path& executable_candidate,
                                                                 const std::filesystem::path& models_candidate,
                                                                 RuntimeCell& cell) {
  std::optional<std::filesystem::path> answer;
  std::filesystem::path check;
  if (explicit_path) {
    if (!is_file_here(*explicit_path)) {
      return fail(not_found(fmt::format("the ONNX Runtime library ({}) was not found at {}={}", kRuntimeLibraryName,
                                        kRuntimePathVariable, *explicit_path)));
    }
    const std::filesystem::path given(*explicit_path);
    check = given;
    // The file test above resolved a relative path against the working directory; if the same path
    // also exists beside the program, that one is taken instead. With the program in /opt/app,
    // lib/ort.so becomes /opt/app/lib/ort.so.
    if (given.is_relative() && !executable_candidate.empty()) {
      const auto beside = executable_candidate.parent_path() / given;
      std::error_code ec;
      if (std::filesystem::exists(beside, ec)) check = beside;
    }
  } else if (is_file_here(executable_candidate)) {
    check = executable_candidate;
  } else if (is_file_here(models_candidate)) {
    answer = models_candidate;
    check = models_candidate;
  } else {
    return fail(not_found(fmt::format(
        "the ONNX Runtime library ({}) was not found. Searched: {} and {}. Use the in-app model download to install "
        "it, or place the library at the second path and try again.",
        kRuntimeLibraryName, executable_candidate.string(), models_candidate.string())));
  }
  // A filled cell is left alone, so after the first success another candidate can change the
  // answer but not the runtime in use.
  if (!cell.get()) VORNELIC_TRY(cell.fill(check));
  return answer;
}

Result<const Runtime*, Error> ensure_runtime(const std::filesystem::path& models_candidate) {
  RuntimeCell& cell = process_runtime();
  // The path is dropped here; what matters is that success leaves a runtime in the cell.
  VORNELIC_TRY(find_runtime(explicit_runtime_path(), executable_candidate(), models_candidate, cell));
  return cell.get();
}

}  // namespace vornelic::mlrt
