#pragma once
// The stored subject mask of an asset: an 8-bit grey PNG at
// <root>/.vornelic/masks/<2 hex>/<64 hex>.subject.png, written once by the
// subject feature (another device may have written it, so it is read beneath
// the root with no link followed and checked whole before use).
#include <functional>
#include <string>

#include "core/editor/mask.h"
#include "core/hash/content_hash.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace vornelic::library {
struct Library;
}

namespace vornelic::editor::mask_file {

// The mask file beneath the root: ".vornelic/masks/<2 hex>/<64 hex>.subject.png".
std::string relative_path(const hash::ContentHash& hash);

// Reads and decodes the stored mask. Errors: "no subject mask is stored",
// "the subject mask file is damaged: <decoder text>", or the reading failure.
[[nodiscard]] Result<SubjectMask, std::string> read(const std::filesystem::path& root, const hash::ContentHash& hash);

// Stores a mask once (another device's file for the same content counts as
// written); for the subject feature and for tests.
[[nodiscard]] Result<void, std::string> write(const std::filesystem::path& root, const hash::ContentHash& hash,
                                              const SubjectMask& mask);

// The mask as PNG bytes (8-bit grey), and back; exposed for tests of damage.
[[nodiscard]] Result<std::string, std::string> encode(const SubjectMask& mask);
[[nodiscard]] Result<SubjectMask, std::string> decode(std::string_view png);

// Computes, stores and returns the mask of an asset that has none stored. The
// subject feature registers it; until then a missing mask stays missing.
using MaskMaker =
    std::function<Result<SubjectMask, std::string>(library::Library& library, const Uuid& asset, const hash::ContentHash& hash)>;
void set_mask_maker(MaskMaker maker);
// The registered maker, or an empty function.
MaskMaker mask_maker();

}  // namespace vornelic::editor::mask_file
