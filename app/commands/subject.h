#pragma once
// The subject feature's part of the program's start.
namespace vornelic::app::commands {

// Lets the editor's save as copy and the exports of mask-based edits compute a
// missing subject mask with the process's segmenter.
void register_subject_masks();

}  // namespace vornelic::app::commands
