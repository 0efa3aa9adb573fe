#pragma once
// Hands the op log the catalog writers of the entity kinds the subsystems own
// (albums and members, people and faces) and the pull its artifact ingest. The open calls it before the handle
// exists, so no op is applied before; calling it again changes nothing.
namespace vornelic::library {

void register_op_appliers();

}  // namespace vornelic::library
