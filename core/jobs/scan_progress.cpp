/*
 * Turns a scan progress event into its JSON message; ordered_json keeps the keys as inserted, so
 * "type" comes first.
 */
#include "core/jobs/scan_progress.h"

namespace vornelic::jobs {

nlohmann::ordered_json ScanProgressEvent::to_json() const {
  // There is no catch-all overload, so an alternative added to the variant fails to compile until
  // it is handled here.
  struct Visit {
    nlohmann::ordered_json operator()(const Started& e) const { return {{"type", "started"}, {"total", e.total}}; }
    nlohmann::ordered_json operator()(const Progress& e) const {
      return {{"type", "progress"}, {"done", e.done}, {"total", e.total}};
    }
    nlohmann::ordered_json operator()(const Finished& e) const {
      return {{"type", "finished"}, {"scanned", e.scanned}, {"cancelled", e.cancelled}};
    }
    nlohmann::ordered_json operator()(const Failed& e) const { return {{"type", "failed"}, {"message", e.message}}; }
  };
  return std::visit(Visit{}, kind);
}

}  // namespace vornelic::jobs
