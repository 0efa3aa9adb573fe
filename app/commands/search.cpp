// Smart-album pages and counts, the search box and the tag list.
#include <algorithm>
#include <limits>

#include "core/albums/manual.h"
#include "core/albums/smart_query.h"
#include "core/albums/smart_rule.h"
#include "core/library/library.h"
#include "core/search/query.h"
#include "core/tags/library_tags.h"

#include "app/commands/commands.h"

namespace vornelic::app::commands {
namespace {

Result<albums::smart::SmartRule, Json> read_rule_arg(CommandCall& call) {
  auto value = VORNELIC_TRY(call.args.value("rule"));
  auto rule = albums::smart::read_rule(value);
  if (!rule) return fail(text_error(call.args.invalid("rule", rule.error())));
  // Bounded as stored and sent to other devices.
  if (auto stored = albums::smart::check_rule_text(albums::smart::write_rule(*rule)); !stored)
    return fail(text_error(call.args.invalid("rule", stored.error())));
  return std::move(*rule);
}

}  // namespace

// The rule is stored in canonical form as sent, not compiled: a rule that cannot
// compile is kept all the same (pages and counts of it report why).
CommandResult albums_create_smart(CommandCall& call) {
  auto name = VORNELIC_TRY(album_name_arg(call));
  auto rule = VORNELIC_TRY(read_rule_arg(call));
  auto library = VORNELIC_TRY(call.state().open_library());
  const std::uint64_t now = library->clock->now_ms();
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto album = VORNELIC_TRY(as_reply(albums::manual::create_album(
      *library, std::move(name), albums::smart::write_rule(rule), static_cast<std::int64_t>(std::min(now, max)))));
  return albums::manual::album_summary_json(std::move(album));
}

CommandResult albums_smart_count(CommandCall& call) {
  auto rule = VORNELIC_TRY(read_rule_arg(call));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto n = VORNELIC_TRY(as_reply(albums::smart::count(*library->pool, rule)));
  return Json(n);
}

CommandResult albums_smart_page(CommandCall& call) {
  auto rule = VORNELIC_TRY(read_rule_arg(call));
  auto cursor = VORNELIC_TRY(call.args.opt_string("cursor"));
  auto limit = VORNELIC_TRY(call.args.opt_u32("limit"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto page = VORNELIC_TRY(as_reply(albums::smart::page(*library->pool, library->root, rule, cursor, limit)));
  return page.to_json();
}

CommandResult albums_search_query(CommandCall& call) {
  auto text = VORNELIC_TRY(call.args.string("query"));
  if (auto why = search::query::query_refusal(text)) return fail(text_error(call.args.invalid("query", *why)));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto results = VORNELIC_TRY(as_reply(search::query::search_text(*library->pool, library->root, text)));
  return results.to_json();
}

CommandResult albums_search_tags(CommandCall& call) {
  auto labels = VORNELIC_TRY(call.args.strings("labels"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto results = VORNELIC_TRY(as_reply(search::query::search_tags(*library->pool, library->root, labels)));
  return results.to_json();
}

// Counts come from the tag tables, names and themes from the compiled-in
// vocabulary; a label the vocabulary does not know is left out.
CommandResult tags_library_list(CommandCall& call) {
  auto locale = VORNELIC_TRY(call.args.string("locale"));
  auto selected = VORNELIC_TRY(call.args.strings("selected"));
  auto library = VORNELIC_TRY(call.state().open_library());
  auto counts = VORNELIC_TRY(as_reply(search::query::label_counts(*library->pool, selected)));
  const tags::TagLocale tag_locale = tags::tag_locale_from(locale);
  Json out = Json::array();
  for (const auto& [label, n] : counts) {
    const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
    if (auto row = tags::library_tags::library_tags(tags::vocabulary::vocabulary(), tags::themes::themes(), tag_locale,
                                                   label, count))
      out.push_back(row->to_json());
  }
  return out;
}

}  // namespace vornelic::app::commands
