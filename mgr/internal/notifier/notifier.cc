/*
 * Keeps a set of listeners per topic and hands each announcement to their queues as one shared,
 * read-only content. The typed announcers wrap their payload and go through Notify, which delivers
 * to the content's own topic first and then to NT_ALL. The mutex guards only the topic map; queues
 * are filled after it is released.
 */
#include "mgr/internal/notifier/notifier.h"

#include <vector>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/panic.h"

namespace tolvamgr::notifier {

namespace {

class notifier : public Notifier {
 public:
  void Listen(std::shared_ptr<Listener> listener,
              std::initializer_list<common::NotifyType> topics) override {
    if (!listener) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The set holds shared ownership, so a subscribed listener lives at least as long as this
    // notifier.
    for (common::NotifyType topic : topics) topics_[topic].insert(listener);
  }

  void Notify(ContentRef content) override {
    if (!content) return;
    Deliver(content->Type, content);
    // A listener on both topics gets the content twice. Without the check, content of type NT_ALL
    // would reach the same listeners twice.
    if (content->Type != common::NT_ALL) Deliver(common::NT_ALL, content);
  }

  void NotifyNewEvent(const std::string& name, const std::map<std::string, std::string>& params,
                      common::EventSeverity severity) override {
    common::EventData data{name, params, std::string(common::String(severity))};
    log::Debugf("[Notifier] notify with new event: %+v", data);
    Notify(std::make_shared<const NotifyContent>(NotifyContent{common::NT_NEW_EVENT, data}));
  }

  void NotifyResourceChanged(common::ResourceType type) override {
    log::Debugf("[Notifier] notify with resource changed: %s", type);
    Notify(std::make_shared<const NotifyContent>(NotifyContent{common::NT_RESOURCE_CHANGED, type}));
  }

  void NotifyResourceUnmarked(common::ResourceType type, const std::any& uuid) override {
    log::Debugf("[Notifier] notify with resource unmarked: %s", type);
    std::string text;
    // any_cast matches the exact stored type, so a plain int 42 ends in the panic while
    // uint64_t{42} becomes "42".
    if (const auto* s = std::any_cast<std::string>(&uuid)) {
      text = *s;
    } else if (const auto* c = std::any_cast<const char*>(&uuid)) {
      text = *c;
    } else if (const auto* n = std::any_cast<uint64_t>(&uuid)) {
      text = common::FormatUint64(*n);
    } else {
      log::RaisePanic("unexpected type");
    }
    common::ResourceUnmarkedData data{type, text};
    Notify(
        std::make_shared<const NotifyContent>(NotifyContent{common::NT_RESOURCE_UNMARKED, data}));
  }

 private:
  void Deliver(common::NotifyType topic, const ContentRef& content) {
    // The copy keeps the listeners alive and lets ReceiveChan call back into this notifier, which
    // would otherwise deadlock on the non-recursive mutex.
    std::vector<std::shared_ptr<Listener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = topics_.find(topic);
      if (it == topics_.end()) return;
      listeners.assign(it->second.begin(), it->second.end());
    }
    // Outside the mutex, and never waiting: a full queue misses this content.
    for (const std::shared_ptr<Listener>& listener : listeners) {
      std::shared_ptr<ContentChan> queue = listener->ReceiveChan();
      // A null queue skips this delivery only; the listener stays subscribed.
      if (queue) queue->TryPut(content);
    }
  }

  std::mutex mutex_;
  std::map<common::NotifyType, std::set<std::shared_ptr<Listener>>> topics_;
};

}  // namespace

Notifier& Global() {
  static notifier global;  // made once, even when several tasks call at the same moment
  return global;
}

std::unique_ptr<Notifier> NewNotifier() {
  return std::make_unique<notifier>();
}

}  // namespace tolvamgr::notifier
