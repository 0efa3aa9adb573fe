/*
 * Moves a text page between memory and the catalogue database. Saving checks and serialises every
 * line before it takes a connection, then writes the rows and the asset's status inside one
 * transaction. Loading reads the size row first, which decides whether a page exists at all, then
 * the lines by index, turning the stored quad text back into numbers.
 */
#include "core/ocr/page_store.h"

#include "core/derived/artifact.h"
#include "core/derived/ocr_rows.h"
#include "core/library/db/pool.h"
#include "core/library/db/transaction.h"
#include "core/ocr/det.h"
#include "core/ocr/rec.h"

namespace vornelic::ocr::indexer {

// Another device's record is held to this pass's own bounds at ingest.
static_assert(derived::kMaxOcrLines == det::kMaxRegions);
static_assert(derived::kMaxOcrLineChars == rec::kMaxLineWidth);

Result<std::optional<OcrPage>, OcrIndexError> load_ocr_page(library::db::Connection& conn, const Uuid& asset_id) {
  const std::string id = asset_id.to_string();
  auto head = VORNELIC_TRY(conn.prepare("SELECT source_w, source_h FROM asset_ocr WHERE asset_id = ?1"));
  head.bind(1, id);
  // A size row without any lines still yields a page, with empty `lines`, so a photo without text
  // stays distinct from one never recognised.
  if (!VORNELIC_TRY(head.step())) return std::optional<OcrPage>{};
  OcrPage page;
  page.source_w = static_cast<std::uint32_t>(VORNELIC_TRY(head.read_int64(0)));
  page.source_h = static_cast<std::uint32_t>(VORNELIC_TRY(head.read_int64(1)));
  auto rows = VORNELIC_TRY(
      conn.prepare("SELECT line_index, text, confidence, quad_json FROM asset_texts\n"
                   "          WHERE asset_id = ?1 ORDER BY line_index ASC"));
  rows.bind(1, id);
  while (VORNELIC_TRY(rows.step())) {
    const std::int64_t index = VORNELIC_TRY(rows.read_int64(0));
    OcrLine line;
    line.text = VORNELIC_TRY(rows.read_text(1));
    // A NULL confidence loads as 0.
    line.confidence = static_cast<float>(VORNELIC_TRY(rows.read_opt_double(2)).value_or(0));
    const auto quad = parse_quad_json(VORNELIC_TRY(rows.read_text(3)));
    // One unreadable quad fails the whole load, so a caller does not get a page with lines
    // silently left out.
    if (!quad) return fail(OcrIndexError::malformed_quad(asset_id, index));
    line.quad = *quad;
    page.lines.push_back(std::move(line));
  }
  return std::optional<OcrPage>{std::move(page)};
}

Result<std::optional<OcrPage>, OcrIndexError> load_ocr_page(const library::initialize::CatalogPool& pool,
                                                             const Uuid& asset_id) {
  // One connection serves both queries of the load.
  auto conn = VORNELIC_TRY(pool->acquire());
  return load_ocr_page(*conn, asset_id);
}

Result<void, OcrIndexError> save_ocr_page(const library::initialize::CatalogPool& pool, const Uuid& asset_id,
                                          const OcrPage& page, std::int64_t scanned_at,
                                          const std::function<void(std::string_view)>& at_stage) {
  std::vector<derived::ArtifactOcrLine> rows;
  rows.reserve(page.lines.size());
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    const OcrLine& line = page.lines[i];
    // Needed because quad_json would write a non-finite number as null, and load_ocr_page would
    // then refuse the whole page.
    if (!line_is_finite(line)) return fail(OcrIndexError::non_finite_line(asset_id, static_cast<std::int64_t>(i)));
    rows.push_back({line.text, line.confidence, quad_json(line.quad)});
  }
  auto conn = VORNELIC_TRY(pool->acquire());
  auto tx = VORNELIC_TRY(library::db::Transaction::immediate(*conn));
  auto written = derived::rows::write_ocr_rows(*conn, asset_id, page.source_w, page.source_h, rows, scanned_at);
  if (!written) return fail(OcrIndexError::library(written.error()));
  auto status = VORNELIC_TRY(conn->prepare("UPDATE assets SET ocr_status = ?1 WHERE id = ?2"));
  VORNELIC_TRY_VOID(status.bind(1, "scanned").bind(2, asset_id.to_string()).run());
  // The default `at_stage` is an empty function, and calling one would throw
  // std::bad_function_call.
  if (at_stage) at_stage("ocr_written");
  VORNELIC_TRY_VOID(tx.commit());
  if (at_stage) at_stage("ocr_stored");
  return {};
}

}  // namespace vornelic::ocr::indexer
