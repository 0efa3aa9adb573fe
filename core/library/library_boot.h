#pragma once
// The library commands' bodies: library_status (the boot-time open), creating a
// library, opening one at a chosen folder, and installing an opened Library as the
// application's current one. The application state and the boot tracker are
// reached through the two small interfaces below, so this runs headless.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/device_context.h"
#include "core/library/library.h"
#include "core/library/stats.h"
#include "core/util/result.h"

namespace vornelic::library::library_boot {

inline constexpr std::string_view kDefaultFolderName = "Vornelic Library";
inline constexpr std::chrono::milliseconds kFolderAnswerLimit{5'000};
inline constexpr std::chrono::milliseconds kLastFlushLimit{5'000};
inline constexpr std::string_view kNoDeviceContext =
    "this computer's local data folder could not be found, so the library cannot open";

// What library_status and the opening commands reply, tagged by "kind".
struct LibraryStatus {
  enum class Kind { NoLibraryConfigured, LibraryMissing, NotInitialized, Ready, Incompatible };
  Kind kind;
  std::string text;  // default_location, configured_root or root, by kind
  stats::LibraryStats stats;
  std::uint32_t schema_version = 0;

  static LibraryStatus no_library_configured(std::string default_location);
  static LibraryStatus library_missing(std::string configured_root);
  static LibraryStatus not_initialized();
  static LibraryStatus ready(stats::LibraryStats stats, std::string root);
  static LibraryStatus incompatible(std::uint32_t schema_version);

  std::string to_json() const;  // compact, "kind" first
};

// The application state as these bodies need it.
class LibraryHost {
 public:
  virtual ~LibraryHost() = default;
  virtual std::optional<std::filesystem::path> remembered_library_root() = 0;
  virtual std::shared_ptr<Library> library() = 0;
  // Replaces the current library (releasing the state's reference to the old one).
  virtual void set_library(std::shared_ptr<Library> library) = 0;
  // Tells the previous sync loop to stop and waits at most `limit` for its last flush.
  virtual void await_last_flush(std::chrono::milliseconds limit) = 0;
  virtual const DeviceContext* device() = 0;
  // Persists the root in config.json; an error is its display text.
  [[nodiscard]] virtual Result<void, std::string> remember_library_root(const std::filesystem::path& root) = 0;
  // Starts the library's op-log sync loop and keeps its handle.
  virtual void start_sync_loop(const std::shared_ptr<Library>& library) = 0;
  // Lets the web view read the library's thumbnails, proxies and face crops.
  virtual void register_asset_scope(const std::string& root_text) = 0;
};

// The boot tracker's library steps.
class BootSteps {
 public:
  virtual ~BootSteps() = default;
  virtual void begin_library_steps() = 0;
  virtual void observe_step(std::string_view step) = 0;
  virtual void skip_library_steps() = 0;
  virtual void fail_running_library_step(std::string_view error) = 0;
};

struct Installed {
  std::string root_text;
  stats::LibraryStats stats;
};

// <home>/Vornelic Library, or the HomeUnresolvable text.
[[nodiscard]] Result<std::string, std::string> default_library_root();

// Blocking bodies; their error is the reply text. library_status waits at most
// `folder_answer_limit` for a remembered folder to answer before opening offline.
[[nodiscard]] Result<LibraryStatus, std::string> library_status(
    LibraryHost& host, BootSteps& boot, std::chrono::milliseconds folder_answer_limit = kFolderAnswerLimit);
[[nodiscard]] Result<Installed, std::string> install_library(std::shared_ptr<Library> library, LibraryHost& host);
[[nodiscard]] Result<Installed, std::string> create_library(const std::optional<std::filesystem::path>& path,
                                                            LibraryHost& host);
[[nodiscard]] Result<LibraryStatus, std::string> library_create(const std::optional<std::filesystem::path>& path,
                                                                LibraryHost& host);
[[nodiscard]] Result<LibraryStatus, std::string> library_open_at(const std::filesystem::path& path,
                                                                 LibraryHost& host);
[[nodiscard]] Result<std::filesystem::path, std::string> configured_root_on_disk(LibraryHost& host);

// {"code":"not_a_library","message":"not a Vornelic library: <path>"}
std::string not_a_library_error(std::string_view path_text);

// Hands a folder to the desktop's default handler; an error is the opener's text.
using FolderOpener = std::function<Result<void, std::string>(const std::filesystem::path&)>;
[[nodiscard]] Result<void, std::string> library_root_open(LibraryHost& host, const FolderOpener& opener);

}  // namespace vornelic::library::library_boot
