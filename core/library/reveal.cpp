/*
 * Turns a folder path into a URI through GIO and starts the default handler for it.
 */
#include "core/library/reveal.h"

#include <gio/gio.h>

#include <memory>

namespace vornelic::library::reveal {

Result<void, std::string> open_folder(const std::filesystem::path& folder) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(folder.c_str()), g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
    // The text is copied out first, because g_error_free also releases the string inside the
    // error.
    std::string message = error ? error->message : "no handler could be started";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  return {};
}

}  // namespace vornelic::library::reveal
