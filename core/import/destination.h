#pragma once
// Putting an imported original in its place inside the library, and taking it
// away again when the rest of that file's import fails. Originals are never
// overwritten: copies take their name without replacing, moves are a hard link
// (a flushed copy across file systems) followed by removing the source.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::import::destination {

// The destinations are "/"-separated and relative to the library root: a plan
// group's folder path joined with the planned name.
struct CopyTo {
  std::string destination{};
};
struct MoveTo {
  std::string destination{};
};
struct InPlace {};

using FilePlacement = std::variant<CopyTo, MoveTo, InPlace>;

struct PlacedFile {
  std::string stored_path{};             // relative to the root, "/"-separated
  std::filesystem::path source_path{};  // where the file was placed from
  // A move across file systems whose source could not be removed afterwards (a
  // read-only medium): the copy is the placed file and the source stays where it
  // is. Holds the removal's error text.
  std::optional<std::string> source_kept{};
  // Another import (another device on the share) placed the same content under
  // this name first: that file stands for this one, and undoing leaves it.
  bool already_there = false;

  bool operator==(const PlacedFile&) const = default;
};

// The folder part and the name of a "/"-separated destination.
std::pair<std::string, std::string> split_destination(const std::string& destination);
// `name` in the destination's folder.
std::string sibling(const std::string& destination, const std::string& name);

// Copies, moves or leaves the file and returns its stored path. Failures are
// display texts: "copy failed: ", "move failed: " or "relativize failed: " and
// the cause. A copy or move lands beneath the root only, never through a link.
// A move whose copy landed but whose source cannot be removed keeps both and
// says so in `source_kept`. A name taken since the plan by other content gives
// way to the next free "name (n)"; taken by the same content, that file is the
// placed one (`already_there`, a move then leaves its source).
[[nodiscard]] Result<PlacedFile, std::string> place_file(const FilePlacement& placement,
                                                         const std::filesystem::path& root,
                                                         const std::filesystem::path& source);

// Moves without ever overwriting ("File exists" when `to` is taken), creating
// `to`'s folders. Across file systems the copy is on stable storage before the
// source is removed; a source that cannot be removed then is the error, and the
// copy stays.
[[nodiscard]] Result<void, IoError> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the copy (also a move's copy whose source was kept), or moves the file
// back to its source (recreating the source's folder); failures are logged, not
// returned.
void undo_placement(const FilePlacement& placement, const std::filesystem::path& root, const PlacedFile& placed);

}  // namespace vornelic::import::destination
