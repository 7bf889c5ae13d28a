/*
 * Runs one drive group from creation to teardown. create() settles the flags and sync position,
 * prepares the members and publishes a first staging record; start() and resume() then hand the
 * kernel module the state evaluated last. evaluate_state() derives state_ from the member
 * conditions and flags_, and may rewrite flags_ too, so update_ipc_dg() calls it before it fills a
 * record. Flag, speed and member changes made elsewhere here reach the GPU page only at a later
 * update_ipc_dg(). Virtual drives are booked against free_block_num_ and used_block_num_, which
 * move by equal and opposite amounts.
 */
#include "engine/raid/drive_group.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "engine/gpu/device_tables.h"
#include "engine/gpu/dma_space.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/task_group.h"
#include "engine/raid/drive_group_geometry.h"
#include "engine/raid/drive_group_records.h"
#include "engine/raid/drive_group_state.h"
#include "engine/raid/enum_text.h"

namespace tolva {
namespace {

constexpr uint32_t kInit = tvapi::DGF_INIT;
constexpr uint32_t kResync = tvapi::DGF_RESYNC;
constexpr uint32_t kZeroInit = tvapi::DGF_ZERO_INIT;
constexpr uint32_t kDirty = tvapi::DGF_DIRTY;
constexpr uint32_t kReadonly = tvapi::DGF_READONLY;

bool AnyBackend(const std::vector<TolvaDriveGroup::Drive>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const auto& d) { return d->backend_flag(); });
}

// A new group's members are deallocated in parallel: when every member is
// online and deallocates, the group needs no initialisation pass.
bool DeallocateAll(const std::vector<TolvaDriveGroup::Drive>& members) {
  TaskGroup tasks;
  for (const auto& drive : members) {
    // The lambda copies the shared pointer, so the drive outlives the loop variable. A member that
    // is not online yields -2, which makes the whole call return false; members that are online
    // may have been deallocated by then.
    tasks.Run([drive] { return drive->state() == tvapi::PDS_ONLINE ? drive->dealloc() : -2; });
  }
  return tasks.WaitAll() == 0;
}

void ResetNonPciMembers(const std::vector<TolvaDriveGroup::Drive>& members) {
  TaskGroup tasks;
  for (const auto& drive : members) {
    if (drive->pd_type() == tvapi::PDT_NVME_PCI) continue;
    tasks.Run([drive] { return drive->reset(); });
  }
  tasks.WaitAll();  // the results are not looked at
}

}  // namespace

std::shared_ptr<TolvaDriveGroup> TolvaDriveGroup::create(const DriveGroupContext& context,
                                                         int32_t dg_id, int32_t mode,
                                                         uint64_t block_num,
                                                         std::vector<Drive> members, uint32_t flags,
                                                         uint64_t uuid, uint64_t sync_pos,
                                                         int32_t init_type, int32_t rebuild_speed) {
  spdlog::info("DG{}: Create DG{} start", dg_id, dg_id);
  const bool drives_present =
      std::all_of(members.begin(), members.end(), [](const Drive& d) { return d != nullptr; });
  // Everything below dereferences the members, so null entries and layouts that do not fit are
  // refused before a drive or flag is touched.
  if (dg_id < 0 || dg_id >= kMaxDriveGroups || members.size() > kMaxGroupMembers ||
      !drives_present || !drive_group_layout_valid(mode, members.size())) {
    spdlog::error("DG{}: Cannot create a {} group of {} members", dg_id, dg_mode_to_string(mode),
                  members.size());
    return nullptr;
  }

  // Three cases follow. An inconsistent group is left as it is, a group still marked dirty starts
  // over from 0, and any other group is marked dirty now. That mark stays until clear_dirty(),
  // which is how a later create() recognises an unclean stop.
  uint64_t position = sync_pos;
  if (flags & tvapi::DGF_INCONSISTENT) {
    // An inconsistent group keeps its flags and position.
  } else if (flags & kDirty) {
    // Not closed cleanly: the whole group is resynchronised.
    position = 0;
    // RAID0 has no redundancy to resynchronise, and a group still flagged for initialisation goes
    // through that pass instead.
    if (!(flags & kInit) && mode != tvapi::DGM_RAID0) flags |= kResync;
  } else {
    flags |= kDirty;
  }

  const bool backend = AnyBackend(members);
  // DeallocateAll() stands last so that short-circuiting keeps it from running unless the group
  // awaits a default initialisation from position 0 and has no backend member. When it fails,
  // kInit stays set and the initialisation pass remains due.
  if ((flags & kInit) && position == 0 && init_type == tvapi::DGIT_DEFAULT && !backend &&
      DeallocateAll(members)) {
    position = kNoSyncPosition;
    flags &= ~(kInit | kZeroInit);
  }
  // Foreground initialisation always zeroes; the default type does so only with a backend member.
  // A default group without one whose deallocation failed therefore keeps kInit without gaining
  // kZeroInit here.
  if ((flags & kInit) &&
      (init_type == tvapi::DGIT_FOREGROUND || (init_type == tvapi::DGIT_DEFAULT && backend))) {
    flags |= kZeroInit;
  }
  ResetNonPciMembers(members);
  spdlog::info("DG{}: Create DG{} end", dg_id, dg_id);

  // The constructor is private, so std::make_shared cannot reach it. The members are moved only
  // here, after their last use above.
  std::shared_ptr<TolvaDriveGroup> group(new TolvaDriveGroup(
      context, dg_id, mode, block_num, std::move(members), flags, uuid, position, rebuild_speed));
  // Needs the finished object: it evaluates the first state, which start() later passes to the
  // kernel.
  group->update_ipc_dg();
  return group;
}

TolvaDriveGroup::TolvaDriveGroup(const DriveGroupContext& context, int32_t dg_id, int32_t mode,
                                 uint64_t block_num, std::vector<Drive> members, uint32_t flags,
                                 uint64_t uuid, uint64_t sync_pos, int32_t rebuild_speed)
    : dg_id_(dg_id),
      mode_(mode),
      parity_count_(parity_count_of(mode)),
      block_num_(block_num),
      free_block_num_(block_num),
      members_(std::move(members)),
      context_(context),
      flags_(flags),
      rebuild_speed_(rebuild_speed),
      sync_pos_(sync_pos),
      uuid_(uuid) {
  // Reads members_, since the parameter has already been moved from.
  kmem_member_present_ =
      std::any_of(members_.begin(), members_.end(), [](const Drive& d) { return d->kmem(); });
  // Books one block per data drive, capped by the group's size. A RAID5 group of 4 books 3 blocks,
  // so its first virtual drive must start at offset 3. create() has rejected the modes for which
  // data_pd_count() gives -1, so the cast never sees it.
  if (flags_ & tvapi::DGF_SKIP_HEAD_STRIPE) {
    // The first stripe row is never given to a virtual drive.
    uint64_t head = std::min<uint64_t>(static_cast<uint64_t>(data_pd_count()), free_block_num_);
    used_block_num_ += head;
    free_block_num_ -= head;
  }
}

// One word per member, in the order of members_, for the kernel's create and resume records.
std::vector<uint32_t> TolvaDriveGroup::member_words() const {
  std::vector<uint32_t> words;
  for (const Drive& d : members_) {
    words.push_back(member_word(static_cast<uint32_t>(d->kernel_id()), d->state()));
  }
  return words;
}

void TolvaDriveGroup::record_event(uint64_t code, std::map<std::string, std::string> keys) {
  // Without a reporter the event is dropped.
  if (context_.reporter) context_.reporter->record_event(code, keys);
}

int TolvaDriveGroup::start() {
  spdlog::info("DG{}: Start DG{} start", dg_id_, dg_id_);
  auto record =
      build_dg_create_record(dg_id_, block_num_, parity_count_, mode_, state_, member_words());
  int rc = ioctl_dg_create(context_.kernel_channel, record.data());
  // Any nonzero result fails here and in stop(), while reset_dg() and resume() fail only on
  // negative ones and turn a positive result into 0.
  if (rc != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id_, rc);
    return rc;
  }
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id_, dg_id_,
               dg_mode_to_string(mode_), block_num_ * 4096);
  return 0;
}

int TolvaDriveGroup::stop() {
  spdlog::info("DG{}: Stop DG{} start", dg_id_, dg_id_);
  int rc = ioctl_dg_destroy(context_.kernel_channel, static_cast<uint32_t>(dg_id_));
  if (rc != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", dg_id_);
    return rc;
  }
  spdlog::info("DG{}: Stop DG{} end", dg_id_, dg_id_);
  return 0;
}

int TolvaDriveGroup::reset_dg() {
  spdlog::info("DG{}: Reset DG{} start", dg_id_, dg_id_);
  int rc = ioctl_dg_reset(context_.kernel_channel, static_cast<uint32_t>(dg_id_));
  if (rc < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", dg_id_);
    return rc;
  }
  spdlog::info("DG{}: Reset DG{} end", dg_id_, dg_id_);
  return 0;
}

int TolvaDriveGroup::resume() {
  spdlog::debug("DG{}: Resume start", dg_id_);
  // Sends state_ as last evaluated, without evaluating it again; a member or flag change needs
  // update_ipc_dg() first if the kernel is to see the new state.
  auto record = build_dg_resume_record(dg_id_, state_, flags_ & kReadonly, member_words());
  int rc = ioctl_dg_resume(context_.kernel_channel, record.data());
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume : {}", dg_id_, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume end", dg_id_);
  return 0;
}

void TolvaDriveGroup::delete_dg() {
  spdlog::info("DG{}: Delete DG{} start", dg_id_, dg_id_);
  // Virtual drives are constructed with a pointer to this group, so they have to be deleted first.
  // The refusal is only logged; the caller gets no result.
  if (!virtual_drives_.empty()) {
    spdlog::error("DG{}: Deleting DG which contains VD", dg_id_);
    return;
  }
  for (const Drive& d : members_) d->leave_dg();
  members_.clear();
  // Only the member count in the staging record is cleared; its other bytes stay as they were.
  if (context_.ipc_page) {
    ipc::Store<uint8_t>(context_.ipc_page, staging_record_offset(dg_id_) + ipc::kRecordMemberCount,
                        0);
  }
  if (context_.checks) context_.checks->clear_cc_error(dg_id_);
  spdlog::info("DG{}: Delete DG{} end", dg_id_, dg_id_);
}

// Checks the names, offset, id and free space in turn, and changes nothing until all of them pass.
// Returns null on refusal, otherwise a pointer that stays valid until the drive is erased, because
// map nodes do not move.
TolvaVirtualDrive* TolvaDriveGroup::create_vd(const tvapi::VirtualDriveConfig& config) {
  const int32_t vd_id = config.vd_id();
  const uint64_t length = config.block_num();
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id_, vd_id, vd_id,
               length, length * 4096);
  auto sized = [](const std::string& text, size_t most) {
    return !text.empty() && text.size() <= most;
  };
  // Each name must be non-empty and within its limit, counted in bytes.
  if (!sized(config.nqn(), 222) || !sized(config.model(), 40) || !sized(config.serial(), 20) ||
      !sized(config.fw_rev(), 8)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // used_block_num_ doubles as the next offset: with 1000 blocks booked, the configuration must
  // say 1000.
  if (config.block_offset() != used_block_num_) {
    spdlog::error("DG{}: VD{} block offset {} != {}", dg_id_, vd_id, config.block_offset(),
                  used_block_num_);
    return nullptr;
  }
  // Nothing is booked for an id in use or a length beyond the free space.
  if (virtual_drives_.count(vd_id)) {
    spdlog::error("DG{}: VD{} exists already", dg_id_, vd_id);
    return nullptr;
  }
  // Also keeps the unsigned subtraction below from wrapping. A length equal to the free space is
  // accepted and leaves 0.
  if (length > free_block_num_) {
    spdlog::error("DG{}: VD{} of {} blocks exceeds the free {} blocks", dg_id_, vd_id, length,
                  free_block_num_);
    return nullptr;
  }
  auto [it, inserted] = virtual_drives_.try_emplace(vd_id, this, config, context_);
  spdlog::info("VD{}: offb {} lenb {}", vd_id, config.block_offset(), length);
  free_block_num_ -= length;
  used_block_num_ += length;
  last_vd_id_ = std::max(last_vd_id_, vd_id);
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id_, vd_id, dg_id_,
               free_block_num_, free_block_num_ * 4096);
  return &it->second;
}

int TolvaDriveGroup::delete_vd(int32_t vd_id) {
  spdlog::info("DG{}: Delete VD{} start", dg_id_, vd_id);
  auto it = virtual_drives_.find(vd_id);
  if (it == virtual_drives_.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id_, vd_id);
    return -1;
  }
  // The size is read before erase(), which destroys the drive and ends pointers handed out by
  // create_vd() and find_vd().
  free_block_num_ += it->second.block_num();
  used_block_num_ -= it->second.block_num();
  last_vd_id_ -= 1;
  virtual_drives_.erase(it);
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id_, vd_id, free_block_num_ * 4096);
  return 0;
}

TolvaVirtualDrive* TolvaDriveGroup::find_vd(int32_t vd_id) {
  auto it = virtual_drives_.find(vd_id);
  return it == virtual_drives_.end() ? nullptr : &it->second;
}

int TolvaDriveGroup::check_vd(int32_t vd_id) {
  TolvaVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", dg_id_, vd_id);
    return -1;
  }
  return vd->check();
}

int TolvaDriveGroup::stop_vd(int32_t vd_id) {
  TolvaVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", dg_id_, vd_id);
    return -1;
  }
  return vd->stop();
}

// Walks from the highest id down and relies on higher ids lying at higher offsets. With VD0 at
// blocks 0 to 99 and VD1 at 100 to 299, offset 50 passes over VD1 and finds VD0, while offset 300
// lies past VD1's end and gives null at once.
TolvaVirtualDrive* TolvaDriveGroup::find_vd_by_offset(uint64_t offset) {
  for (auto it = virtual_drives_.rbegin(); it != virtual_drives_.rend(); ++it) {
    TolvaVirtualDrive& vd = it->second;
    if (offset >= vd.block_offset() + vd.block_num()) return nullptr;
    if (offset >= vd.block_offset()) return &vd;
  }
  return nullptr;
}

TolvaDriveGroup::Drive TolvaDriveGroup::find_pd(int32_t kernel_id) const {
  for (const Drive& d : members_) {
    if (d->kernel_id() == kernel_id) return d;
  }
  return nullptr;
}

// An index beyond the end appends. The position matters because make_vd_identity() and the
// kernel's member words follow member order.
void TolvaDriveGroup::insert_pd(const Drive& drive, size_t index) {
  drive->join_dg(dg_id_, true);
  drive->reset();
  members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(std::min(index, members_.size())),
                  drive);
}

// Matches by guid, not by pointer. Returns the slot that was vacated, which insert_pd() can take
// to put another drive in the same place, or -2 when the drive is no member.
int TolvaDriveGroup::remove_pd(const Drive& drive) {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->guid() != drive->guid()) continue;
    members_[i]->leave_dg();
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    return static_cast<int>(i);
  }
  return -2;
}

// Keeps the slot, so the order of the other members does not change. The new drive joins before
// the old one leaves; -2 means that no member has the old guid and neither drive was touched.
int TolvaDriveGroup::replace_pd(const Drive& old_drive, const Drive& new_drive) {
  for (Drive& member : members_) {
    if (member->guid() != old_drive->guid()) continue;
    new_drive->join_dg(dg_id_, true);
    old_drive->leave_dg();
    member = new_drive;
    return 0;
  }
  return -2;
}

void TolvaDriveGroup::rebuild_done() {
  // A held position survives the end of the pass. evaluate_state() drops the hold every time it
  // runs, so it counts only if set since the last evaluation.
  if (!position_hold_) sync_pos_ = kNoSyncPosition;
  flags_ &= ~(kInit | kResync | kZeroInit);
  for (const Drive& d : members_) {
    if (d->state() == tvapi::PDS_REBUILD) d->finish_rebuild();
  }
  if (context_.checks) context_.checks->clear_cc_error(dg_id_);
}

int TolvaDriveGroup::flush_vwc() {
  TaskGroup tasks;
  for (const Drive& d : members_) {
    bool enabled = false;
    // Skips drives that are inactive, have the write cache off or cannot report it; none of these
    // counts as a failure.
    if (!is_pd_active(d->state()) || d->get_vwc(&enabled) != 0 || !enabled) continue;
    spdlog::info("DG{}: flush vwc-on PD{}", dg_id_, d->pd_id());
    tasks.Run([d] { return d->flush(); });
  }
  // Every flush runs to its end; any failure fails the group's flush.
  return tasks.WaitAll() == 0 ? 0 : -1;
}

// Depends on the guids in member order, so replacing a member changes the result for the same id
// and size.
std::string TolvaDriveGroup::make_vd_identity(int32_t vd_id, uint64_t blocks) const {
  std::vector<std::string> guids;
  for (const Drive& d : members_) guids.push_back(d->guid());
  return tolva::make_vd_identity(mode_, guids, vd_id, blocks);
}

// Takes bytes but returns 4096-byte blocks. An invalid layout gives 0 blocks and a rounded size of
// 0, which is why 0 is kept out of the log.
uint64_t TolvaDriveGroup::align_vd_size(uint64_t bytes) const {
  uint64_t rounded = 0;
  uint64_t blocks = align_vd_blocks(mode_, members_.size(), bytes, &rounded);
  if (rounded != bytes && rounded != 0) {
    spdlog::info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  }
  return blocks;
}

uint64_t TolvaDriveGroup::required_pd_sectors() const {
  if (!drive_group_layout_valid(mode_, members_.size())) {
    spdlog::error("Unknown DG{} mode: {}", dg_id_, mode_);
    return 0;
  }
  return tolva::required_pd_sectors(mode_, members_.size(), block_num_);
}

uint64_t TolvaDriveGroup::member_sectors() const {
  if (!drive_group_layout_valid(mode_, members_.size())) {
    spdlog::error("Unknown DG{} mode: {}", dg_id_, mode_);
    return 0;
  }
  return tolva::member_sectors(mode_, members_.size(), block_num_, flags_ & kZeroInit);
}

int64_t TolvaDriveGroup::data_pd_count() const {
  return tolva::data_pd_count(mode_, members_.size());
}

void TolvaDriveGroup::setup_vqueues(const DMASpace& dma, std::set<uint32_t>* changed) {
  BufferEntry doorbell = dma.get_vctrl_doorbell(dg_id_);
  // The doorbell page is cleared before any queue pair is set up to use it.
  if (doorbell.host) std::memset(reinterpret_cast<void*>(doorbell.host), 0, 4096);
  uint8_t* table = nvme_qps_mirror();
  // Queue pair numbers start at 1. A pair without a record index is skipped and not reported in
  // `changed`.
  for (int q = 1; q <= kVirtualQueuePairs; ++q) {
    int index = virtual_qp_index(dg_id_, q);
    if (index < 0) continue;
    init_qp(table + static_cast<size_t>(index) * kQueuePairRecordSize, static_cast<uint16_t>(q), 4,
            doorbell, dma.get_vq_sq(dg_id_, q), dma.get_vq_cq(dg_id_, q), false);
    changed->insert(static_cast<uint32_t>(index));
  }
}

void TolvaDriveGroup::update_ipc_dg() {
  StagingRecord record;
  record.mode = mode_;
  record.block_num = block_num_;
  // Must come before flags_ is read below, since the evaluation may change the flags.
  const int32_t s = evaluate_state();
  // For a group that is not online the record carries just the mode, size and online flag; the
  // other fields keep their defaults and the member list stays empty.
  record.online = is_dg_state_online(s);
  if (record.online) {
    record.state = s;
    record.position = sync_pos_;
    record.readonly = flags_ & kReadonly;
    record.zero_init = flags_ & kZeroInit;
    uint8_t policy = 0;
    uint64_t position = 0;
    // A running check replaces the sync position with its own, but only while the group is optimal
    // or partially degraded; in other online states sync_pos_ stands.
    if (context_.checks && context_.checks->running_check(dg_id_, &policy, &position) &&
        (s == tvapi::DGS_OPTIMAL || s == tvapi::DGS_PARTIALLY_DEGRADED)) {
      record.check_policy = policy;
      record.position = position;
    }
    // Zero initialisation runs at a fixed 16 whatever speed is configured.
    record.speed = static_cast<uint8_t>((flags_ & kZeroInit) ? 16 : rebuild_speed_);
    for (const Drive& d : members_) {
      StagingMember m;
      m.kernel_id = static_cast<uint8_t>(d->kernel_id());
      m.state = static_cast<uint8_t>(d->state());
      // The top two bits carry the backend and kmem flags beside the type: type 1 with both set
      // becomes 0xC1.
      m.type = static_cast<uint8_t>(d->pd_type() | (d->backend_flag() ? 0x80 : 0) |
                                    (d->kmem() ? 0x40 : 0));
      m.lba_shift = static_cast<uint8_t>(d->lba_shift());
      m.qlen = static_cast<uint8_t>(d->qlen());
      m.nsid = d->get_nsid();
      record.members.push_back(m);
    }
  }
  if (context_.ipc_page) write_staging_record(context_.ipc_page, dg_id_, record);
  if (!record.online) return;
  // Comes after the write, so the record holds the member states as they were read before this
  // call.
  for (const Drive& d : members_) d->mark_stale_unless_active();
}

int32_t TolvaDriveGroup::evaluate_state() {
  position_hold_ = false;
  std::vector<MemberCondition> conditions;
  for (const Drive& d : members_) {
    conditions.push_back({d->state(), (d->flags() & tvapi::PDF_DEGRADED) != 0});
  }
  StateVerdict v = evaluate_drive_group_state(mode_, parity_count_, flags_, conditions);
  // An undecided verdict leaves both state_ and flags_ unchanged, and the previous state is
  // returned.
  if (!v.decided) {
    if (v.reason == StateVerdict::Undecided::kUnknownMode) {
      spdlog::error("Unknown DG{} mode: {}", dg_id_, mode_);
    } else {
      spdlog::error("Unexpected DG{} state: {}", dg_id_, v.state);
    }
    return state_;
  }
  // Taken over even when the state stays the same.
  flags_ = v.flags;
  if (v.state != state_) {
    // Recorded before state_ is overwritten, because the event names the old state. An unchanged
    // state records nothing.
    record_event(dg_state_event_code(v.state),
                 {{"dg_id", std::to_string(dg_id_)}, {"st_old", dg_state_to_string(state_)}});
    state_ = v.state;
  }
  return state_;
}

// Evaluates a what-if on copied conditions and discards the resulting flags, so the group itself
// does not change. In a healthy RAID5 group no single drive is needed; once one member is offline,
// each remaining one is.
bool TolvaDriveGroup::needs(const TolvaPhysicalDrive& drive) const {
  constexpr uint32_t kNotServing = 3;  // offline or failed
  if (dg_state_class(state_) == kNotServing) return false;
  std::vector<MemberCondition> conditions;
  for (const Drive& d : members_) {
    // Compares addresses, so `drive` must be the member object itself; another object with the
    // same guid would not be treated as offline.
    const int32_t state = d.get() == &drive ? tvapi::PDS_OFFLINE : d->state();
    conditions.push_back({state, (d->flags() & tvapi::PDF_DEGRADED) != 0});
  }
  StateVerdict v = evaluate_drive_group_state(mode_, parity_count_, flags_, conditions);
  return v.decided && dg_state_class(v.state) == kNotServing;
}

void TolvaDriveGroup::set_readonly(bool on) {
  for (auto& [vd_id, vd] : virtual_drives_) {
    // A missing OS interface or a failed call is only warned about; the group's flag and the event
    // follow regardless.
    if (!context_.os || context_.os->set_disk_readonly(vd.get_disk_path(), on) != 0) {
      spdlog::warn("Failed to set readonly {} of DG{}/VD{}", on ? 1 : 0, dg_id_, vd_id);
    }
  }
  // The GPU record picks the flag up at the next update_ipc_dg(), the kernel at the next resume().
  if (on) {
    flags_ |= kReadonly;
  } else {
    flags_ &= ~kReadonly;
  }
  record_event(on ? 20035 : 20036, {{"dg_id", std::to_string(dg_id_)}});
}

bool TolvaDriveGroup::set_rebuild_speed(int32_t speed) {
  if (speed == rebuild_speed_) return false;
  rebuild_speed_ = speed;
  // In these states a pass is already running at the old speed. Otherwise only a nonzero check
  // byte in the group's live record asks for a relaunch, and without an IPC page the answer is
  // false.
  if (state_ == tvapi::DGS_RECOVERY || state_ == tvapi::DGS_INIT || state_ == tvapi::DGS_RESYNC) {
    return true;
  }
  return context_.ipc_page &&
         ipc::Load<uint8_t>(context_.ipc_page, ipc::kLiveRecords + dg_id_ * ipc::kRecordSize +
                                                   ipc::kRecordCheckByte) != 0;
}

}  // namespace tolva
