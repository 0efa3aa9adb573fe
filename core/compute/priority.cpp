#include "core/compute/priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/observability/log.h"

namespace vornelic::compute {
namespace {
constexpr const char* kPriorityTarget = "vornelic_core::compute::priority";
// Linux keeps thread names in 16 bytes including the terminating NUL.
constexpr std::size_t kMaxThreadName = 15;
// The largest nice value: the scheduler gives such a thread the smallest share.
constexpr int kLowestNice = 19;

void warn_priority(int error) {
  log::warn(kPriorityTarget, "could not lower a background thread's priority",
            {{"error", std::strerror(error)}});
}
}  // namespace

std::string fg_thread_name(std::size_t index) { return fmt::format("vornelic-fg-{}", index); }
std::string bg_thread_name(std::size_t index) { return fmt::format("vornelic-bg-{}", index); }

void lower_thread_priority() {
  int policy = 0;
  sched_param param{};
  if (const int rc = pthread_getschedparam(pthread_self(), &policy, &param); rc != 0) {
    warn_priority(rc);
    return;
  }
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    param.sched_priority = sched_get_priority_min(policy);
    if (const int rc = pthread_setschedparam(pthread_self(), policy, &param); rc != 0) warn_priority(rc);
    return;
  }
  // Under SCHED_OTHER and SCHED_BATCH the static priority is always 0 (its
  // minimum and maximum are equal), so setting "the minimum" would change
  // nothing. The nice value is what the scheduler weighs; on Linux it belongs
  // to the thread, not the whole process, when set through the thread id.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestNice) != 0) warn_priority(errno);
}

void name_current_thread(const std::string& name) {
  const std::string cut = name.substr(0, kMaxThreadName);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vornelic::compute
