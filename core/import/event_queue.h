#pragma once
// The bounded queue between a run's tasks and the interface: senders wait
// (without holding a thread) while it is full; one forwarder thread hands the
// messages on in order and ends once the queue is closed and empty.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>

#include "core/compute/permits.h"
#include "core/import/event.h"

namespace vornelic::import {

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : slots_(compute::Permits::create(capacity)) {}

  // Waits for room; after close() the event is dropped.
  asio::awaitable<void> send(ImportEvent event);
  // No more events; the forwarder ends after the queued ones.
  void close();
  // Blocks for the next event; none once closed and empty.
  std::optional<ImportEvent> pop();

 private:
  struct Entry {
    ImportEvent event;
    compute::Permits::Permit slot;
  };
  std::shared_ptr<compute::Permits> slots_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;
  bool closed_ = false;
};

// Delivers every event of the queue through `deliver`; a failed delivery
// (a path that is not UTF-8, a page that is gone) drops that event, with a
// warning that says what it threw.
class Forwarder {
 public:
  using Deliver = std::function<void(const ImportEvent&)>;
  Forwarder(std::shared_ptr<EventQueue> queue, Deliver deliver);
  ~Forwarder();
  // Closes the queue and waits until every queued event was handed on.
  void finish();

 private:
  std::shared_ptr<EventQueue> queue_;
  std::thread thread_;
};

}  // namespace vornelic::import
