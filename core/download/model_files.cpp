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
  out += catalogue_url.substr(kModelsEndpoint.size());
  return out;
}

}  // namespace vornelic::model_download
