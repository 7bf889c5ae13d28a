#include "engine/gpu/device/background_pass.h"

#include <atomic>
#include <cstring>

#include "engine/gpu/device/device_clock.h"
#include "engine/gpu/device/device_image.h"
#include "engine/gpu/device/device_module.h"
#include "engine/gpu/ipc_page.h"

namespace tolva::device {
namespace {

// Fields of the IPC page's progress record and rebuild positions.
constexpr size_t kRebuildPositions = 2456;  // u64 sectors per kernel id
constexpr size_t kProgressDrives = 2712;    // u8 kernel id x 32
constexpr size_t kProgressCurrent = 2744;
constexpr size_t kProgressEnd = 2752;
constexpr size_t kProgressGroup = 2760;  // i16
constexpr size_t kEventsWaiting = 2762;
constexpr size_t kProgressDriveCount = 2764;

// Group states of the record.
constexpr uint16_t kStateOptimal = 2;
constexpr uint16_t kStatePartiallyDegraded = 4;
constexpr uint16_t kStateRecovery = 5;
constexpr uint16_t kStateInit = 7;
constexpr uint16_t kStateResync = 8;

constexpr uint8_t kPolicyAutoFix = 2;
constexpr uint64_t kEventFound = 1, kEventFixed = 2;
constexpr uint64_t kSectorsPerBlock = 8;

struct Pass {
  int32_t dg;  // -1: none
  uint8_t work;
  uint8_t repair;
  uint8_t speed;
  uint8_t reserved;
  uint64_t row;  // next row
  uint64_t rows;
};

Pass* ThePass() {
  return Var<Pass>("background_pass");
}

const uint8_t* Record(const uint8_t* page, int dg) {
  return page + ipc::kLiveRecords + dg * ipc::kRecordSize;
}

uint64_t RecordPosition(const uint8_t* page, int dg) {
  uint64_t v;
  std::memcpy(&v, Record(page, dg) + 24, 8);
  return v;
}

// The pass a group needs, with its first row; false when none.
bool Needs(const uint8_t* page, const GroupView& g, Pass* pass) {
  const uint8_t* r = Record(page, g.dg);
  uint64_t rows = g.geometry.row_count;
  pass->dg = g.dg;
  pass->rows = rows;
  pass->speed = r[8] ? r[8] : 4;
  pass->repair = r[5] == kPolicyAutoFix;
  uint64_t start = RecordPosition(page, g.dg);
  if (g.geometry.parity_count == 0 && g.geometry.mode != kModeRaid1 &&
      g.geometry.mode != kModeRaid10)
    return false;  // no redundancy to rebuild, make or check
  if (g.state == kStateRecovery) {
    start = ~0ull;
    for (int m = 0; m < g.geometry.member_count; ++m)
      if (g.members[m].state == kDriveRebuild && g.members[m].kernel_id >= 0) {
        uint64_t at = ipc::Load<uint64_t>(page, kRebuildPositions + 8 * g.members[m].kernel_id);
        if (at < start) start = at;
      }
    pass->work = static_cast<uint8_t>(RowWork::kRebuild);
  } else if (g.state == kStateInit || g.state == kStateResync) {
    // Zero-initialisation too makes the redundancy agree with what the
    // members hold rather than writing zeros: a write that lands ahead of
    // the pass is then never overwritten by it.
    pass->work = static_cast<uint8_t>(RowWork::kSync);
  } else if (r[5] != 0 && (g.state == kStateOptimal || g.state == kStatePartiallyDegraded)) {
    pass->work = static_cast<uint8_t>(RowWork::kCheck);
  } else {
    return false;
  }
  if (start == ~0ull) return false;
  pass->row = start / kSectorsPerBlock;
  return pass->row < rows;
}

void ReportProgress(uint8_t* page, const Pass& p) {
  ipc::Store<uint64_t>(page, kProgressCurrent, p.row * kSectorsPerBlock);
}

void Found(uint64_t place, bool repaired) {
  uint64_t entry = (repaired ? kEventFixed : kEventFound) << 56 | (place & ((1ull << 56) - 1));
  std::atomic_ref<uint32_t> count(*Var<uint32_t>("cc_event_nr"));
  uint32_t n = count.load(std::memory_order_relaxed);
  if (n < kMaxCcEvents) {
    *At<uint64_t>(sim::cuda::SymbolAddressByName("cc_event_list") + 8 * n) = entry;
    // The entry is in place before the count covers it.
    count.store(n + 1, std::memory_order_release);
  }
  auto* page = static_cast<uint8_t*>(
      sim::cuda::DeviceView(*Var<uint64_t>("ipc_page_address"), ipc::kPageSize));
  ipc::Store<uint8_t>(page, kEventsWaiting, 1);
}

}  // namespace

void StartBackgroundPass(uint8_t* page) {
  Pass* pass = ThePass();
  pass->dg = -1;
  for (int dg = 0; dg < ipc::kDriveGroups; ++dg) {
    GroupView g;
    Pass p{};
    if (!ReadGroup(page, dg, &g) || !Needs(page, g, &p)) continue;
    *pass = p;
    int drives = 0;
    if (p.work == static_cast<uint8_t>(RowWork::kRebuild))
      for (int m = 0; m < g.geometry.member_count; ++m)
        if (g.members[m].state == kDriveRebuild)
          ipc::Store<uint8_t>(page, kProgressDrives + drives++,
                              static_cast<uint8_t>(g.members[m].kernel_id));
    ipc::Store<int32_t>(page, kProgressDriveCount, drives);
    ipc::Store<uint64_t>(page, kProgressEnd, p.rows * kSectorsPerBlock);
    ReportProgress(page, p);
    ipc::Store<int16_t>(page, kProgressGroup, static_cast<int16_t>(dg));
    return;
  }
}

bool BackgroundStep(uint8_t* page, int qid, const Scratch& scratch) {
  Pass* pass = ThePass();
  if (pass->dg < 0 || pass->row >= pass->rows) return false;
  GroupView g;
  if (!ReadGroup(page, pass->dg, &g)) return false;
  uint64_t r1 = pass->row + kBatchRows < pass->rows ? pass->row + kBatchRows : pass->rows;
  if (!BackgroundRows(page, g, static_cast<RowWork>(pass->work), pass->row, r1, qid, scratch,
                      pass->repair != 0, Found)) {
    // A member failed: the host re-evaluates the group and relaunches.
    pass->dg = -1;
    return false;
  }
  pass->row = r1;
  ReportProgress(page, *pass);
  // The group's speed: 16 (high) pauses 1 ms between steps, 1 (low) 16 ms.
  DeviceSleep(16'000'000u / pass->speed);
  return pass->row < pass->rows;
}

}  // namespace tolva::device
