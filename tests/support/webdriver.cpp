/*
 * Drives a program through WebKitWebDriver over HTTP on the loopback address. start() spawns the
 * driver, new_session() makes it launch the program through a small shell script, and the commands
 * after that need the session id this yields. They all pass through request(), which does the
 * transfer, unwraps the reply and reports failed or slow steps. The script leaves the program's
 * pid and output in files_, where the give-up check and the destructor's failure report read them.
 */
#include "tests/support/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <string_view>

#include "core/util/unique_fd.h"

extern char** environ;

namespace vornelic::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A step slower than this is reported even when it succeeds.
constexpr auto kSlowStep = std::chrono::seconds(10);
// How much of the program's output a failed test shows.
constexpr std::size_t kOutputTail = 60;

bool output_streamed() {
  const char* v = std::getenv("VORNELIC_E2E_OUTPUT");
  return v && std::string_view(v) == "1";
}

// With a limit of 160, a longer text keeps 157 bytes plus the dots. The limit must be at least 3,
// or the subtraction wraps around.
std::string clipped(std::string text, std::size_t limit) {
  if (text.size() > limit) text = text.substr(0, limit - 3) + "...";
  return text;
}

// A script on one line, without the callback boilerplate, and its arguments.
std::string script_step(const std::string& script, const nlohmann::json& args) {
  std::string_view body = script;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  // 45 is the length of this prefix; the two must change together.
  if (body.starts_with("const done = arguments[arguments.length - 1];")) body.remove_prefix(45);
  std::string line;
  // A run of white space is remembered and written as one space only when more text follows, so
  // "a", a line break and "  b " become "a b" with nothing trailing.
  bool gap = false;
  for (char c : body) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = !line.empty();
      continue;
    }
    if (gap) line += ' ';
    gap = false;
    line += c;
  }
  std::string out = "script \"" + clipped(line, 160) + "\"";
  if (!args.empty()) out += " args " + clipped(args.dump(), 200);
  return out;
}

std::string seconds_text(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

// The port field stays 0, which lets the kernel choose a free port; getsockname() then tells
// which. The socket closes on return, leaving the port for the driver to bind.
int free_port() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. An empty function means the
// transfer is never given up.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& give_up = *static_cast<const std::function<bool()>*>(user);
  return give_up && give_up() ? 1 : 0;
}

// curl treats any count other than the full one as a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::optional<std::string> find_driver() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // An empty entry stands for the current directory, as in "/usr/bin::/bin". The <= lets a
  // trailing colon count as such an entry too.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "WebKitWebDriver";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Gives nothing when no driver is on the PATH, when it cannot be spawned, or when it does not
// answer within ten seconds.
std::optional<WebDriver> WebDriver::start() {
  auto driver = find_driver();
  if (!driver) return std::nullopt;
  int port = free_port();
  std::string port_arg = "--port=" + std::to_string(port);
  std::vector<char*> argv{driver->data(), port_arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, driver->c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  // Wrapped before the polling, so a driver that never answers is ended and reaped by the
  // destructor.
  WebDriver wd(pid, port);
  bool up = wait_until(std::chrono::seconds(10), [&] {
    long status = 0;
    auto reply = wd.request("GET", "/status", nullptr, &status);
    return status == 200;
  });
  if (!up) return std::nullopt;
  return wd;
}

// The folder is held by pointer because a TempDir cannot be moved, while a WebDriver can.
WebDriver::WebDriver(int pid, int port) : pid_(pid), port_(port), files_(std::make_unique<TempDir>()) {}

// The source is left with pid -1, no folder and no repeats, so its destructor neither kills the
// driver nor prints anything. give_up_ is not carried over, as it is set only while new_session()
// waits.
WebDriver::WebDriver(WebDriver&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      port_(o.port_),
      session_(std::move(o.session_)),
      error_(std::move(o.error_)),
      files_(std::move(o.files_)),
      last_report_(std::move(o.last_report_)),
      repeats_(std::exchange(o.repeats_, 0)) {}

WebDriver::~WebDriver() {
  if (pid_ > 0) {
    // The session is closed while the driver still runs to handle the request.
    if (!session_.empty()) delete_session();
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (repeats_ > 0) std::fprintf(stderr, "e2e: (the line above %d more times)\n", repeats_);
  // An exception on its way out fails the test too, once gtest catches it.
  if (files_ && (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)) print_program_output();
}

// The key leaves out the elapsed time, so the same failure matches however long it took. Three
// equal failures print one line, and the note "2 more times" follows at the next different key or
// in the destructor.
void WebDriver::report(const std::string& key, const std::string& line) {
  if (key == last_report_) {
    ++repeats_;
    return;
  }
  if (repeats_ > 0) std::fprintf(stderr, "e2e: (the line above %d more times)\n", repeats_);
  repeats_ = 0;
  last_report_ = key;
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Keeps a sliding window of the last lines while counting them all: 100 lines give "last 60 of
// 100". A missing or empty log prints nothing.
void WebDriver::print_program_output() const {
  const fs::path log = files_->path() / "program.log";
  std::ifstream in(log);
  std::deque<std::string> tail;
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    tail.push_back(std::move(line));
    if (tail.size() > kOutputTail) tail.pop_front();
  }
  if (lines == 0) return;
  std::fprintf(stderr, "---- the program's output (last %zu of %zu lines) ----\n", tail.size(), lines);
  for (const auto& line : tail) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "---- end of the program's output ----\n");
}

// Null means that the transfer failed or the reply was no JSON. An HTTP error still returns the
// driver's value, so callers that must tell success from failure look at `status`, which is 0 when
// the transfer itself failed. Without a `step` nothing is reported.
nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json* body,
                                  long* status, const std::string& step) {
  const auto began = Clock::now();
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string response;
  std::string payload = body ? body->dump() : std::string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Progress is off by default in curl, and the give-up callback would then never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &give_up_);
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    // curl keeps only the pointer, so `payload` has to live until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (status) *status = code == CURLE_OK ? http : 0;
  const auto took = Clock::now() - began;
  // Steps are named by their callers; the driver's start-up polls are not.
  std::string what = path;
  // 9 is the length of "/session/" and the 1 covers the slash after the id: with id "abc",
  // "/session/abc/execute/sync" shortens to "execute/sync".
  if (!session_.empty() && what.starts_with("/session/" + session_)) what.erase(0, 9 + session_.size() + 1);
  what = method + " " + what + (step.empty() ? "" : " " + step);
  if (code != CURLE_OK) {
    error_ = code == CURLE_ABORTED_BY_CALLBACK ? "the program ended before its session started"
                                                : curl_easy_strerror(code);
    if (!step.empty()) report(what + error_, "e2e: WebDriver " + what + " failed after " + seconds_text(took) + ": " + error_);
    return nullptr;
  }
  // The last argument turns parse exceptions off; bad input comes back as a discarded value.
  auto parsed = nlohmann::json::parse(response, nullptr, false);
  if (parsed.is_discarded()) {
    if (!step.empty()) report(what, "e2e: WebDriver " + what + " gave no JSON after " + seconds_text(took) + ": " + clipped(response, 200));
    return nullptr;
  }
  // WebDriver replies wrap their result in "value"; a reply without it is passed on whole.
  auto value = parsed.contains("value") ? parsed["value"] : parsed;
  if (http >= 400) {
    error_ = parsed.dump();
    if (!step.empty()) {
      const std::string kind = value.is_object() ? value.value("error", "") : "";
      const std::string message = value.is_object() ? value.value("message", "") : "";
      report(what + kind, "e2e: WebDriver " + what + " answered HTTP " + std::to_string(http) + " after " +
                              seconds_text(took) + ": " + kind + (message.empty() ? "" : ": " + clipped(message, 300)));
    }
  } else if (!step.empty() && took > kSlowStep) {
    report(what + "slow", "e2e: slow WebDriver step (" + seconds_text(took) + "): " + what);
  }
  return value;
}

bool WebDriver::new_session(const std::filesystem::path& binary, const std::vector<std::string>& args) {
  std::error_code ec;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) fs::create_directories(cache, ec);
  // The launcher records the process the driver starts, so a program that ends
  // before its session starts (another one holding its data folder, a crash)
  // fails the start at once instead of after the driver's two minutes.
  const fs::path launcher = files_->path() / "program";
  const fs::path launched = files_->path() / "program.pid";
  // A pid left from an earlier session would make the give-up check judge the wrong process.
  fs::remove(launched, ec);
  // Appending keeps the output of several sessions of one driver in the same log. Streamed output
  // goes to the inherited descriptors, and the log stays absent.
  const std::string output =
      output_streamed() ? "" : " >>" + shell_quoted((files_->path() / "program.log").string()) + " 2>&1";
  // exec keeps the shell's process id, so the number written before it is the program's own. "$@"
  // hands on the driver's arguments unsplit.
  write_text(launcher, "#!/bin/sh\necho $$ > " + shell_quoted(launched.string()) + "\nexec " +
                           shell_quoted(binary.string()) + " \"$@\"" + output + "\n");
  ::chmod(launcher.c_str(), 0755);
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", launcher.string()}, {"args", args}}}}}}}};
  give_up_ = [launched] {
    std::ifstream in(launched);
    int pid = 0;
    // No readable pid yet means the program has not been launched, which is no reason to give up.
    if (!(in >> pid) || pid <= 0) return false;
    // Gone, or a zombie its parent has not reaped yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in parentheses may itself hold spaces or a closing parenthesis, so the search runs
    // from the end. In "12 (a) b) Z 1" the state letter stands two places after the last one.
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  };
  long status = 0;
  auto value = request("POST", "/session", &caps, &status, "starting " + binary.filename().string());
  // Cleared so that a program ending later does not abort other requests.
  give_up_ = nullptr;
  if (status != 200 || !value.is_object() || !value.contains("sessionId")) return false;
  session_ = value["sessionId"].get<std::string>();
  return true;
}

void WebDriver::delete_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr, nullptr, "(end of the session)");
  // With the id cleared, a second call, such as the destructor's, sends nothing.
  session_.clear();
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/sync", &body, nullptr, script_step(script, args));
}

void WebDriver::quit_program() {
  // Unnamed: the program ending under the script is the usual answer.
  nlohmann::json body = {{"script",
                          "const done = arguments[arguments.length - 1];"
                          "window.__VORNELIC__.invoke('boot_quit', {}).then(() => done(true), () => done(false));"
                          "setTimeout(() => done(null), 2000);"},
                         {"args", nlohmann::json::array()}};
  // The reply is dropped. session_ stays set, so the destructor still asks the driver to end the
  // session.
  request("POST", "/session/" + session_ + "/execute/async", &body);
}

// Unlike execute(), the script finishes by calling its last argument, a callback the driver adds
// after `args`.
nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/async", &body, nullptr, script_step(script, args));
}

// Gives the decoded image bytes, or an empty string when the driver returned no text.
std::string WebDriver::screenshot() {
  auto value = request("GET", "/session/" + session_ + "/screenshot", nullptr, nullptr, "(screenshot)");
  return value.is_string() ? base64_decode(value.get<std::string>()) : std::string();
}

bool driver_available() { return find_driver().has_value(); }

// Inside single quotes the shell interprets nothing, but a quote cannot be escaped there. Each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string base64_decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  // Counts the bits beyond one full byte, so a byte is ready once it reaches 0. For "TWE=", T and
  // W bring it to 4 and give 77, "M"; E brings it from -4 to 2 and gives 97, "a".
  int bits = -8;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    // Padding and line breaks are skipped, not treated as errors.
    if (pos == std::string::npos) continue;
    // Old bits shift out at the top, which is harmless because only the lowest 14 are ever needed.
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace vornelic::testing
