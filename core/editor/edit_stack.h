#pragma once
// EditStack: the ordered, non-destructive edit operations of one asset, and its one
// JSON form. The same text is stored in the catalog, carried inside "edit_stack"
// ops and read by every device, so writer and readers are fixed.
// Ops carry this type, so every includer of the op log sees this header: it
// includes nothing of the core but util (scripts/check-layers), and the editor's
// images, masks and rendering live in headers of their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json_strict.h"
#include "core/util/result.h"

namespace vornelic::editor {

struct Adjust {
  float exposure = 0, highlights = 0, shadows = 0, contrast = 0, brightness = 0, saturation = 0, vibrance = 0,
        warmth = 0, tint = 0, sharpness = 0;
  bool operator==(const Adjust&) const = default;
};

struct CropRotate {
  std::uint32_t rect_x = 0, rect_y = 0, rect_w = 0, rect_h = 0;
  float rotation_deg = 0;
  bool operator==(const CropRotate&) const = default;
};

enum class MaskSource { subject };

struct MaskedAdjust {
  MaskSource mask = MaskSource::subject;
  bool invert = false;
  Adjust adjust;
  bool operator==(const MaskedAdjust&) const = default;
};

struct BackgroundRemoval {
  MaskSource mask = MaskSource::subject;
  bool operator==(const BackgroundRemoval&) const = default;
};

// Variant index = the op's index in the wire form (adjust 0, crop_rotate 1, ...).
using EditOp = std::variant<Adjust, CropRotate, MaskedAdjust, BackgroundRemoval>;

bool is_mask_based(const EditOp& op);

// The most ops a stack may hold: the editor makes at most five (two masked
// adjustments, a background removal, an adjustment, a crop), and every op costs
// a pass over the whole photo, so a peer's stack of thousands would hold an
// export for minutes. Every reader refuses a longer one.
inline constexpr std::size_t kMaxStackOps = 64;

struct EditStack {
  std::vector<EditOp> ops;

  bool operator==(const EditStack&) const = default;

  // Compact JSON, {"ops":[...]}; floats in their shortest round-trip form.
  std::string to_json() const;
  // 2 when some op needs the subject mask, else 1.
  unsigned version() const;

  // The three readers return a whole stack or one message. None of them accepts
  // a number beyond the 32-bit float range: it would be infinite, written as
  // null, and then unreadable everywhere.
  // Reads stored text (a catalog's stack_json); messages end with the position.
  [[nodiscard]] static Result<EditStack, std::string> from_json(std::string_view text);
  // Reads an op's already-parsed value; accepts a variant index in place of a tag.
  [[nodiscard]] static Result<EditStack, std::string> from_content(const json::Value& value);
  // Reads the `stack` argument of a command (a parsed value, refused deeper
  // than the text reader's nesting limit).
  [[nodiscard]] static Result<EditStack, std::string> from_args(const json::Value& value);
};

// The writer's text of one 32-bit float ("1.0", "0.000001", "1e-7", "1.5e+13", "null").
std::string format_f32(float value);

}  // namespace vornelic::editor
