#pragma once
// Running a fixture tool or an oracle program from a benchmark: argv without a
// shell, output discarded when quiet.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vornelic::bench {

// True when the program ran and exited with status 0.
inline bool run_program(const std::vector<std::string>& argv, bool quiet = true) {
  std::fflush(stdout);  // or the child's freopen writes our buffered lines again
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vornelic::bench
