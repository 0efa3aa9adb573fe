#include "app/system_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/util/unique_fd.h"

namespace vornelic::app::system {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Starts argv as a grandchild in its own session, so it is neither our child
// nor tied to our terminal. Returns the errno of a failed exec, 0 on success.
int spawn_detached(const std::vector<std::string>& argv) {
  // Everything the children need is built first: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return errno;
  util::UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);
  pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    status_read.reset();
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(args[0], args.data());
    int err = errno;
    (void)!write(status_write.get(), &err, sizeof err);
    _exit(127);
  }
  status_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = read(status_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  status_read.reset();
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return err ? err : ENOEXEC;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return ECHILD;
  return 0;
}

}  // namespace

bool is_web_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = url.substr(0, sep);
  return iequals(scheme, "http") || iequals(scheme, "https");
}

// Tries the desktop's openers in turn; the error lists why each could not start.
Result<void, std::string> start_opener(const std::string& target) {
  const std::vector<std::vector<std::string>> openers = {
      {"xdg-open", target},
      {"gio", "open", target},
  };
  std::string failures;
  for (const auto& argv : openers) {
    int err = spawn_detached(argv);
    if (err == 0) return {};
    failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", argv[0], std::strerror(err));
  }
  return fail(fmt::format("no handler could be started ({})", failures));
}

Result<void, std::string> open_web_url(std::string_view url) {
  if (!is_web_url(url)) return fail(fmt::format("refusing to open non-web URL: {}", url));
  if (auto started = start_opener(std::string(url)); !started)
    return fail(fmt::format("failed to open {} in the system browser: {}", url, started.error()));
  return {};
}

Result<void, std::string> open_folder(const std::filesystem::path& folder) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(folder.c_str()), g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler could be started";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  return {};
}

}  // namespace vornelic::app::system
