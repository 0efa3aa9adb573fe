#include "tests/support/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/util/unique_fd.h"

extern char** environ;

namespace vornelic::testing {
namespace {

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

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::optional<std::string> find_driver() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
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

std::optional<WebDriver> WebDriver::start() {
  auto driver = find_driver();
  if (!driver) return std::nullopt;
  int port = free_port();
  std::string port_arg = "--port=" + std::to_string(port);
  std::vector<char*> argv{driver->data(), port_arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, driver->c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  WebDriver wd(pid, port);
  bool up = wait_until(std::chrono::seconds(10), [&] {
    long status = 0;
    auto reply = wd.request("GET", "/status", nullptr, &status);
    return status == 200;
  });
  if (!up) return std::nullopt;
  return wd;
}

WebDriver::WebDriver(WebDriver&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), port_(o.port_), session_(std::move(o.session_)), error_(std::move(o.error_)) {}

WebDriver::~WebDriver() {
  if (pid_ > 0) {
    if (!session_.empty()) delete_session();
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json* body,
                                  long* status) {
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
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (status) *status = code == CURLE_OK ? http : 0;
  if (code != CURLE_OK) {
    error_ = curl_easy_strerror(code);
    return nullptr;
  }
  auto parsed = nlohmann::json::parse(response, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  if (http >= 400) error_ = parsed.dump();
  return parsed.contains("value") ? parsed["value"] : parsed;
}

bool WebDriver::new_session(const std::filesystem::path& binary, const std::vector<std::string>& args) {
  nlohmann::json caps = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
  long status = 0;
  auto value = request("POST", "/session", &caps, &status);
  if (status != 200 || !value.is_object() || !value.contains("sessionId")) return false;
  session_ = value["sessionId"].get<std::string>();
  return true;
}

void WebDriver::delete_session() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, nullptr);
  session_.clear();
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/sync", &body);
}

void WebDriver::quit_program() {
  execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__VORNELIC__.invoke('boot_quit', {}).then(() => done(true), () => done(false));"
      "setTimeout(() => done(null), 2000);");
}

nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/async", &body);
}

std::string WebDriver::screenshot() {
  auto value = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  return value.is_string() ? base64_decode(value.get<std::string>()) : std::string();
}

bool driver_available() { return find_driver().has_value(); }

std::string base64_decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -8;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) continue;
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
