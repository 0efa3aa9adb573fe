/*
 * Chooses the bytes of the label vectors, parses them, checks them against the compiled-in
 * vocabulary and keeps the outcome, good or bad, until the process ends. label_vectors() is the
 * cached entry: it runs load_once, which picks the source, and load_label_vectors then treats
 * either source alike. The failure texts built here open with kUnavailable.
 */
#include "core/tags/label_vectors.h"

#include <cstdlib>
#include <filesystem>

#include "core/observability/log.h"
#include "core/tags/embedded_data.h"
#include "core/tags/vocabulary.h"
#include "core/util/file_io.h"

namespace vornelic::tags {
namespace {

constexpr std::string_view kUnavailable = "tagging is not available in this build: ";

Result<LabelVectors, std::string> load_once() {
  if (std::getenv("VORNELIC_TEST") != nullptr) {
    // An unset or empty variable falls through to the built-in vectors, but a named file that
    // cannot be read is a failure, not a fallback.
    if (const char* path = std::getenv(kTestLabelEmbeddingsVariable); path && *path) {
      auto bytes = util::read_file(path);
      if (!bytes) return fail(std::string(kUnavailable) + "the test label vectors cannot be read: " + bytes.error().display());
      return load_label_vectors(*bytes);
    }
  }
  return load_label_vectors(embedded_data::label_embeddings_bin());
}

}  // namespace

Result<LabelVectors, std::string> load_label_vectors(std::string_view bytes) {
  if (bytes.empty())
    return fail(std::string(kUnavailable) +
                "it carries no label vectors (a build adds them with -DVORNELIC_LABEL_EMBEDDINGS=<file>)");
  auto parsed = label_embeddings::parse_label_embeddings(bytes);
  if (!parsed) return fail(std::string(kUnavailable) + "its label vectors are damaged (" + parsed.error().display() + ")");
  auto fits = label_embeddings::check_against(*parsed, embedded_data::vocabulary_tsv(), vocabulary::vocabulary().size());
  if (!fits) return fail(std::string(kUnavailable) + "its label vectors do not fit its vocabulary: " + fits.error());
  return std::make_shared<const label_embeddings::LabelEmbeddings>(std::move(*parsed));
}

const Result<LabelVectors, std::string>& label_vectors() {
  // Threads that arrive during the first load wait for it. A failure is kept as well, so nothing
  // is retried before a restart.
  static const Result<LabelVectors, std::string> loaded = [] {
    auto vectors = load_once();
    // The page says only that tags are not available; why is written here, once.
    if (!vectors) log::warn("vornelic_tag::vectors", "[tag] automatic tags are off", {{"reason", vectors.error()}});
    return vectors;
  }();
  return loaded;
}

}  // namespace vornelic::tags
