/*
 * Derives a group's state in two stages. A walk over the members, chosen by mode, yields a
 * provisional state and says whether a mirror resync could run. The evaluation then adjusts that
 * state for the rescue, init and resync flags and may clear flags or mark the group inconsistent.
 * The functions keep no state between calls, and the caller applies the returned verdict. Offline
 * means members are missing; failed means stale contents or an inconsistent group, or a rescue
 * that cannot proceed.
 */
#include "engine/raid/drive_group_state.h"

#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

constexpr uint32_t kInconsistent = tvapi::DGF_INCONSISTENT;
constexpr uint32_t kInit = tvapi::DGF_INIT;
constexpr uint32_t kResync = tvapi::DGF_RESYNC;
constexpr uint32_t kRescue = tvapi::DGF_RESCUE;
constexpr uint32_t kZeroInit = tvapi::DGF_ZERO_INIT;

bool Online(const MemberCondition& m) {
  return m.state == tvapi::PDS_ONLINE;
}
bool Rebuilding(const MemberCondition& m) {
  return m.state == tvapi::PDS_REBUILD;
}

// Result of a member walk: the state, whether a resynchronisation could run
// (enough intact copies) and whether the walk skipped the end rule.
struct Walk {
  // Starting at optimal means a walk records departures from it; a group whose members are all
  // online keeps this value.
  int32_t state = tvapi::DGS_OPTIMAL;
  bool resync_possible = false;
};

Walk WalkRaid0(uint32_t flags, const std::vector<MemberCondition>& members) {
  Walk w;
  for (const MemberCondition& m : members) {
    if (Online(m)) continue;
    if (flags & kRescue) {
      // In rescue a rebuilding member is acceptable, and any other member that is not online takes
      // the group offline.
      if (!Rebuilding(m)) w.state = tvapi::DGS_OFFLINE;
    } else if (m.stale) {
      w.state = tvapi::DGS_FAILED;
      // A stale member outranks an absent one, so the walk stops before a later member can lower
      // failed to offline.
      break;
    } else {
      w.state = tvapi::DGS_OFFLINE;
    }
  }
  return w;
}

// RAID5 and RAID6 (`parity` members may be lost), and RAID1 (`mirror`: every
// member but one may be lost).
Walk WalkParityOrMirror(bool mirror, int32_t parity, uint32_t flags,
                        const std::vector<MemberCondition>& members) {
  Walk w;
  int32_t& s = w.state;
  const auto n = static_cast<int64_t>(members.size());
  // A mirror can resync with a member missing, so for it only a running init makes a loss fatal.
  const uint32_t busy = mirror ? kInit : (kInit | kResync);
  int64_t down = 0, stale = 0, bad = 0, online = 0, copies = 0;
  bool end_rule = true;
  for (const MemberCondition& m : members) {
    if (Online(m)) {
      ++online;
      ++copies;
      continue;
    }
    if (Rebuilding(m)) ++copies;
    ++down;
    // A parity group not closed cleanly while a member was being rebuilt:
    // the rebuild carries on from the other members, and the parity pass
    // waits until it has ended (the flag rules keep the resync flag).
    const bool waits = !mirror && Rebuilding(m) && !(flags & kInit);
    const uint32_t fatal = waits ? 0 : busy;
    if (!(flags & kRescue) && m.stale) {
      ++stale;
      if (flags & fatal) {
        s = tvapi::DGS_FAILED;
        end_rule = false;
        break;
      }
    }
    if (!((flags & kRescue) && Rebuilding(m) && s != tvapi::DGS_OFFLINE)) {
      ++bad;
      if (flags & fatal) {
        s = tvapi::DGS_OFFLINE;
        // The walk goes on because a later stale member must still turn offline into failed: RAID5
        // "xsoo" during a resync ends as failed.
        continue;
      }
    }
    const int64_t limit = mirror ? n : parity + 1;
    // Outside rescue each stale member also counts as bad, so stale has to be tested first;
    // otherwise a group lost to stale members would report offline. Mirror "ss" reaches 2 of 2
    // here and fails, while "xx" reaches the bad limit and goes offline.
    if (stale >= limit) {
      s = tvapi::DGS_FAILED;
      break;
    }
    if (bad >= limit) {
      s = tvapi::DGS_OFFLINE;
      end_rule = false;
      break;
    }
    // A waiting rebuild must not lift a group that an earlier missing member already took offline,
    // as in RAID6 "xrooo" during a resync.
    if (waits && s == tvapi::DGS_OFFLINE) continue;
    // Recovery is sticky: a later missing member within the limit does not turn it back into
    // degraded.
    s = (Rebuilding(m) || s == tvapi::DGS_RECOVERY) ? tvapi::DGS_RECOVERY : tvapi::DGS_DEGRADED;
  }
  if (end_rule && s == tvapi::DGS_DEGRADED) {
    // RAID6 with one member down has 1 < 2 and is partially degraded. RAID5 with one down has 1 <
    // 1, so it stays degraded.
    if (mirror ? online >= 2 : down < parity) s = tvapi::DGS_PARTIALLY_DEGRADED;
  }
  w.resync_possible = mirror && copies >= 2;
  return w;
}

Walk WalkRaid10(uint32_t flags, const std::vector<MemberCondition>& members) {
  Walk w;
  int32_t& s = w.state;
  const size_t n = members.size();
  bool some_intact = false, end_rule = true;
  // Pairs run from the outside in: with 4 members, 0 mirrors 3 and 1 mirrors 2.
  for (size_t i = 0; i < n / 2; ++i) {
    const MemberCondition& a = members[i];
    const MemberCondition& b = members[n - 1 - i];
    if (flags & kInit) {
      if (a.stale || b.stale) {
        s = tvapi::DGS_FAILED;
        end_rule = false;
        break;
      }
      if (s == tvapi::DGS_OFFLINE || !Online(a) || !Online(b)) {
        s = tvapi::DGS_OFFLINE;
        continue;
      }
    }
    if (Online(a) && Online(b)) {
      some_intact = true;
      w.resync_possible = true;
    } else if ((Online(a) && Rebuilding(b)) || (Rebuilding(a) && Online(b))) {
      s = tvapi::DGS_RECOVERY;
      w.resync_possible = true;
    } else if (Online(a) || Online(b)) {
      if (s == tvapi::DGS_RECOVERY) {
        w.resync_possible = true;
      } else {
        s = tvapi::DGS_DEGRADED;
      }
    } else {
      if ((flags & kRescue) && !Rebuilding(a) && !Rebuilding(b)) {
        s = tvapi::DGS_OFFLINE;
        continue;
      }
      s = (a.stale && b.stale) ? tvapi::DGS_FAILED : tvapi::DGS_OFFLINE;
      end_rule = false;
      // Losing both halves of one pair loses data for the whole group, so the remaining pairs
      // cannot improve the result.
      break;
    }
  }
  if (end_rule && s == tvapi::DGS_DEGRADED && some_intact) s = tvapi::DGS_PARTIALLY_DEGRADED;
  return w;
}

uint32_t MarkInconsistent(uint32_t flags) {
  return (flags & ~(kInit | kResync | kZeroInit)) | kInconsistent;
}

}  // namespace

StateVerdict evaluate_drive_group_state(int32_t mode, int32_t parity, uint32_t flags,
                                        const std::vector<MemberCondition>& members) {
  StateVerdict v;
  // Inconsistency overrides healthy members until rescue is requested, so the walk is skipped and
  // the flags are returned unchanged.
  if ((flags & kInconsistent) && !(flags & kRescue)) {
    v.decided = true;
    v.state = tvapi::DGS_FAILED;
    v.flags = flags;
    return v;
  }
  Walk w;
  switch (mode) {
    case tvapi::DGM_RAID0:
      w = WalkRaid0(flags, members);
      break;
    case tvapi::DGM_RAID1:
      w = WalkParityOrMirror(true, 0, flags, members);
      break;
    case tvapi::DGM_RAID5:
    case tvapi::DGM_RAID6:
      w = WalkParityOrMirror(false, parity, flags, members);
      break;
    case tvapi::DGM_RAID10:
      w = WalkRaid10(flags, members);
      break;
    default:
      v.reason = StateVerdict::Undecided::kUnknownMode;
      return v;
  }

  int32_t s = w.state;
  // Rescue reduces the walk to two outcomes: offline becomes failed, and any other state, even
  // optimal, becomes rescue.
  if (flags & kRescue) s = (s == tvapi::DGS_OFFLINE) ? tvapi::DGS_FAILED : tvapi::DGS_RESCUE;
  if ((flags & kInit) && s == tvapi::DGS_OPTIMAL) s = tvapi::DGS_INIT;
  if (flags & kResync) {
    if (s == tvapi::DGS_FAILED) {
      flags = MarkInconsistent(flags);
    } else if (s == tvapi::DGS_OFFLINE || s == tvapi::DGS_RESCUE) {
      // Nothing to resynchronise until the group is back.
    } else if (mode == tvapi::DGM_RAID5 || mode == tvapi::DGM_RAID6) {
      if (s == tvapi::DGS_OPTIMAL) {
        s = tvapi::DGS_RESYNC;
      } else if (s == tvapi::DGS_RECOVERY) {
        // The resync follows once the rebuild has made the group whole.
      } else {
        s = tvapi::DGS_FAILED;
        // A parity group that is degraded in any form cannot rebuild trustworthy parity, so the
        // pass is abandoned for good.
        flags = MarkInconsistent(flags);
      }
    } else if (w.resync_possible) {
      // This replaces recovery too, so a mirror with one online and one rebuilding member reports
      // resync.
      s = tvapi::DGS_RESYNC;
    } else if (s == tvapi::DGS_DEGRADED) {
      flags &= ~kResync;
    } else {
      // RAID0 with the resync flag and all members online ends here, since its walk does not set
      // resync_possible. The state is passed along for the log, and decided stays false.
      v.reason = StateVerdict::Undecided::kUnexpectedState;
      v.state = s;
      return v;
    }
  } else if (s == tvapi::DGS_FAILED) {
    flags = MarkInconsistent(flags);
  }
  v.decided = true;
  v.state = s;
  v.flags = flags;
  return v;
}

uint64_t dg_state_event_code(int32_t state) {
  switch (state) {
    case tvapi::DGS_FAILED:
      return 20000;
    case tvapi::DGS_OFFLINE:
      return 20001;
    case tvapi::DGS_DEGRADED:
      return 20002;
    case tvapi::DGS_RESCUE:
      return 20003;
    case tvapi::DGS_PARTIALLY_DEGRADED:
      return 20004;
    case tvapi::DGS_OPTIMAL:
      return 20005;
    case tvapi::DGS_RECOVERY:
      return 20006;
    case tvapi::DGS_INIT:
      return 20007;
    case tvapi::DGS_RESYNC:
      return 20008;
    default:
      return 0;
  }
}

uint32_t dg_state_class(int32_t state) {
  switch (state) {
    case tvapi::DGS_OFFLINE:
    case tvapi::DGS_FAILED:
      return 3;
    case tvapi::DGS_OPTIMAL:
      return 1;
    case tvapi::DGS_INIT:
    case tvapi::DGS_RESYNC:
      return 4;
    // Rescue, recovery, both degraded states and unrecognised values all fall into class 2.
    default:
      return 2;
  }
}

}  // namespace tolva
