/*
 * Carries import events from coroutines to one delivering thread. A sender takes a slot before it
 * touches the queue, and the slot travels inside the entry until pop() releases it, which bounds
 * the queued events. Closing stops additions but not removal, so the forwarder can drain what is
 * left and end.
 */
#include "core/import/event_queue.h"

#include "core/observability/log.h"
#include "core/util/exception_text.h"

namespace vornelic::import {

asio::awaitable<void> EventQueue::send(ImportEvent event) {
  // Awaited before the mutex is taken, so a suspended sender never holds the lock that pop()
  // needs.
  compute::Permits::Permit slot = co_await slots_->acquire();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    entries_.push_back(Entry{std::move(event), std::move(slot)});
  }
  ready_.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<ImportEvent> EventQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !entries_.empty(); });
  if (entries_.empty()) return std::nullopt;
  Entry entry = std::move(entries_.front());
  entries_.pop_front();
  lock.unlock();
  entry.slot.release();
  return std::move(entry.event);
}

// queue_ is declared before thread_, so it is already set when the lambda copies it; the parameter
// has been moved from by then.
Forwarder::Forwarder(std::shared_ptr<EventQueue> queue, Deliver deliver)
    : queue_(std::move(queue)), thread_([queue = queue_, deliver = std::move(deliver)] {
        while (auto event = queue->pop()) {
          try {
            deliver(*event);
          } catch (...) {
            // A message that cannot be delivered is dropped; the run goes on.
            log::warn("vornelic_core::import", "[import] an import event could not be delivered",
                      {{"error", util::exception_text(std::current_exception())}});
          }
        }
      }) {}

Forwarder::~Forwarder() { finish(); }

void Forwarder::finish() {
  queue_->close();
  // The check lets the destructor call finish() again after an explicit call.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vornelic::import
