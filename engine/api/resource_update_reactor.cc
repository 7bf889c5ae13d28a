/*
 * Carries resource changes from the notifier to one streaming client. OnResourceChange queues a
 * message and starts a write if none is running; OnWriteDone removes the written message and
 * starts the next. Every ending passes through FinishOnce under the mutex, and OnDone then
 * detaches the reactor and deletes it.
 */
#include "engine/api/resource_update_reactor.h"

#include <utility>

namespace tolva {

ResourceUpdateReactor::ResourceUpdateReactor(grpc::CallbackServerContext* context)
    : context_(context) {}

void ResourceUpdateReactor::Listen(std::shared_ptr<ResourceUpdateNotifier> notifier) {
  std::shared_ptr<ResourceUpdateNotifier> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(notifier_, notifier);
  }
  // Outside our mutex: the notifier's mutex is taken before a reactor's,
  // never the other way round.
  if (old) old->RemoveListener(this);
  notifier->AddListener(this);
}

void ResourceUpdateReactor::OnResourceChange(tvapi::ResourceChangeInfo info) {
  std::lock_guard lock(mutex_);
  if (!alive_) return;
  // With 256 messages queued and a write in flight, the front one stays and 255 are dropped.
  if (queue_.size() >= kMaxQueued) {
    // The message in flight belongs to gRPC until its write is done.
    queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
    FinishOnce(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "client falls behind"));
    return;
  }
  queue_.push_back(std::move(info));
  if (!writing_) WriteNext();
}

void ResourceUpdateReactor::WriteNext() {
  writing_ = true;
  // gRPC reads the message through this pointer until OnWriteDone, so it must stay in place;
  // adding to the back of a deque does not move it.
  StartWrite(&queue_.front());
}

void ResourceUpdateReactor::FinishOnce(grpc::Status status) {
  // gRPC allows one Finish per stream, while a cancel, a failed write and a close may all arrive.
  if (!alive_) return;
  alive_ = false;
  Finish(std::move(status));
}

void ResourceUpdateReactor::OnWriteDone(bool ok) {
  std::lock_guard lock(mutex_);
  writing_ = false;
  if (!ok) {
    FinishOnce(grpc::Status(grpc::StatusCode::ABORTED, "client cancelled"));
    return;
  }
  queue_.pop_front();
  // After a finish no further write may start, even with messages left.
  if (alive_ && !queue_.empty()) WriteNext();
}

void ResourceUpdateReactor::OnCancel() {
  std::lock_guard lock(mutex_);
  FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, ""));
}

void ResourceUpdateReactor::Close() {
  std::lock_guard lock(mutex_);
  FinishOnce(grpc::Status(grpc::StatusCode::ABORTED, "service is closing"));
}

void ResourceUpdateReactor::Cancel() {
  context_->TryCancel();
}

void ResourceUpdateReactor::OnDone() {
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  {
    std::lock_guard lock(mutex_);
    notifier = notifier_;
  }
  // From here on no push reaches this reactor.
  if (notifier) notifier->RemoveListener(this);
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    alive_ = false;
    notifier_.reset();
  }
  // The lock's scope must have ended by now, as mutex_ is destroyed with the object.
  delete this;
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor(const std::string& text) {
  Finish(grpc::Status(grpc::StatusCode::ABORTED, text));
}

}  // namespace tolva
