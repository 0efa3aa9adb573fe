/*
 * Finds an ffmpeg binary and runs it as a child process while one thread collects both outputs.
 * run creates two pipes, spawns the child, closes its own copies of the write ends and then loops:
 * check cancellation and deadline, poll the pipes and the process descriptor, drain what is ready,
 * try to reap. The loop normally ends when the child has been reaped and both pipes have reached
 * their end. A kill does not leave the loop; it only makes those two events come about.
 */
#include "core/subprocess/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/util/file_io.h"
#include "core/util/unique_fd.h"

extern char** environ;

namespace vornelic::ffmpeg {
namespace fs = std::filesystem;

namespace {

// Uses stat, so a symbolic link counts as what it points to; a path that cannot be examined counts
// as not regular.
bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const fs::path& path) { return is_regular(path) && ::access(path.c_str(), X_OK) == 0; }

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string shown(const fs::path& path) { return util::lossy_utf8(path.string()); }

// Keeps the first and the last kStderrKeepBytes of a stream.
class BoundedText {
 public:
  // Fills the head first and sends the rest to the tail. The tail may grow to twice the limit
  // before it is cut back to one, so its front is not erased on each small append.
  void append(std::string_view bytes) {
    if (head_.size() < kStderrKeepBytes) {
      std::size_t take = std::min(bytes.size(), kStderrKeepBytes - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    tail_.append(bytes);
    if (tail_.size() > 2 * kStderrKeepBytes) {
      std::size_t drop = tail_.size() - kStderrKeepBytes;
      skipped_ += drop;
      tail_.erase(0, drop);
    }
  }
  // Trims the tail to its final size and joins the parts. With a limit of 262144, a stream of
  // 1000000 bytes keeps 262144 at each end and reports 475712 left out; up to 524288 bytes come
  // back whole. Callable only on an rvalue, as it moves the head away.
  std::string take() && {
    if (tail_.size() > kStderrKeepBytes) {
      skipped_ += tail_.size() - kStderrKeepBytes;
      tail_.erase(0, tail_.size() - kStderrKeepBytes);
    }
    if (skipped_ > 0) head_ += "\n[" + std::to_string(skipped_) + " bytes of messages left out]\n";
    head_ += tail_;
    return std::move(head_);
  }

 private:
  std::string head_;
  std::string tail_;
  std::uint64_t skipped_ = 0;
};

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

Result<Pipe, int> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of other programs the process starts; a stray copy
  // of a write end would hold back end of file. The child's copies made by dup2 do not inherit the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  Pipe pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
  // The runner's end never blocks: one thread drains both outputs.
  int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  return pipe;
}

// Gives -1 when the system has no such call; run then checks the child by waitpid on each pass.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The descriptor is tried first because it names this very process; the plain id is the fallback.
void kill_child(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
#else
  (void)pidfd;
#endif
  ::kill(pid, SIGKILL);  // not yet reaped, so the id is still this child's
}

// Reads what is available; false at end of file or on a read error.
bool drain(int fd, auto&& sink) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

class SpawnActions {
 public:
  // Remembers whether initialisation worked, so the destructor destroys only what was set up.
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

std::optional<fs::path> locate() {
  if (const char* over = std::getenv("VORNELIC_FFMPEG_PATH"); over && *over) {
    fs::path path(over);
    // The override needs only to be a regular file; the execute bit is checked for the other
    // candidates alone. An override that fails this test falls through to the search.
    if (is_regular(path)) return path;
  }
  if (const char* search = std::getenv("PATH")) {
    std::string_view rest(search);
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // With PATH "bin::/usr/bin", "bin" and the empty entry are passed over and only
      // /usr/bin/ffmpeg is tried.
      if (!entry.empty() && entry.front() == '/') {
        fs::path candidate = fs::path(entry) / "ffmpeg";
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    fs::path candidate = fs::path(dir) / "ffmpeg";
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<RunOutput, RunError> run(const Command& command, const fs::path& name, const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  // Taken before the pipes and the spawn, so setup time counts against the timeout.
  const auto deadline = Clock::now() + options.timeout;
  auto spawn_failed = [&](int err) {
    return fail(RunError::failed("spawning ffmpeg for " + shown(name) + " failed: " + os_text(err)));
  };

  auto out = make_pipe();
  if (!out) return spawn_failed(out.error());
  auto err = make_pipe();
  if (!err) return spawn_failed(err.error());

  SpawnActions actions;
  if (!actions.ok()) return spawn_failed(ENOMEM);
  const int input =
      options.input_fd >= 0
          ? ::posix_spawn_file_actions_adddup2(actions.get(), options.input_fd, STDIN_FILENO)
          : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (input != 0) return spawn_failed(input);
  if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO); e != 0)
    return spawn_failed(e);
  if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO); e != 0)
    return spawn_failed(e);

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(program.data());
  // A copy, because argv wants mutable pointers; it must outlive the spawn call.
  std::vector<std::string> args = command.args;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ); e != 0)
    return spawn_failed(e);
  // Without closing these, the parent itself would keep both pipes open and never see end of file.
  out->write.reset();
  err->write.reset();
  util::UniqueFd pidfd(open_pidfd(pid));

  std::string stdout_bytes;
  BoundedText stderr_text;
  enum class Kill { None, Cancelled, Deadline } killed = Kill::None;
  bool exited = false;
  int status = 0;

  // True when the child was collected, false when it still runs (WNOHANG). Once true, the id may
  // be reused, so nothing may signal it any more; the exited checks below see to that.
  auto reap = [&](int flags) -> Result<bool, int> {
    for (;;) {
      pid_t got = ::waitpid(pid, &status, flags);
      if (got == pid) return true;
      if (got == 0) return false;
      if (errno != EINTR) return fail(errno);
    }
  };

  for (;;) {
    // At most one kill from here: after it, the loop goes on to gather remaining output and the
    // status.
    if (killed == Kill::None && !exited) {
      if (compute::is_cancelled(options.cancel)) {
        killed = Kill::Cancelled;
        kill_child(pid, pidfd.get());
      } else if (Clock::now() >= deadline) {
        killed = Kill::Deadline;
        kill_child(pid, pidfd.get());
      }
    }
    bool pipes_open = out->read.valid() || err->read.valid();
    if (exited && !pipes_open) break;
    // An exited child whose pipes some other process still holds: stop
    // reading once the deadline or a cancellation says so.
    if (exited && (compute::is_cancelled(options.cancel) || Clock::now() >= deadline)) break;

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    // A slot of -1 means the descriptor is not polled this round, so its results must not be read.
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (out->read.valid()) fds[out_slot = static_cast<int>(count++)] = {out->read.get(), POLLIN, 0};
    if (err->read.valid()) fds[err_slot = static_cast<int>(count++)] = {err->read.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) fds[pid_slot = static_cast<int>(count++)] = {pidfd.get(), POLLIN, 0};
    int rc = ::poll(fds.data(), count, static_cast<int>(kWatchInterval.count()));
    if (rc < 0 && errno != EINTR) {
      // Nothing sensible is left but to end the child and collect it.
      if (!exited) kill_child(pid, pidfd.get());
      out->read.reset();
      err->read.reset();
    }
    if (rc > 0) {
      // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
      // that follows is what finds the end.
      if (out_slot >= 0 && fds[out_slot].revents != 0 &&
          !drain(out->read.get(), [&](std::string_view b) { stdout_bytes.append(b); }))
        out->read.reset();
      if (err_slot >= 0 && fds[err_slot].revents != 0 &&
          !drain(err->read.get(), [&](std::string_view b) { stderr_text.append(b); }))
        err->read.reset();
    }
    // Reaps when the descriptor signals, when there is none, or when no pipe was left open this
    // round. Without a descriptor the poll timeout bounds the delay.
    if (!exited && (pid_slot < 0 || (rc > 0 && fds[pid_slot].revents != 0) || !pipes_open)) {
      auto got = reap(WNOHANG);
      if (!got) return fail(RunError::failed("waiting for ffmpeg on " + shown(name) + " failed: " + os_text(got.error())));
      exited = *got;
    }
  }
  // Cancellation drops the output. A deadline kill returns it, and the caller must look at the
  // status to notice.
  if (killed == Kill::Cancelled) return fail(RunError::cancelled());
  return RunOutput{std::move(stdout_bytes), std::move(stderr_text).take(), status};
}

}  // namespace vornelic::ffmpeg
