// Tests only: a listener that presents a queue the test reads the notifier's deliveries from.
// The notifier keeps the listener by shared handle; the test keeps the queue.
#ifndef TOLVA_MGR_INTERNAL_TESTING_QUEUE_LISTENER_H_
#define TOLVA_MGR_INTERNAL_TESTING_QUEUE_LISTENER_H_

#include <memory>
#include <utility>

#include "mgr/internal/notifier/notifier.h"

namespace tolvamgr::testing {

struct QueueListener : notifier::Listener {
  explicit QueueListener(std::shared_ptr<notifier::ContentChan> q) : queue(std::move(q)) {}
  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return queue; }
  std::shared_ptr<notifier::ContentChan> queue;
};

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_INTERNAL_TESTING_QUEUE_LISTENER_H_
