#pragma once
// Which statements a date query runs. `fast` reads index ranges; `as_written` runs
// the reference statements, which format every row's date in SQL. Both return
// the same rows; the fast plan falls back to the reference when the catalog holds
// capture times outside the years where its calendar arithmetic is exact.
namespace vornelic::query {
enum class Plan { fast, as_written };
}
