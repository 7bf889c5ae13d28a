// The process-wide publish/subscribe hub. Parts that change state announce it here; parts that
// react subscribe. Delivery never blocks the announcer: a listener whose queue is full misses
// the notification.
#ifndef TOLVA_MGR_INTERNAL_NOTIFIER_NOTIFIER_H_
#define TOLVA_MGR_INTERNAL_NOTIFIER_NOTIFIER_H_

#include <any>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/extension/chan/chan.h"

namespace tolvamgr::notifier {

// One notification; all listeners it reaches share it and only read it. Data is a
// ResourceType (resource_changed), an EventData (event) or a ResourceUnmarkedData
// (resource_unmarked).
struct NotifyContent {
  common::NotifyType Type = common::NT_ALL;
  std::any Data;
};

using ContentRef = std::shared_ptr<const NotifyContent>;
using ContentChan = chan::Chan<ContentRef>;

// Anything that takes deliveries: it presents its queue only while it can take them.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::shared_ptr<ContentChan> ReceiveChan() = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Adds the listener to each topic (once per topic, however often it is added). A missing
  // listener changes nothing; listeners are never removed.
  virtual void Listen(std::shared_ptr<Listener> listener,
                      std::initializer_list<common::NotifyType> topics) = 0;
  // To the listeners of the content's type, then to those of `all` unless the type is `all`.
  virtual void Notify(ContentRef content) = 0;
  virtual void NotifyNewEvent(const std::string& name,
                              const std::map<std::string, std::string>& params,
                              common::EventSeverity severity) = 0;
  virtual void NotifyResourceChanged(common::ResourceType type) = 0;
  // `uuid` is text (used as it stands) or a uint64_t (decimal, 0 as the empty text); any
  // other kind is a programming error: the panic "unexpected type".
  virtual void NotifyResourceUnmarked(common::ResourceType type, const std::any& uuid) = 0;
};

// The one process-wide notifier, made on the first call.
Notifier& Global();

// A notifier of its own, for parts and tests that are handed one.
std::unique_ptr<Notifier> NewNotifier();

}  // namespace tolvamgr::notifier

#endif  // TOLVA_MGR_INTERNAL_NOTIFIER_NOTIFIER_H_
