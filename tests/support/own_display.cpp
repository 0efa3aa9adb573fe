/*
 * Starts Xvfb with one end of a pipe, reads the display number from the other end and publishes it
 * as DISPLAY for the whole process. pid_ carries the ownership: it stays -1 when the caller
 * already had a display, and the destructor then leaves both environment and processes alone.
 */
#include "tests/support/own_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace vornelic::testing {

std::unique_ptr<OwnDisplay> OwnDisplay::ensure(std::string& error, const std::string& screen) {
  std::unique_ptr<OwnDisplay> display(new OwnDisplay());
  if (const char* current = std::getenv("DISPLAY"); current && *current) return display;
  int fds[2];
  if (::pipe(fds) != 0) {
    error = "no pipe for Xvfb";
    return nullptr;
  }
  // Xvfb writes the number it chose to the descriptor, then serves.
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp"};
  // These pointers reach into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child inherits the write end under the number given on its command line; it has no use for
  // the read end.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    error = "Xvfb could not be started (is it installed?)";
    return nullptr;
  }
  // From here on the destructor ends the server, on failed returns too.
  display->pid_ = pid;
  std::string number;
  // The parent's write end is closed by now, so a server that dies early gives end of file at
  // once. The time limit counts for each byte, and "99" plus a newline becomes ":99".
  pollfd p{fds[0], POLLIN, 0};
  char c;
  // A generous limit: a loaded machine starts the server slowly.
  while (::poll(&p, 1, 30'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    error = "Xvfb gave no display number";
    return nullptr;  // the destructor ends it
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return display;
}

OwnDisplay::~OwnDisplay() {
  if (pid_ <= 0) return;
  ::unsetenv("DISPLAY");
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace vornelic::testing
