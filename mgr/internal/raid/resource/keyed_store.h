// The shape every store of a keyed kind shares: a MapStore of the kind's entities, filled
// from the snapshot's records of that kind, announcing busy marks through the notifier.
//
// Lock order: mu_, then the MapStore's lock, then a row's. The MapStore's lock is dropped
// before anything is announced; the notifier never blocks.
#ifndef TOLVA_MGR_INTERNAL_RAID_RESOURCE_KEYED_STORE_H_
#define TOLVA_MGR_INTERNAL_RAID_RESOURCE_KEYED_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/raid/resource/entity_equal.h"
#include "mgr/internal/raid/resource/map_store.h"

namespace tolvamgr::raid::resource {

// E: the entity; R: the snapshot's record of the kind, keyed by its UUID.
template <typename E, typename R>
class KeyedStore {
 public:
  using Ref = std::shared_ptr<E>;
  using ParseFunc = std::function<Ref(const R&)>;

  KeyedStore(notifier::Notifier& notifier, common::ResourceType type, ParseFunc parse)
      : notifier_(&notifier), type_(type), parse_(std::move(parse)) {}

  // Whether the store's content changed; announcing it is the caller's (the orchestrator's).
  // Of two records sharing a uuid, the later wins.
  bool Update(const std::vector<R>& records) {
    std::lock_guard<std::mutex> lock(mu_);
    std::unordered_map<uint64_t, Ref> newData;
    for (const R& record : records) newData[record.UUID] = parse_(record);
    return store_.CompareAndUpdate(std::move(newData), cmpFunc<E>);
  }

  common::Result<Ref> Find(uint64_t uuid) const { return store_.Find(uuid); }
  std::vector<Ref> List() const { return store_.List(); }
  std::unordered_map<uint64_t, Ref> Map() const { return store_.Map(); }

  // Announces resource_changed of the kind on success only.
  common::Error MarkBusy(uint64_t uuid) {
    common::Error err = store_.MarkBusy(uuid);
    if (err) return err;
    notifier_->NotifyResourceChanged(type_);
    return {};
  }
  // Announces resource_unmarked of the kind with the uuid on success only.
  common::Error UnmarkBusy(uint64_t uuid) {
    common::Error err = store_.UnmarkBusy(uuid);
    if (err) return err;
    notifier_->NotifyResourceUnmarked(type_, uuid);
    return {};
  }

  void Dispose() {
    std::lock_guard<std::mutex> lock(mu_);
    store_.Dispose();
  }

 protected:
  // The first copy whose Id is `id`; which one, should two share it, is unspecified.
  common::Result<Ref> findById(int32_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return store_.FindIf([id](const Ref& entity) { return entity->Id == id; });
  }

 private:
  MapStore<uint64_t, Ref> store_;
  notifier::Notifier* notifier_;
  const common::ResourceType type_;
  const ParseFunc parse_;
  mutable std::mutex mu_;
};

}  // namespace tolvamgr::raid::resource

#endif  // TOLVA_MGR_INTERNAL_RAID_RESOURCE_KEYED_STORE_H_
