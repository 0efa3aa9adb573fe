/*
 * Starts a program behind a shell wrapper in a WebDriver session, then lets a test run page
 * scripts, send input, take screenshots and shut it down. The page methods wrap a selector or
 * condition in JavaScript and send it through the driver, which they use without a check, so
 * started() must hold before they are called. The wrapper's pid and exit-status files form a
 * second channel that needs no session: signals take their target from the first, and waiting for
 * the end polls the second.
 */
#include "tests/support/driven_program.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;

// JSON escaping also makes a valid JavaScript string literal, so a selector holding quotes or
// backslashes cannot break the script around it.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// The script starts the program in the background to learn its pid from $!, then waits and records
// $?. The session's arguments reach it through "$@". With a prefix, the pid is that of the prefix
// command, which is the program's own only if that command replaces itself through exec.
fs::path write_wrapper(const ProgramLaunch& launch) {
  fs::create_directories(launch.run_dir);
  std::string line;
  for (const auto& p : launch.prefix) line += shell_quoted(p) + " ";
  line += shell_quoted(launch.binary.string()) + " \"$@\" &\n";
  const std::string pid = shell_quoted((launch.run_dir / "pid").string());
  const std::string status = shell_quoted((launch.run_dir / "exit-status").string());
  fs::path wrapper = launch.run_dir / "vornelic-app-wrapper";
  write_text(wrapper, "#!/bin/sh\n" + line + "child=$!\necho $child > " + pid + "\nwait $child\necho $? > " + status +
                          "\n");
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

std::optional<int> read_pid(const fs::path& run_dir) {
  std::ifstream in(run_dir / "pid");
  int pid = 0;
  // The shell creates the file before echo fills it, so an empty file counts as not written yet.
  // Zero and negative numbers are refused because kill would take them for process groups.
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

}  // namespace

DrivenProgram::DrivenProgram(ProgramLaunch launch) : launch_(std::move(launch)), driver_(WebDriver::start()) {
  std::error_code ec;
  // Files left by an earlier start in this folder would pass for this one's pid and end.
  fs::remove(launch_.run_dir / "pid", ec);
  fs::remove(launch_.run_dir / "exit-status", ec);
  const fs::path wrapper = write_wrapper(launch_);
  if (driver_) started_ = driver_->new_session(wrapper, {"--automation"});
  // The driver and the program meet on local ports picked at random, which a
  // busy machine's other tests may take first: one more try with a new driver.
  if (!started_ && !fs::exists(launch_.run_dir / "exit-status")) {
    std::fprintf(stderr, "e2e: the session did not start (%s); trying once more\n", error().c_str());
    // A program left over from the first try must not live on beside the second.
    if (auto pid = read_pid(launch_.run_dir)) ::kill(*pid, SIGKILL);
    driver_.reset();
    if (auto fresh = WebDriver::start()) driver_.emplace(std::move(*fresh));
    fs::remove(launch_.run_dir / "pid", ec);
    fs::remove(launch_.run_dir / "exit-status", ec);
    if (driver_) started_ = driver_->new_session(wrapper, {"--automation"});
  }
}

DrivenProgram::~DrivenProgram() {
  // end_session clears the started flag, so a test that already quit does not do so twice here.
  if (started()) quit();
}

std::string DrivenProgram::error() const { return driver_ ? driver_->error() : "WebKitWebDriver did not start"; }

nlohmann::json DrivenProgram::js(const std::string& body) { return driver_->execute(body); }

nlohmann::json DrivenProgram::js_async(const std::string& script, const nlohmann::json& args) {
  return driver_->execute_async(script, args);
}

bool DrivenProgram::until(const std::string& condition, std::chrono::seconds limit) {
  // The condition must be an expression, not a statement. The double negation turns a found
  // element into true and null into false.
  return wait_until(limit, [&] { return js("return !!(" + condition + ");") == true; });
}

bool DrivenProgram::present(const std::string& selector, std::chrono::seconds limit) {
  return until("document.querySelector(" + quoted(selector) + ")", limit);
}

// Both outcomes of the promise call done, so a refused command comes back as an answer instead of
// leaving the script waiting.
nlohmann::json DrivenProgram::invoke(const std::string& cmd, const nlohmann::json& args) {
  return driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__VORNELIC__.invoke(arguments[0], arguments[1])"
      ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));",
      {cmd, args});
}

void DrivenProgram::click(const std::string& selector) {
  js("document.querySelector(" + quoted(selector) + ").click();");
}

void DrivenProgram::type(const std::string& selector, const std::string& text) {
  js("const el = document.querySelector(" + quoted(selector) + "); el.value = " + quoted(text) +
     "; el.dispatchEvent(new Event('input', {bubbles: true}));");
}

void DrivenProgram::choose(const std::string& selector, const std::string& value) {
  // A value set by script fires no event of its own, so the page's handlers need one sent by hand.
  js("const el = document.querySelector(" + quoted(selector) + "); el.value = " + quoted(value) +
     "; el.dispatchEvent(new Event('change', {bubbles: true}));");
}

void DrivenProgram::shot(const std::string& name) {
  // The result is not looked at: after 90 s the screenshot is taken even if the page is still
  // hidden.
  until("document.visibilityState === 'visible'", std::chrono::seconds(90));
  std::string png = driver_->screenshot();
  fs::create_directories(launch_.shots_dir);
  std::ofstream(launch_.shots_dir / (name + ".png"), std::ios::binary) << png;
}

void DrivenProgram::screen_shot(const std::string& name) {
  fs::create_directories(launch_.shots_dir);
  (void)run_capture({"import", "-window", "root", (launch_.shots_dir / (name + ".png")).string()});
}

// Answers with the message the channel delivers, or with an error object when boot_watch is
// refused.
nlohmann::json DrivenProgram::boot_report() {
  return driver_->execute_async(
      "const done = arguments[arguments.length - 1]; const b = window.__VORNELIC__;"
      "const ch = b.channel(m => { b.unchannel(ch.id); done(m); });"
      "b.invoke('boot_watch', {onEvent: ch}).catch(e => done({error: String(e)}));");
}

// Asks first and forces later: 20 s for the requested end, 10 s after SIGTERM, then SIGKILL and up
// to 10 s more. The session is ended before the wait, so the page methods are of no use
// afterwards.
void DrivenProgram::quit() {
  driver_->quit_program();
  end_session();
  // The next start on the same folders would find this one still holding them.
  if (!wait_exit(std::chrono::seconds(20))) {
    std::fprintf(stderr, "e2e: the program had not ended 20 s after it was asked to quit\n");
    driver_->print_program_output();
    // Ended by signal then, so that one lost quit shows here and does not
    // spoil every later start of the test.
    if (auto p = pid()) {
      ::kill(*p, SIGTERM);
      if (!wait_exit(std::chrono::seconds(10))) {
        std::fprintf(stderr, "e2e: nor 10 s after SIGTERM; killed\n");
        ::kill(*p, SIGKILL);
        (void)wait_exit(std::chrono::seconds(10));
      }
    }
  }
}

void DrivenProgram::end_session() {
  driver_->delete_session();
  started_ = false;
}

std::optional<int> DrivenProgram::pid() const {
  std::optional<int> out;
  // Polled, because the wrapper writes the pid only after it has started the program.
  wait_until(std::chrono::seconds(10), [&] { return (out = read_pid(launch_.run_dir)).has_value(); });
  return out;
}

std::optional<int> DrivenProgram::wait_exit(std::chrono::seconds limit) const {
  std::optional<int> out;
  wait_until(limit, [&] {
    std::ifstream in(launch_.run_dir / "exit-status");
    int status = 0;
    // A file that is still empty fails to parse, so the polling goes on. Usual shells record a
    // death by signal as 128 plus its number, 143 for SIGTERM.
    if (in >> status) out = status;
    return out.has_value();
  });
  return out;
}

}  // namespace vornelic::testing
