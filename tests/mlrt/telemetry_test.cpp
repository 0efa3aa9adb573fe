// The real runtime, loaded and run the way every process of ours loads it,
// keeps to itself: a child with a fresh home (and fresh XDG folders) loads the
// library, builds a session and runs it several times. Nothing may appear in
// that home, and the child may not create a single socket: a seccomp filter of
// the child's own turns every socket() and connect() into a refusal and notes
// each one in a file the parent reads. The parent's own environment does not
// carry the telemetry switch into the child: the loader has to set it itself.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/mlrt/check.h"
#include "tests/support/crash_child.h"
#include "tests/support/ml_fixture.h"
#include "tests/support/temp_dir.h"

namespace vornelic::mlrt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSocketsVar = "VORNELIC_TEST_SOCKET_LOG";
constexpr const char* kDoneVar = "VORNELIC_TEST_RUNTIME_DONE";

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

int socket_log_fd = -1;

// A trapped socket()/connect(): one byte per call in the log, and the call
// fails with EPERM as if the system refused it.
void on_trapped_call(int, siginfo_t* info, void* context) {
  const char mark = info->si_syscall == SYS_socket ? 's' : 'c';
  (void)!::write(socket_log_fd, &mark, 1);
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EPERM);
#endif
}

// Every thread of the process, and each one it starts later, traps socket()
// and connect().
::testing::AssertionResult trap_sockets(const char* log_path) {
#if defined(__x86_64__) || defined(__aarch64__)
  socket_log_fd = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (socket_log_fd < 0) return ::testing::AssertionFailure() << "the socket log does not open";
  struct sigaction action {};
  action.sa_sigaction = on_trapped_call;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return ::testing::AssertionFailure() << "no SIGSYS handler";
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return ::testing::AssertionFailure() << "no_new_privs refused";
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    return ::testing::AssertionFailure() << "the seccomp filter was refused: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
#else
  (void)log_path;
  return ::testing::AssertionFailure() << "no socket trap for this architecture";
#endif
}

// Every file and folder under `root` that is not one of `made`.
std::vector<std::string> entries_beyond(const fs::path& root, const std::vector<fs::path>& made) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (std::find(made.begin(), made.end(), entry.path()) == made.end()) {
      out.push_back(fs::relative(entry.path(), root).string());
    }
  }
  return out;
}

// The child: runs only when the parent below started it.
TEST(RuntimeTelemetry, ChildLoadsAndRuns) {
  const char* sockets = std::getenv(kSocketsVar);
  const char* done = std::getenv(kDoneVar);
  if (!sockets || !done) GTEST_SKIP() << "run by RuntimeTelemetry.NothingLeavesTheProcessAndNothingIsStored";
  ASSERT_TRUE(trap_sockets(sockets));
  // The trap holds: a socket of our own is refused and noted (then forgotten).
  ASSERT_EQ(::socket(AF_UNIX, SOCK_STREAM, 0), -1);
  ASSERT_EQ(errno, EPERM);
  ASSERT_EQ(testing::read_text(sockets), "s");
  ASSERT_EQ(::ftruncate(socket_log_fd, 0), 0);
  auto session = testing::test_session("mlrt", "scale");
  ASSERT_TRUE(session);
  const float x[] = {0.0f, 1.0f, -2.0f, 10.5f};
  const TensorView in[] = {TensorView::f32(x, {1, 4})};
  for (int run = 0; run < 5; ++run) {
    auto out = session->run(in);
    ASSERT_TRUE(out) << out.error().message;
    auto y = read_f32(*out, 0, OutputCheck::exactly(4));
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ((*y)[3], 22.0f);
  }
  testing::write_text(done, "ran");
}

TEST(RuntimeTelemetry, NothingLeavesTheProcessAndNothingIsStored) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  const std::vector<fs::path> made = {home / ".cache", home / ".config", home / ".local", home / ".local/share",
                                      home / ".local/state"};
  for (const auto& folder : made) fs::create_directories(folder);
  // The parent's loader may have set it in this process; the child must not
  // inherit it from here.
  testing::ScopedEnv unset{kTelemetryVariable, nullptr};
  const auto end = testing::run_crash_child({
      .test = "RuntimeTelemetry.ChildLoadsAndRuns",
      .env = {{"HOME", home.string()},
              {"XDG_CACHE_HOME", (home / ".cache").string()},
              {"XDG_CONFIG_HOME", (home / ".config").string()},
              {"XDG_DATA_HOME", (home / ".local/share").string()},
              {"XDG_STATE_HOME", (home / ".local/state").string()},
              {kSocketsVar, (dir / "sockets").string()},
              {kDoneVar, (dir / "done").string()}},
  });
  ASSERT_EQ(end.exit_code, 0) << "the child failed";
  ASSERT_TRUE(fs::exists(dir / "done")) << "the child did not run the model";
  EXPECT_EQ(entries_beyond(home, made), std::vector<std::string>{}) << "the runtime wrote into the home";
  EXPECT_EQ(testing::read_text(dir / "sockets"), "") << "s: a socket() call, c: a connect() call";
}

}  // namespace
}  // namespace vornelic::mlrt
