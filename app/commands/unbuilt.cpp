/*
 * Stands in for the body of each command whose subsystem is absent: it reads the arguments the row
 * declares and then refuses the call. The arguments are read only for their errors and their
 * values are dropped, so a malformed call gets its argument error rather than the refusal.
 */
#include "app/commands/unbuilt.h"

#include <vector>

#include <fmt/format.h>

#include "app/args.h"
#include "app/state.h"

namespace vornelic::app::commands {
namespace {

// Reads one argument; a list of UUID strings is kept for parsing after the rest.
Result<void, ArgError> read_arg(const Args& args, const ArgShape& arg, std::vector<std::string>& uuid_texts) {
  switch (arg.kind) {
    case ArgKind::boolean: VORNELIC_TRY_VOID(args.boolean(arg.key)); break;
    case ArgKind::string: VORNELIC_TRY_VOID(args.string(arg.key)); break;
    case ArgKind::opt_string: VORNELIC_TRY_VOID(args.opt_string(arg.key)); break;
    case ArgKind::path: VORNELIC_TRY_VOID(args.path(arg.key)); break;
    case ArgKind::opt_path: VORNELIC_TRY_VOID(args.opt_path(arg.key)); break;
    case ArgKind::uuid: VORNELIC_TRY_VOID(args.uuid(arg.key)); break;
    case ArgKind::uuids: VORNELIC_TRY_VOID(args.uuids(arg.key)); break;
    // These are read as plain strings here, so a badly formed UUID is not reported at this point
    // and the arguments after it still get their own errors first.
    case ArgKind::uuid_strings: {
      auto texts = VORNELIC_TRY(args.strings(arg.key));
      uuid_texts.insert(uuid_texts.end(), texts.begin(), texts.end());
      break;
    }
    case ArgKind::strings: VORNELIC_TRY_VOID(args.strings(arg.key)); break;
    case ArgKind::u8: VORNELIC_TRY_VOID(args.u8(arg.key)); break;
    case ArgKind::u32: VORNELIC_TRY_VOID(args.u32(arg.key)); break;
    case ArgKind::opt_u32: VORNELIC_TRY_VOID(args.opt_u32(arg.key)); break;
    case ArgKind::u64: VORNELIC_TRY_VOID(args.u64(arg.key)); break;
    case ArgKind::i32: VORNELIC_TRY_VOID(args.i32(arg.key)); break;
    case ArgKind::i64: VORNELIC_TRY_VOID(args.i64(arg.key)); break;
    case ArgKind::opt_i64: VORNELIC_TRY_VOID(args.opt_i64(arg.key)); break;
    case ArgKind::channel: VORNELIC_TRY_VOID(args.channel(arg.key)); break;
    case ArgKind::enumeration: VORNELIC_TRY_VOID(args.enumeration(arg.key, arg.names)); break;
    case ArgKind::enumerations: VORNELIC_TRY_VOID(args.enumerations(arg.key, arg.names)); break;
    case ArgKind::record: VORNELIC_TRY_VOID(args.record(arg.key, arg.check)); break;
    case ArgKind::value: VORNELIC_TRY_VOID(args.value(arg.key)); break;
  }
  return {};
}

}  // namespace

// The first failing step decides the reply: arguments in row order, then UUID texts, then the open
// library, then the refusal that a well-formed call ends in.
CommandResult check_unbuilt(CommandCall& call, const Unbuilt& shape) {
  std::vector<std::string> uuid_texts;
  for (const auto& arg : call.args.shape()) VORNELIC_TRY_VOID(read_arg(call.args, arg, uuid_texts));
  // With a UUID list first and a u32 second, a call wrong in both is refused for the u32, because
  // the loop has finished before the texts are parsed.
  VORNELIC_TRY_VOID(parse_uuid_list(uuid_texts));
  // The library is asked for only to pass on its error; the handle itself is not used.
  if (shape.needs_library) VORNELIC_TRY_VOID(call.state().open_library());
  return fail(text_error(fmt::format("{} is not available in this build yet", shape.feature)));
}

}  // namespace vornelic::app::commands
