/*
 * Serves HTTP on a loopback port for tests. One thread accepts connections and gives each its own
 * thread, which reads a single request, records it, calls the handler and sends the answer.
 * Handlers can therefore run at the same time and must guard whatever they share. The list of
 * requests is shared under a lock, and a stop flag ends both the accept loop and writes in
 * progress.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vornelic::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Fails when the peer closes or an error comes before the headers, or the announced body, are
// complete.
bool read_request(int fd, HttpRequest& out) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all bytes so far, because the blank line may be split between two reads.
    header_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, header_end);
  // The read that completed the headers may already have brought part of the body.
  std::string rest = data.substr(header_end + 4);
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  // "GET /a?b=1 HTTP/1.1" gives the method "GET" and the path "/a?b=1", query included.
  out.method = request_line.substr(0, sp1);
  out.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      // A value of spaces only becomes empty, since npos erases it all.
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::stoul(value);
      out.headers.emplace_back(name, value);
    }
    pos = end + 2;
  }
  // Without a Content-Length the length stays 0 and the body is empty.
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  out.body = rest.substr(0, length);
  return true;
}

}  // namespace

// Names were lowered when read, so only the asked name needs lowering. The first of repeated
// headers wins, and an absent one looks like an empty one.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == lower(std::string(name))) return v;
  return {};
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_.valid()) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname then reports for base_url.
  addr.sin_port = 0;
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_.get(), 16);
  // Started last, when the socket already listens, so a client may connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // The accept thread is the one that adds to connections_, so it must have ended before the loop
  // below walks them.
  thread_.join();
  for (auto& t : connections_) t.join();
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() {
  std::lock_guard g(lock_);
  return requests_;
}

void HttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    // The 50 ms limit lets the loop notice the stop flag when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    util::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    connections_.emplace_back([this, fd = std::move(fd)]() mutable { answer(std::move(fd)); });
  }
}

void HttpServer::answer(util::UniqueFd fd) {
  HttpRequest request;
  if (!read_request(fd.get(), request)) return;
  {
    std::lock_guard g(lock_);
    requests_.push_back(request);  // before the handler, which may take its time
  }
  // Called without the lock, so a slow handler holds up neither requests() nor other connections.
  HttpAnswer answer = handler_(request);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n" +
                     "Content-Type: " + answer.content_type + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (!answer.stream) {
    head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  } else if (answer.announced_length) {
    head += "Content-Length: " + std::to_string(*answer.announced_length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  // An empty write only asks whether to go on (a stalling answer polls it).
  auto write_all = [&](std::string_view bytes) {
    if (stop_) return false;
    while (!bytes.empty()) {
      if (stop_) return false;
      // MSG_NOSIGNAL turns a vanished client into an error return; SIGPIPE would by default end
      // the test process. send may take only part of the bytes, hence the loop.
      ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!write_all(head)) return;
  if (answer.stream) {
    // The stream gets write_all itself and learns from a false return that it should stop.
    answer.stream(write_all);
  } else {
    (void)write_all(answer.body);
  }
}

}  // namespace vornelic::testing
