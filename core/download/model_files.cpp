/*
 * Moves catalogue URLs onto a base taken from the environment, and tests whether a digest has the
 * form of a full SHA-256 in hex.
 */
#include "core/download/model_files.h"

#include <cstdlib>

#include "core/util/file_io.h"

namespace vornelic::model_download {

std::string models_url(std::string_view catalogue_url) {
  const char* base = std::getenv(kModelsUrlVariable);
  if (base == nullptr || !util::is_valid_utf8(base) || !catalogue_url.starts_with(kModelsEndpoint))
    return std::string(catalogue_url);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // The endpoint ends without a slash, so the part kept here brings its own; one left on the base
  // would double it.
  out += catalogue_url.substr(kModelsEndpoint.size());
  return out;
}

bool digest_known(std::string_view sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace vornelic::model_download
