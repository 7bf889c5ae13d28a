/*
 * Puts the use-case objects behind the interfaces that the task side works with. Each view shares
 * ownership of one use case and passes calls straight on, returning the use case's own result; it
 * adds no checks, locks or state. The one value changed on the way is the cache's unit size, which
 * goes from int to unsigned. The view classes are local to this file and are reached through the
 * ViewOf overloads, where the argument's type picks the view.
 */
#include "mgr/internal/task/usecase_views.h"

#include "mgr/internal/usecases/consistency_check_usecase.h"
#include "mgr/internal/usecases/controller_usecase.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::task {

namespace {

// The base class and the wrapped type have the same name in two namespaces: unqualified it is the
// task side's interface, with usecases:: it is the object behind it. Without the qualifier the
// view would wrap its own interface.
class PdView : public PhysicalDriveUsecase {
 public:
  // The pointer must not be null, since the calls go through it unchecked. The shared ownership
  // keeps the use case alive as long as the view.
  explicit PdView(std::shared_ptr<usecases::PhysicalDriveUsecase> uc) : uc_(std::move(uc)) {}
  // Takes no token, unlike the calls that change something, so a lookup cannot be cancelled
  // through the view.
  common::Result<entity::PhysicalDriveRef> GetDetail(uint64_t uuid) const override {
    return uc_->GetDetail(uuid);
  }
  // The timeout is only handed on; the view itself does not wait or measure time.
  common::Result<entity::PhysicalDriveRef> Create(const Token& ctx, const std::string& device,
                                                  bool doorbellForward, uint64_t restrictedSize,
                                                  std::chrono::nanoseconds timeout) override {
    return uc_->Create(ctx, device, doorbellForward, restrictedSize, timeout);
  }
  common::Error Delete(const Token& ctx, uint64_t uuid) override { return uc_->Delete(ctx, uuid); }
  common::Error Locate(const Token& ctx, uint64_t uuid, bool on) override {
    return uc_->Locate(ctx, uuid, on);
  }
  common::Error SetHotspareGlobal(const Token& ctx, uint64_t uuid) override {
    return uc_->SetHotspareGlobal(ctx, uuid);
  }
  common::Error CancelHotspareGlobal(const Token& ctx, uint64_t uuid) override {
    return uc_->CancelHotspareGlobal(ctx, uuid);
  }
  // The first id is the drive's and the list holds the groups. DgView::AddHotspares has it the
  // other way round.
  common::Error SetHotspare(const Token& ctx, uint64_t uuid, const Uuids& dgUuids) override {
    return uc_->SetHotspare(ctx, uuid, dgUuids);
  }
  common::Error Mark(const Token& ctx, uint64_t uuid, const std::string& marker) override {
    return uc_->Mark(ctx, uuid, marker);
  }
  common::Error Replace(const Token& ctx, uint64_t uuid, const std::string& device) override {
    return uc_->Replace(ctx, uuid, device);
  }

 private:
  std::shared_ptr<usecases::PhysicalDriveUsecase> uc_;
};

class DgView : public DriveGroupUsecase {
 public:
  explicit DgView(std::shared_ptr<usecases::DriveGroupUsecase> uc) : uc_(std::move(uc)) {}
  common::Result<entity::DriveGroupRef> GetDetail(uint64_t uuid) const override {
    return uc_->GetDetail(uuid);
  }
  // stripSize, cxUuid and journal convert into one another without an error, so a swapped order
  // would still compile; keep it the same on both sides.
  common::Result<entity::DriveGroupRef> Create(const Token& ctx, const Uuids& pdUuids,
                                               common::DriveGroupMode mode,
                                               common::DriveGroupInitType initType, int stripSize,
                                               uint64_t cxUuid, bool journal) override {
    return uc_->Create(ctx, pdUuids, mode, initType, stripSize, cxUuid, journal);
  }
  common::Error Delete(const Token& ctx, uint64_t uuid) override { return uc_->Delete(ctx, uuid); }
  common::Error Locate(const Token& ctx, uint64_t uuid, bool on) override {
    return uc_->Locate(ctx, uuid, on);
  }
  // The first id is the group's and the list holds the drives. Drive and group ids are both plain
  // uint64_t, so the compiler does not notice when they are mixed up.
  common::Error AddHotspares(const Token& ctx, uint64_t uuid, const Uuids& pdUuids) override {
    return uc_->AddHotspares(ctx, uuid, pdUuids);
  }
  common::Error RemoveHotspares(const Token& ctx, uint64_t uuid, const Uuids& pdUuids) override {
    return uc_->RemoveHotspares(ctx, uuid, pdUuids);
  }
  // The four speed setters from here on have the same signature, so a call forwarded to the wrong
  // one would compile and change another speed. Check the name on both sides when adding one.
  common::Error SetRebuildSpeed(const Token& ctx, uint64_t uuid,
                                common::DriveGroupSpeedMode speed) override {
    return uc_->SetRebuildSpeed(ctx, uuid, speed);
  }
  common::Error SetInitSpeed(const Token& ctx, uint64_t uuid,
                             common::DriveGroupSpeedMode speed) override {
    return uc_->SetInitSpeed(ctx, uuid, speed);
  }
  common::Error SetResyncSpeed(const Token& ctx, uint64_t uuid,
                               common::DriveGroupSpeedMode speed) override {
    return uc_->SetResyncSpeed(ctx, uuid, speed);
  }
  common::Error SetCcSpeed(const Token& ctx, uint64_t uuid,
                           common::DriveGroupSpeedMode speed) override {
    return uc_->SetCcSpeed(ctx, uuid, speed);
  }
  common::Error SetPreferCx(const Token& ctx, uint64_t uuid, uint64_t cxUuid) override {
    return uc_->SetPreferCx(ctx, uuid, cxUuid);
  }
  common::Error SetAutoFailover(const Token& ctx, uint64_t uuid, bool on) override {
    return uc_->SetAutoFailover(ctx, uuid, on);
  }
  common::Error SetSpdkBdev(const Token& ctx, uint64_t uuid, bool on) override {
    return uc_->SetSpdkBdev(ctx, uuid, on);
  }
  // Takes a mode, while the journal argument of Create is a plain on or off.
  common::Error SetJournal(const Token& ctx, uint64_t uuid,
                           common::DriveGroupJournalMode mode) override {
    return uc_->SetJournal(ctx, uuid, mode);
  }
  // Has no on/off argument, unlike SetAutoFailover and SetSpdkBdev, so this interface offers no
  // way to switch it back.
  common::Error SetRescueMode(const Token& ctx, uint64_t uuid) override {
    return uc_->SetRescueMode(ctx, uuid);
  }

 private:
  std::shared_ptr<usecases::DriveGroupUsecase> uc_;
};

class VdView : public VirtualDriveUsecase {
 public:
  explicit VdView(std::shared_ptr<usecases::VirtualDriveUsecase> uc) : uc_(std::move(uc)) {}
  common::Result<entity::VirtualDriveRef> GetDetail(uint64_t uuid) const override {
    return uc_->GetDetail(uuid);
  }
  common::Result<entity::VirtualDriveRef> Create(const Token& ctx, uint64_t dgUuid, uint64_t size,
                                                 const std::string& serial) override {
    return uc_->Create(ctx, dgUuid, size, serial);
  }
  // The force flag is handed on unread; the delete calls of drives and groups have none.
  common::Error Delete(const Token& ctx, uint64_t uuid, bool force) override {
    return uc_->Delete(ctx, uuid, force);
  }
  common::Error AddCache(const Token& ctx, uint64_t uuid, uint64_t targetUuid,
                         int indirectionUnitSize) override {
    // The cast makes the change of type explicit. Positive sizes keep their value, 4096 stays
    // 4096, but a negative one would wrap, -1 to 4294967295, so the caller must pass a size that
    // is not negative.
    return uc_->AddCache(ctx, uuid, targetUuid, static_cast<uint32_t>(indirectionUnitSize));
  }
  common::Error RemoveCache(const Token& ctx, uint64_t uuid, bool force) override {
    return uc_->RemoveCache(ctx, uuid, force);
  }

 private:
  std::shared_ptr<usecases::VirtualDriveUsecase> uc_;
};

// Offers tasks a lookup and nothing else, so a controller cannot be changed through this view.
class CxView : public ControllerUsecase {
 public:
  explicit CxView(std::shared_ptr<usecases::ControllerUsecase> uc) : uc_(std::move(uc)) {}
  common::Result<entity::ControllerRef> GetDetail(uint64_t uuid) const override {
    return uc_->GetDetail(uuid);
  }

 private:
  std::shared_ptr<usecases::ControllerUsecase> uc_;
};

// Differs from the other views in having no lookup and no id of a single object: a manual start
// names a list of groups, and the stop applies to whatever is current.
class CcView : public ConsistencyCheckUsecase {
 public:
  explicit CcView(std::shared_ptr<usecases::ConsistencyCheckUsecase> uc) : uc_(std::move(uc)) {}
  common::Error StartManualTask(const Token& ctx, const Uuids& dgUuids,
                                common::ConsistencyCheckPolicy policy) override {
    return uc_->StartManualTask(ctx, dgUuids, policy);
  }
  common::Error StopCurrentTask(const Token& ctx) override { return uc_->StopCurrentTask(ctx); }
  // baseEpoch goes through unread for each mode, so whether it matters for the chosen mode is
  // decided by the use case.
  common::Error SetSchedule(const Token& ctx, common::ConsistencyCheckScheduleMode mode,
                            uint64_t baseEpoch) override {
    return uc_->SetSchedule(ctx, mode, baseEpoch);
  }
  common::Error SetPolicy(const Token& ctx, common::ConsistencyCheckPolicy policy) override {
    return uc_->SetPolicy(ctx, policy);
  }
  common::Error SetExcludedDgs(const Token& ctx, const Uuids& dgUuids) override {
    return uc_->SetExcludedDgs(ctx, dgUuids);
  }

 private:
  std::shared_ptr<usecases::ConsistencyCheckUsecase> uc_;
};

}  // namespace

// The pointer is taken by value and moved into the view, so a caller that moves it in hands over
// its share without a further count. Each call makes a new view, and several views of one use case
// work on the same object. A bare nullptr would fit all the overloads and so does not compile.
std::shared_ptr<PhysicalDriveUsecase> ViewOf(std::shared_ptr<usecases::PhysicalDriveUsecase> uc) {
  return std::make_shared<PdView>(std::move(uc));
}
std::shared_ptr<DriveGroupUsecase> ViewOf(std::shared_ptr<usecases::DriveGroupUsecase> uc) {
  return std::make_shared<DgView>(std::move(uc));
}
std::shared_ptr<VirtualDriveUsecase> ViewOf(std::shared_ptr<usecases::VirtualDriveUsecase> uc) {
  return std::make_shared<VdView>(std::move(uc));
}
std::shared_ptr<ControllerUsecase> ViewOf(std::shared_ptr<usecases::ControllerUsecase> uc) {
  return std::make_shared<CxView>(std::move(uc));
}
// The same scheme for the consistency check; a new kind of use case needs its own view class and
// an overload like this one.
std::shared_ptr<ConsistencyCheckUsecase> ViewOf(
    std::shared_ptr<usecases::ConsistencyCheckUsecase> uc) {
  return std::make_shared<CcView>(std::move(uc));
}

}  // namespace tolvamgr::task
