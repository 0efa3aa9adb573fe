#pragma once
// A job kind's cancellation flag: shared by the job and whoever may cancel it;
// the job only reads it and stops early by itself.
#include <atomic>
#include <memory>

namespace vornelic::compute {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

}  // namespace vornelic::compute
