/*
 * Basic tools for the other fixtures: a temporary folder, whole-file reads and writes, child
 * processes with captured output, and scoped environment variables. The two scope classes undo
 * their work in the destructor, and run_capture() adds a gtest check on top of run_program().
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/util/unique_fd.h"

namespace vornelic::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vornelic-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory() follows links, so links are excluded to leave their targets' modes alone. The
    // iterator enters a folder only on the next increment, after its bits have been added.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard error is not captured. A program that cannot be executed gives status 127, one killed
// by a signal gives -1.
ProgramRun run_program(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  util::UniqueFd read_end(pipefd[0]), write_end(pipefd[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(write_end.get(), 1);
    read_end.reset();
    write_end.reset();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // While the parent holds a write end, the read loop would never see end of file.
  write_end.reset();
  ProgramRun run;
  // The output is drained before the wait: a program that fills the pipe blocks until someone
  // reads, and would never exit.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  read_end.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The check does not throw, so the output is returned after a failure too.
std::string run_capture(const std::vector<std::string>& argv) {
  ProgramRun run = run_program(argv);
  EXPECT_EQ(run.status, 0) << "command failed: " << argv[0];
  return run.out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Keeps "was unset" apart from "was empty", so that the destructor can restore either.
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vornelic::testing
