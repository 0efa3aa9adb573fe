#pragma once
// EditError: why a stack could not be rendered, with the texts the user sees
// behind the export's prefix.
#include <string>

namespace vornelic::editor {

class EditError {
 public:
  enum class Kind { EmptyCrop, CropOutOfBounds, RotationOutOfRange, SubjectMaskUnavailable, MaskAfterCrop, TooLarge,
                    LargerThanPhoto, Cancelled };

  static EditError empty_crop() { return EditError(Kind::EmptyCrop); }
  static EditError crop_out_of_bounds() { return EditError(Kind::CropOutOfBounds); }
  static EditError rotation_out_of_range(float degrees) { return EditError(Kind::RotationOutOfRange, degrees); }
  static EditError subject_mask_unavailable() { return EditError(Kind::SubjectMaskUnavailable); }
  static EditError mask_after_crop() { return EditError(Kind::MaskAfterCrop); }
  // A crop of a rotated canvas larger than any decoded image may be (a long,
  // narrow photo turned by 45 degrees would need gigabytes).
  static EditError too_large() { return EditError(Kind::TooLarge); }
  // A crop kept more of the turned canvas than a render of the photo may hold
  // (crop::max_render_pixels).
  static EditError larger_than_photo() { return EditError(Kind::LargerThanPhoto); }
  // The render's cancel flag was set between two ops.
  static EditError cancelled() { return EditError(Kind::Cancelled); }

  Kind kind() const { return kind_; }
  float degrees() const { return degrees_; }
  std::string display() const;
  bool operator==(const EditError&) const = default;

 private:
  explicit EditError(Kind kind, float degrees = 0) : kind_(kind), degrees_(degrees) {}
  Kind kind_;
  float degrees_;
};

// A float as the rotation message writes it: shortest round-trip digits, never
// an exponent, no fraction when whole ("50", "45.5", "inf").
std::string plain_f32(float value);

}  // namespace vornelic::editor
