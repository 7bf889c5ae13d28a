// The process-wide mark of changed resource kinds and its delivery.
//
// Code that changes a resource marks its kind; once a second the notifier
// thread turns the marks of that second into one ResourceChangeInfo and hands
// a copy to every listener (one per open change stream). The stream carries
// kinds, not contents: clients re-read what changed.

#ifndef TOLVA_ENGINE_NOTIFIER_RESOURCE_UPDATE_NOTIFIER_H_
#define TOLVA_ENGINE_NOTIFIER_RESOURCE_UPDATE_NOTIFIER_H_

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "tolvaapi_async.pb.h"

namespace tolva {

class ResourceUpdateListener {
 public:
  virtual ~ResourceUpdateListener() = default;
  // Receives its own copy of one message. Called with the notifier's mutex
  // held: a listener must not call back into the notifier from here.
  virtual void OnResourceChange(tvapi::ResourceChangeInfo info) = 0;
  // Asks the transport to cancel the listener's call.
  virtual void Cancel() = 0;
  // Ends the listener's stream because the service is closing.
  virtual void Close() = 0;
};

class ResourceUpdateNotifier {
 public:
  // The process-wide notifier, created on first use; the process clean-up
  // list drops the process's reference.
  static std::shared_ptr<ResourceUpdateNotifier> Instance();

  ResourceUpdateNotifier() = default;
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // Marks each kind as changed; a kind already pending stays pending once.
  // Throws std::invalid_argument("Unknown ResourceType.") for a value that
  // is no ResourceType, before marking anything.
  void Notify(const std::vector<tvapi::ResourceType>& types);

  void AddListener(ResourceUpdateListener* listener);
  void RemoveListener(ResourceUpdateListener* listener);

  // Closes every listener's stream (the service is closing).
  void CloseListeners();

 private:
  friend void PushResourceChanges(ResourceUpdateNotifier& notifier);

  std::set<ResourceUpdateListener*> listeners_;
  std::set<tvapi::ResourceType> pending_;  // ascending, each kind once
  std::mutex mutex_;
};

// One delivery pass: when kinds are pending, hands every listener one message
// with them in ascending order, then forgets them (also with no listener).
void PushResourceChanges(ResourceUpdateNotifier& notifier);

}  // namespace tolva

#endif  // TOLVA_ENGINE_NOTIFIER_RESOURCE_UPDATE_NOTIFIER_H_
