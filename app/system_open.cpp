/*
 * Hands web addresses, folders and files to the desktop's own programs, with a fallback behind
 * each first choice. Web URLs must pass a scheme check and then go to command-line openers started
 * as detached processes; folders go to GIO first and to xdg-open second. Revealing a file asks a
 * file manager over a private session bus connection, then the desktop portal, and last the folder
 * opener passed in by the caller. Success means that a program or service took the request, not
 * that a window appeared. The work is done in the calling thread, which blocks meanwhile.
 */
#include "app/system_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/observability/log.h"
#include "core/util/unique_fd.h"

namespace vornelic::app::system {
namespace {

// Folds ASCII letters only, by hand, so the result does not depend on the process locale.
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
  // The pointers lead into argv's own strings, which must stay unchanged until the exec; execvp
  // does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int status_pipe[2];
  // Close-on-exec makes this pipe the success signal: a successful exec closes the grandchild's
  // write end and the parent reads end of file, while a failed one sends its errno as bytes.
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return errno;
  util::UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);
  pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    status_read.reset();
    setsid();
    pid_t grandchild = fork();
    // The middle process ends at once, so the grandchild is adopted by another process and never
    // becomes our zombie. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(args[0], args.data());
    // Saved before write(), which may change errno itself.
    int err = errno;
    (void)!write(status_write.get(), &err, sizeof err);
    _exit(127);
  }
  // The parent's own write end has to go first; while it is open, the read below would never see
  // end of file after a successful exec.
  status_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = read(status_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  status_read.reset();
  int wstatus = 0;
  // Reaps the middle process, which has already ended or is about to, so this wait is short.
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A full int arrived, so the exec failed: a missing xdg-open gives ENOENT. A zero is replaced
  // because callers take 0 as success.
  if (n == static_cast<ssize_t>(sizeof err)) return err ? err : ENOEXEC;
  // No errno arrived, yet the middle process did not exit with 0: its second fork failed, or it
  // was killed.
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
  // Passed as separate arguments with no shell between, so spaces or quotes in the target need no
  // escaping. The target's scheme is not checked here; that is up to the caller.
  const std::vector<std::vector<std::string>> openers = {
      {"xdg-open", target},
      {"gio", "open", target},
  };
  std::string failures;
  for (const auto& argv : openers) {
    // Zero means only that the exec worked. An opener that starts and then fails by itself does
    // not lead to the next one.
    int err = spawn_detached(argv);
    if (err == 0) return {};
    failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", argv[0], std::strerror(err));
  }
  return fail(fmt::format("no handler could be started ({})", failures));
}

Result<void, std::string> open_web_url(std::string_view url) {
  // Besides limiting the scheme, this ensures that the target starts with "http", so an opener
  // cannot take it for an option.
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
    // A desktop whose defaults GIO does not read may still answer xdg-open.
    if (spawn_detached({"xdg-open", folder.string()}) == 0) return {};
    // The message is GIO's, even though xdg-open was tried as well; the errno of that second
    // attempt is dropped.
    return fail(std::move(message));
  }
  return {};
}

namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::system_open";

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error yields the fallback.
std::string take_message(GError* error, std::string_view fallback) {
  std::string message = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return message;
}

Result<void, std::string> show_items(GDBusConnection* bus, const std::string& uri, int timeout_ms) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms, nullptr, &error);
  if (!reply) return fail(take_message(error, "ShowItems failed"));
  g_variant_unref(reply);
  return {};
}

Result<void, std::string> portal_open_directory(GDBusConnection* bus, const std::filesystem::path& file,
                                                int timeout_ms) {
  // O_PATH gives a handle that names the file without opening its contents, so read permission on
  // the file is not needed.
  int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  std::unique_ptr<GUnixFDList, decltype(&g_object_unref)> fds(g_unix_fd_list_new(), g_object_unref);
  GError* error = nullptr;
  // The list keeps its own duplicate of the descriptor, so ours can be closed whether or not this
  // worked. The message carries the returned index, 0 for this first entry, and not the descriptor
  // number.
  const int index = g_unix_fd_list_append(fds.get(), fd, &error);
  ::close(fd);
  if (index < 0) return fail(take_message(error, "could not pass the file"));
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenDirectory", g_variant_new("(sha{sv})", "", index, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      fds.get(), nullptr, nullptr, &error);
  if (!reply) return fail(take_message(error, "OpenDirectory failed"));
  g_variant_unref(reply);
  return {};
}

// Cancels `cancellable` once `limit` has passed, unless ended first: connecting to a
// bus has no time limit of its own short of GDBus's 25 s.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          // wait_for returns the value of done_, so the cancel happens only when the limit passed
          // with no end announced. The predicate also absorbs spurious wake-ups.
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      // Set under the mutex, so the thread cannot miss the change between testing done_ and going
      // to sleep.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    // After the join the thread can no longer touch the cancellable, which therefore has to
    // outlive this object.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  // Declared last on purpose: members are built in this order, and the thread uses the other three
  // as soon as it starts.
  std::thread thread_;
};

// ShowItems, else the portal; the error is the bus's.
Result<void, std::string> show_in_file_manager(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  // Clamped before the cast, as GDBus takes an int: 3,000,000,000 ms becomes 2,147,483,647 instead
  // of overflowing.
  const int timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX));
  std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable(g_cancellable_new(), g_object_unref);
  // Declared after the cancellable and so destroyed before it. Only the connecting step listens to
  // it; each of the two calls below has the full timeout of its own, so the whole can take longer
  // than `timeout`.
  const Deadline deadline(cancellable.get(), timeout);
  GError* error = nullptr;
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, &error), g_free);
  // Each failing step returns at once, so `error` is null again whenever the next GLib call
  // receives it, as GLib requires.
  if (!uri) return fail(take_message(error, "not a file URI"));
  // A connection of our own, closed afterwards: the shared one would keep
  // whichever bus the process first met.
  std::unique_ptr<char, decltype(&g_free)> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error), g_free);
  if (!address) return fail("no session bus to reach a file manager: " + take_message(error, "no address"));
  // Closing needs a live connection, so the unref comes second. unique_ptr skips this deleter when
  // connecting failed and the pointer is null.
  auto close_bus = [](GDBusConnection* c) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  };
  std::unique_ptr<GDBusConnection, decltype(close_bus)> bus(
      g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable.get(), &error),
      close_bus);
  if (!bus) return fail("no session bus to reach a file manager: " + take_message(error, "cannot connect"));
  auto shown = show_items(bus.get(), uri.get(), timeout_ms);
  if (shown) return {};
  auto opened = portal_open_directory(bus.get(), file, timeout_ms);
  if (opened) return {};
  return fail(fmt::format("FileManager1: {}; portal: {}", shown.error(), opened.error()));
}

}  // namespace

// Tries to have the file itself shown, then settles for its folder. That second way also counts as
// success, and only the log tells the two apart. For "/a/b.jpg" the opener is given "/a".
Result<void, std::string> reveal_file(const std::filesystem::path& file, std::chrono::milliseconds timeout,
                                      const FolderOpener& open) {
  auto shown = show_in_file_manager(file, timeout);
  if (shown) return {};
  log::warn(kTarget, "no file manager on the session bus showed the file; opening its folder instead",
            {{"error", shown.error()}});
  const auto folder = file.parent_path();
  auto opened = open(folder);
  if (opened) return {};
  log::warn(kTarget, "opening the folder failed", {{"error", opened.error()}});
  // Worded as a full sentence with the folder opener's reason; the bus error is found only in the
  // log.
  return fail(fmt::format("No file manager could show {}, and its folder {} could not be opened either ({}).",
                          file.filename().string(), folder.string(), opened.error()));
}

}  // namespace vornelic::app::system
