# Showing the library folder in the desktop's file browser goes through GIO
# (GLib only, no GTK), so core stays headless.
pkg_check_modules(VORNELIC_LIFECYCLE_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(vornelic_core PRIVATE PkgConfig::VORNELIC_LIFECYCLE_GIO)
