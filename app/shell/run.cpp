#include "app/shell/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "app/assets.h"
#include "app/boot.h"
#include "app/commands/subject.h"
#include "app/performance.h"
#include "core/compute/pools.h"
#include "core/thumb_cache/rawbridge_client.h"
#include "app/config_storage.h"
#include "app/crash_reporting.h"
#include "app/dispatcher.h"
#include "app/managed_states.h"
#include "app/media_protocol.h"
#include "app/paths.h"
#include "app/shell/gtk_shell.h"
#include "app/shell/single_instance.h"
#include "app/state.h"
#include "app/version.h"
#include "core/library/manifest.h"
#include "core/mlrt/runtime.h"
#include "core/observability/log.h"
#include "core/observability/panic_hook.h"

namespace vornelic::app {
namespace {

constexpr std::string_view kTarget = "vornelic_app_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr auto kExitFlushLimit = std::chrono::seconds(5);
// What the rest of the exit (releasing the library, static destructors) may take
// after the flush limit before the process ends regardless.
constexpr auto kExitMargin = std::chrono::seconds(3);

// Runs f on a thread with an 8 MiB stack and waits for it.
template <typename F>
void on_big_stack(F& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    auto* fn = static_cast<F*>(p);
    try {
      (*fn)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the application context panicked during creation: %s\n", e.what());
      std::_Exit(101);
    } catch (...) {
      std::fprintf(stderr, "the application context panicked during creation\n");
      std::_Exit(101);
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, trampoline, &f) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// SIGTERM (logout, service managers), SIGINT and SIGHUP end the program the way
// closing its window does, so the op log's last flush still runs.
void exit_on_signals(shell::GtkShell& shell) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<shell::GtkShell*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }
}

void setup(Services& services) {
  if (auto dir = services.shell.resource_dir(); dir) {
    // Loaded on first use; registering it first also lets the pools size the bridge.
    rawbridge_client::init_once(*dir / "rawbridge" / "libvornelic_rawbridge.so");
  } else {
    log::warn(kTarget, "[raw] resource dir unavailable, bridge discovery falls back: " + dir.error());
  }
  compute::set_performance_mode(performance::to_compute(services.library.config_snapshot().performance_mode));
  crash_reporting::spawn_upload_if_opted_in(services.library);
  std::thread([&services] { boot::watchdog(services.boot, services.shell); }).detach();
}

}  // namespace

void run(int argc, char** argv) {
  // Before any thread exists: web processes inherit it.
  media_protocol::allow_asset_protocol();
  // The inference runtime's telemetry off while the environment is ours alone;
  // the runtime loader then finds it set and writes nothing beside other threads.
  mlrt::disable_runtime_telemetry();
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // Crash handling first, so that everything after it is covered.
  observability::panic_hook::install({panic_log_path(), crash_dir(), std::string(kAppVersion)});

  // One program per data folder: a later start brings the running one forward.
  std::unique_ptr<shell::InstanceClaim> instance;
  if (auto local = local_data_dir()) {
    if (auto claim = shell::InstanceClaim::take(*local); !claim) {
      log::warn(kTarget, "running without the one-instance lock", {{"error", claim.error()}});
    } else if ((*claim)->outcome() == shell::InstanceClaim::Outcome::held_elsewhere) {
      const bool raised = (*claim)->ask_holder_to_raise();
      std::fprintf(stderr, "Vornelic is already running for this user%s\n",
                   raised ? "; its window was brought to the front" : "");
      std::exit(0);
    } else {
      instance = std::move(*claim);
    }
  }

  // The configuration file; problems with it never stop the start.
  auto config_path = config_storage::config_path();
  if (config_path) config_storage::harden_permissions(config_path->parent_path());
  AppConfig config = config_path ? config_storage::parse_app_config(*config_path) : AppConfig{};
  observability::panic_hook::crash_reporting_enabled().store(config.crash_reporting_opt_in);

  // The window system.
  gtk_init(&argc, &argv);
  g_set_application_name(std::string(kProductName).c_str());

  // The program's state and this computer's own store (device identity,
  // thumbnail cache).
  // Never destroyed: the watchdog and runtime tasks may still hold them at exit.
  auto& state = *new LibraryState(config, config_path);
  commands::register_subject_masks();
  auto local = local_data_dir();
  auto cache = thumbnail_cache_dir();
  if (!local) {
    log::error(kTarget, "no local store: libraries cannot open",
               {{"error", library::LibraryError::local_data_dir_unresolvable().display()}});
  } else if (auto device = library::DeviceContext::create(*local, library::device_name()); !device) {
    log::error(kTarget, "no local store: libraries cannot open", {{"error", device.error().display()}});
  } else if (!cache) {
    log::error(kTarget, "no local store: libraries cannot open",
               {{"error", library::LibraryError::thumb_cache_dir_unresolvable().display()}});
  } else {
    device->thumb_cache_dir = *cache;
    state.set_device(std::move(*device));
  }

  // The start-up tracker, the video proxy builds and the map tiles.
  auto& boot = *new BootState();
  auto& video_proxies = *new VideoProxyBuilds();
  auto& map = *new MapState(MapState::create(kDefaultTileBaseUrl));

  // The window options and the content policy, built on a big stack.
  shell::ShellOptions options;
  auto build_context = [&] {
    options.automation = automation;
    options.content_security_policy = assets::content_security_policy({});
    if (local && cache) {
      options.web_data_dir = *local / "webview";
      options.web_cache_dir = cache->parent_path() / "webview";
    }
  };
  on_big_stack(build_context);

  // The shell: URL schemes, the command dispatcher, the splash and main windows.
  auto& shell = *new shell::GtkShell(options);
  auto& services = *new Services{state, boot, video_proxies, map, shell};
  shell.build(services);
  if (instance) instance->listen([&shell] { shell.present_front(); });
  exit_on_signals(shell);
  setup(services);

  // The event loop; then the orderly exit.
  int code = shell.run();
  // Exit always ends: work parked on the main loop, which no longer runs, or a
  // destructor waiting for a thread must not keep the process alive.
  std::thread([code] {
    std::this_thread::sleep_for(kExitFlushLimit + kExitMargin);
    std::fputs("vornelic: the exit took too long, ending now\n", stderr);
    ::_exit(code);
  }).detach();
  state.await_last_flush(kExitFlushLimit);
  // Dropping the library here releases its analysis lease and closes the catalog.
  state.release_library();
  std::exit(code);
}

}  // namespace vornelic::app
