#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/hash/content_hash.h"
#include "core/observability/log.h"

namespace vornelic::app::shell {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib::shell";

// An abstract socket name (no file, gone with the process) derived from the
// folder, so starts on other data folders never meet.
std::string address_for(const std::filesystem::path& lock_path) {
  return "vornelic-instance-" + hash::ContentHash::of_bytes(lock_path.string()).to_hex().substr(0, 32);
}

GSocketAddress* socket_address(const std::string& name) {
  return g_unix_socket_address_new_with_type(name.data(), static_cast<gint>(name.size()),
                                             G_UNIX_SOCKET_ADDRESS_ABSTRACT);
}

}  // namespace

struct InstanceClaim::Listener {
  GSocketService* service = nullptr;
  std::function<void()> raise;
  ~Listener() {
    if (service) {
      g_socket_service_stop(service);
      g_object_unref(service);
    }
  }
};

InstanceClaim::InstanceClaim(util::UniqueFd fd, Outcome outcome, std::string address)
    : fd_(std::move(fd)), outcome_(outcome), address_(std::move(address)) {}

InstanceClaim::~InstanceClaim() { listener_.reset(); }

Result<std::unique_ptr<InstanceClaim>, std::string> InstanceClaim::take(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("the data folder cannot be made: " + ec.message());
  const auto lock_path = data_dir / "instance.lock";
  // Close-on-exec: child programs (ffmpeg, web processes) must not keep the lock.
  util::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(std::string("the instance lock cannot be opened: ") + std::strerror(errno));
  Outcome outcome = Outcome::claimed;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("the instance lock cannot be taken: " + std::string(std::strerror(errno)));
    outcome = Outcome::held_elsewhere;
  }
  return std::unique_ptr<InstanceClaim>(new InstanceClaim(std::move(fd), outcome, address_for(lock_path)));
}

void InstanceClaim::listen(std::function<void()> raise) {
  if (outcome_ != Outcome::claimed || listener_) return;
  auto listener = std::make_unique<Listener>();
  listener->raise = std::move(raise);
  listener->service = g_socket_service_new();
  GSocketAddress* address = socket_address(address_);
  GError* error = nullptr;
  const bool bound = g_socket_listener_add_address(G_SOCKET_LISTENER(listener->service), address,
                                                    G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                    nullptr, &error);
  g_object_unref(address);
  if (!bound) {
    // The lock still keeps a second start away; it just cannot bring us forward.
    log::warn(kTarget, "a second start cannot reach this one", {{"error", error->message}});
    g_error_free(error);
    return;
  }
  // Any connection is a request: the caller is the same user on the same folder.
  g_signal_connect(listener->service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer data) -> gboolean {
                     auto* self = static_cast<Listener*>(data);
                     if (self->raise) self->raise();
                     return FALSE;
                   }),
                   listener.get());
  g_socket_service_start(listener->service);
  listener_ = std::move(listener);
}

bool InstanceClaim::ask_holder_to_raise() const {
  // A plain blocking connect: a listening local socket answers at once, and no
  // proxy or name lookup stands in between. The connection itself is the
  // request; the holder may close it before anything is read.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading NUL, then the name without a terminator.
  const std::size_t length = std::min(address_.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, address_.data(), length);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  if (!reached) std::fprintf(stderr, "vornelic: the running program did not answer: %s\n", std::strerror(errno));
  ::close(fd);
  return reached;
}

}  // namespace vornelic::app::shell
