/*
 * Turns the numeric enum values of the management code into short fixed texts. The argument's type
 * picks the String overload; its static_asserts pin the numbers at compile time, its switch
 * returns a literal, and a value that matches no case drops out of the switch into Unnamed, which
 * builds a text from the type and the number. Callers get views and own nothing: literals live for
 * the whole program, and built texts stay in a set that is never emptied while it runs. That set,
 * guarded by a mutex, is the only shared state, so the overloads can be called from several
 * threads.
 */
#include "mgr/internal/common/enums.h"

#include <map>
#include <mutex>
#include <set>

namespace tolvamgr::common {

namespace {

// "<Type>(<n>)" for a value without a name. Kept for the life of the process, so String can
// hand out a view; there are at most 256 such texts per 8-bit type.
std::string_view Unnamed(std::string_view type, int64_t value) {
  // Local statics are initialised once even when several threads arrive together, so the first
  // call needs no setup.
  static std::mutex mutex;
  // A set keeps each string in a node that stays put when others are inserted, so views handed out
  // earlier remain valid. A vector of strings could move them on growth and leave those views
  // dangling.
  static std::set<std::string, std::less<>> texts;
  // Built before the lock is taken, so the mutex covers only the set. The type prefix keeps equal
  // numbers of different enums apart: 9 gives "ResourceType(9)" here and "MgrErrorStatus(9)"
  // there.
  std::string text = std::string(type) + "(" + std::to_string(value) + ")";
  std::lock_guard<std::mutex> lock(mutex);
  // For a text already present, insert adds nothing and returns the existing element, so repeated
  // calls with one bad value share a single string. The view must point into the set, not at the
  // local text, which dies on return.
  return *texts.insert(std::move(text)).first;
}

}  // namespace

// The numbers have gaps: 9, 12 to 32 and 37 to 254 have no name, so 9 comes out as
// "ResourceType(9)". The MGR_ values lose their prefix in the text, as in "user" for 33.
std::string_view String(ResourceType value) {
  // These checks stop the build if an enumerator is renumbered, so a number arriving from
  // elsewhere cannot silently take on another value's text. A new enumerator needs both an assert
  // here and a case below.
  static_assert(TOLVA_PD == 0);
  static_assert(TOLVA_DG == 1);
  static_assert(TOLVA_VD == 2);
  static_assert(TOLVA_CX == 3);
  static_assert(TOLVA_ET == 4);
  static_assert(TOLVA_RT == 5);
  static_assert(TOLVA_ND == 6);
  static_assert(TOLVA_SD == 7);
  static_assert(TOLVA_CC == 8);
  static_assert(TOLVA_SERVICE == 10);
  static_assert(SKIP == 11);
  static_assert(MGR_USER == 33);
  static_assert(MGR_EVENT == 34);
  static_assert(MGR_TASK == 35);
  static_assert(MGR_CC_REPORT == 36);
  static_assert(RT_NONE == 255);
  // There is no default label, so a compiler with switch warnings on can point out an enumerator
  // without a case. At run time such a value reaches the return after the switch.
  switch (value) {
    case TOLVA_PD:
      return "pd";
    case TOLVA_DG:
      return "dg";
    case TOLVA_VD:
      return "vd";
    case TOLVA_CX:
      return "cx";
    case TOLVA_ET:
      return "et";
    case TOLVA_RT:
      return "rt";
    case TOLVA_ND:
      return "nd";
    case TOLVA_SD:
      return "sd";
    case TOLVA_CC:
      return "cc";
    case TOLVA_SERVICE:
      // The text is not the enumerator's name in lower case, so it cannot be derived from the
      // identifier.
      return "service_status";
    case SKIP:
      return "skip";
    case MGR_USER:
      return "user";
    case MGR_EVENT:
      return "event";
    case MGR_TASK:
      return "task";
    case MGR_CC_REPORT:
      return "cc_report";
    case RT_NONE:
      return "none";
  }
  return Unnamed("ResourceType", static_cast<int64_t>(value));
}

// The three quick setup values share a dotted prefix, and 1 gives plain "event" although its
// enumerator says NEW_EVENT. Code that compares these texts must use them exactly as written.
std::string_view String(NotifyType value) {
  static_assert(NT_RESOURCE_CHANGED == 0);
  static_assert(NT_NEW_EVENT == 1);
  static_assert(NT_RESOURCE_UNMARKED == 2);
  static_assert(NT_QS_PROGRESS == 3);
  static_assert(NT_QS_FAILED == 4);
  static_assert(NT_QS_COMPLETED == 5);
  static_assert(NT_ALL == 6);
  switch (value) {
    case NT_RESOURCE_CHANGED:
      return "resource_changed";
    case NT_NEW_EVENT:
      return "event";
    case NT_RESOURCE_UNMARKED:
      return "resource_unmarked";
    case NT_QS_PROGRESS:
      return "quick_setup.progress";
    case NT_QS_FAILED:
      return "quick_setup.failed";
    case NT_QS_COMPLETED:
      return "quick_setup.completed";
    case NT_ALL:
      return "all";
  }
  return Unnamed("NotifyType", static_cast<int64_t>(value));
}

// Only 0 and 1 are named; 2 would give "EventBrand(2)".
std::string_view String(EventBrand value) {
  static_assert(EB_QX == 0);
  static_assert(EB_MGR == 1);
  switch (value) {
    case EB_QX:
      return "qx";
    case EB_MGR:
      return "mgr";
  }
  return Unnamed("EventBrand", static_cast<int64_t>(value));
}

// Zero is "unknown", so a zero-initialised category reads as unknown; the "all" value comes last,
// after the real categories.
std::string_view String(EventCategory value) {
  static_assert(EC_UNKNOWN == 0);
  static_assert(EC_RAID == 1);
  static_assert(EC_TASK == 2);
  static_assert(EC_ALL == 3);
  switch (value) {
    case EC_UNKNOWN:
      return "unknown";
    case EC_RAID:
      return "raid";
    case EC_TASK:
      return "task";
    case EC_ALL:
      return "all";
  }
  return Unnamed("EventCategory", static_cast<int64_t>(value));
}

// Values 0 to 4 rise from info to fatal, but "unknown" is 5 and "all" is 6. A numeric test such as
// "at least ES_ERR" therefore also lets those two through, and a zero-initialised severity reads
// "info", not "unknown".
std::string_view String(EventSeverity value) {
  static_assert(ES_INFO == 0);
  static_assert(ES_WARN == 1);
  static_assert(ES_ERR == 2);
  static_assert(ES_CRIT == 3);
  static_assert(ES_FATAL == 4);
  static_assert(ES_UNKNOWN == 5);
  static_assert(ES_ALL == 6);
  switch (value) {
    case ES_INFO:
      return "info";
    case ES_WARN:
      return "warning";
    case ES_ERR:
      return "error";
    case ES_CRIT:
      return "critical";
    case ES_FATAL:
      return "fatal";
    case ES_UNKNOWN:
      return "unknown";
    case ES_ALL:
      return "all";
  }
  return Unnamed("EventSeverity", static_cast<int64_t>(value));
}

// Finish and success are separate states: 2 gives "tag for checking", a text with spaces, and 3
// gives "completed". Neither text contains the word its enumerator uses.
std::string_view String(TaskStatus value) {
  static_assert(TS_INIT == 0);
  static_assert(TS_RUNNING == 1);
  static_assert(TS_FINISH == 2);
  static_assert(TS_SUCCESS == 3);
  static_assert(TS_FAILED == 4);
  switch (value) {
    case TS_INIT:
      return "init";
    case TS_RUNNING:
      return "running";
    case TS_FINISH:
      return "tag for checking";
    case TS_SUCCESS:
      return "completed";
    case TS_FAILED:
      return "failed";
  }
  return Unnamed("TaskStatus", static_cast<int64_t>(value));
}

// There is no unknown role here: a zero-initialised value reads "root", and the first number
// without a name is 3.
std::string_view String(UserRole value) {
  static_assert(UR_ROOT == 0);
  static_assert(UR_ADMIN == 1);
  static_assert(UR_GUEST == 2);
  switch (value) {
    case UR_ROOT:
      return "root";
    case UR_ADMIN:
      return "admin";
    case UR_GUEST:
      return "guest";
  }
  return Unnamed("UserRole", static_cast<int64_t>(value));
}

// This numbering is separate from ResourceType even where the texts agree: "pd" is 8 here and 0
// there, while 2 is "host" here and "vd" there. Casting one enum to the other would change the
// meaning. The gaps 18, 19 and 22 go to Unnamed, so 22 gives "RBACResource(22)".
std::string_view String(RBACResource value) {
  static_assert(RBACR_UNKNOWN == 0);
  static_assert(RBACR_ALL == 1);
  static_assert(RBACR_HOST == 2);
  static_assert(RBACR_SD == 3);
  static_assert(RBACR_ND == 4);
  static_assert(RBACR_ET == 5);
  static_assert(RBACR_RT == 6);
  static_assert(RBACR_RAID == 7);
  static_assert(RBACR_PD == 8);
  static_assert(RBACR_DG == 9);
  static_assert(RBACR_VD == 10);
  static_assert(RBACR_CX == 11);
  static_assert(RBACR_CC == 12);
  static_assert(RBACR_SYSTEM == 13);
  static_assert(RBACR_USER == 14);
  static_assert(RBACR_STAT == 15);
  static_assert(RBACR_EVENT == 16);
  static_assert(RBACR_TASK == 17);
  static_assert(RBACR_USERME == 20);
  static_assert(RBACR_QUICKSETUP == 21);
  static_assert(RBACR_END == 23);
  switch (value) {
    case RBACR_UNKNOWN:
      return "unknown";
    case RBACR_ALL:
      return "all";
    case RBACR_HOST:
      return "host";
    case RBACR_SD:
      return "sd";
    case RBACR_ND:
      return "nd";
    case RBACR_ET:
      return "et";
    case RBACR_RT:
      return "rt";
    case RBACR_RAID:
      return "raid";
    case RBACR_PD:
      return "pd";
    case RBACR_DG:
      return "dg";
    case RBACR_VD:
      return "vd";
    case RBACR_CX:
      return "cx";
    case RBACR_CC:
      return "cc";
    case RBACR_SYSTEM:
      return "system";
    case RBACR_USER:
      return "user";
    case RBACR_STAT:
      return "stat";
    case RBACR_EVENT:
      return "event";
    case RBACR_TASK:
      return "task";
    case RBACR_USERME:
      return "userme";
    case RBACR_QUICKSETUP:
      return "quicksetup";
    // The end value has a text of its own, so 23 yields "end" and only numbers above it, or in the
    // gaps, get the built form.
    case RBACR_END:
      return "end";
  }
  return Unnamed("RBACResource", static_cast<int64_t>(value));
}

// Numbers 0 to 8 run without a gap. Read (2) and get (4) are distinct actions with distinct texts,
// as are write (3) and the create, update and delete values 5 to 7.
std::string_view String(RBACAction value) {
  static_assert(RBACA_UNKNOWN == 0);
  static_assert(RBACA_ALL == 1);
  static_assert(RBACA_READ == 2);
  static_assert(RBACA_WRITE == 3);
  static_assert(RBACA_GET == 4);
  static_assert(RBACA_CREATE == 5);
  static_assert(RBACA_UPDATE == 6);
  static_assert(RBACA_DELETE == 7);
  static_assert(RBACA_END == 8);
  switch (value) {
    case RBACA_UNKNOWN:
      return "unknown";
    case RBACA_ALL:
      return "all";
    case RBACA_READ:
      return "read";
    case RBACA_WRITE:
      return "write";
    case RBACA_GET:
      return "get";
    case RBACA_CREATE:
      return "create";
    case RBACA_UPDATE:
      return "update";
    case RBACA_DELETE:
      return "delete";
    case RBACA_END:
      return "end";
  }
  return Unnamed("RBACAction", static_cast<int64_t>(value));
}

// Marker numbers do not match PhysicalDriveState: online is 2 here and 1 there, offline is 1 here
// and 4 there. The texts are the same, so a text alone does not tell which enum it came from.
std::string_view String(PhysicalDriveMarker value) {
  static_assert(PDM_UNKNOWN == 0);
  static_assert(PDM_OFFLINE == 1);
  static_assert(PDM_ONLINE == 2);
  static_assert(PDM_BAD == 3);
  static_assert(PDM_GOOD == 4);
  switch (value) {
    case PDM_UNKNOWN:
      return "unknown";
    case PDM_OFFLINE:
      return "offline";
    case PDM_ONLINE:
      return "online";
    case PDM_BAD:
      return "bad";
    case PDM_GOOD:
      return "good";
  }
  return Unnamed("PhysicalDriveMarker", static_cast<int64_t>(value));
}

// The text for 2 carries its "(deprecated)" note with no space before the bracket, so a comparison
// with "hotspare" fails.
std::string_view String(PhysicalDriveState value) {
  static_assert(PDS_UNKNOWN == 0);
  static_assert(PDS_ONLINE == 1);
  static_assert(PDS_HOTSPARE == 2);
  static_assert(PDS_FAILED == 3);
  static_assert(PDS_OFFLINE == 4);
  static_assert(PDS_REBUILD == 5);
  static_assert(PDS_MISSING == 6);
  static_assert(PDS_UNCONFIGURED_GOOD == 7);
  static_assert(PDS_UNCONFIGURED_BAD == 8);
  static_assert(PDS_REBUILD_PENDING == 9);
  switch (value) {
    case PDS_UNKNOWN:
      return "unknown";
    case PDS_ONLINE:
      return "online";
    case PDS_HOTSPARE:
      return "hotspare(deprecated)";
    case PDS_FAILED:
      return "failed";
    case PDS_OFFLINE:
      return "offline";
    case PDS_REBUILD:
      return "rebuild";
    case PDS_MISSING:
      return "missing";
    case PDS_UNCONFIGURED_GOOD:
      return "unconfigured_good";
    case PDS_UNCONFIGURED_BAD:
      return "unconfigured_bad";
    case PDS_REBUILD_PENDING:
      return "rebuild_pending";
  }
  return Unnamed("PhysicalDriveState", static_cast<int64_t>(value));
}

// Here the note on value 6 does have a space before the bracket, unlike the hotspare text of
// PhysicalDriveState; the two suffixes cannot be matched by one exact string.
std::string_view String(PhysicalDriveType value) {
  static_assert(PDT_UNKNOWN == 0);
  static_assert(PDT_NVME_PCI == 1);
  static_assert(PDT_NVME_FABRIC == 2);
  static_assert(PDT_SCSI == 3);
  static_assert(PDT_FAKE == 4);
  static_assert(PDT_GENERIC_BLK == 5);
  static_assert(PDT_NVME_FABRIC_NS == 6);
  switch (value) {
    case PDT_UNKNOWN:
      return "unknown";
    case PDT_NVME_PCI:
      return "nvme_pci";
    case PDT_NVME_FABRIC:
      return "nvme_fabric";
    case PDT_SCSI:
      return "scsi";
    case PDT_FAKE:
      return "fake";
    case PDT_GENERIC_BLK:
      return "generic_blk";
    case PDT_NVME_FABRIC_NS:
      return "nvme_fabric_ns (deprecated)";
  }
  return Unnamed("PhysicalDriveType", static_cast<int64_t>(value));
}

// The numbers are not RAID levels: RAID10 is 3, RAID5 is 4 and RAID6 is 5. A raw 5 therefore
// prints "raid6", and a raw 6 prints "DriveGroupMode(6)".
std::string_view String(DriveGroupMode value) {
  static_assert(DGM_UNKNOWN == 0);
  static_assert(DGM_RAID0 == 1);
  static_assert(DGM_RAID1 == 2);
  static_assert(DGM_RAID10 == 3);
  static_assert(DGM_RAID5 == 4);
  static_assert(DGM_RAID6 == 5);
  switch (value) {
    case DGM_UNKNOWN:
      return "unknown";
    case DGM_RAID0:
      return "raid0";
    case DGM_RAID1:
      return "raid1";
    case DGM_RAID10:
      return "raid10";
    case DGM_RAID5:
      return "raid5";
    case DGM_RAID6:
      return "raid6";
  }
  return Unnamed("DriveGroupMode", static_cast<int64_t>(value));
}

// Values 0 to 9 have the same numbers and texts as in VirtualDriveState. That enum goes one
// further, so 10 is "DriveGroupState(10)" here but "transform" there.
std::string_view String(DriveGroupState value) {
  static_assert(DGS_UNKNOWN == 0);
  static_assert(DGS_OFFLINE == 1);
  static_assert(DGS_OPTIMAL == 2);
  static_assert(DGS_DEGRADED == 3);
  static_assert(DGS_PARTIALLY_DEGRADED == 4);
  static_assert(DGS_RECOVERY == 5);
  static_assert(DGS_FAILED == 6);
  static_assert(DGS_INIT == 7);
  static_assert(DGS_RESYNC == 8);
  static_assert(DGS_RESCUE == 9);
  switch (value) {
    case DGS_UNKNOWN:
      return "unknown";
    case DGS_OFFLINE:
      return "offline";
    case DGS_OPTIMAL:
      return "optimal";
    case DGS_DEGRADED:
      return "degraded";
    case DGS_PARTIALLY_DEGRADED:
      return "partially_degraded";
    case DGS_RECOVERY:
      return "recovery";
    case DGS_FAILED:
      return "failed";
    case DGS_INIT:
      return "init";
    case DGS_RESYNC:
      return "resync";
    case DGS_RESCUE:
      return "rescue";
  }
  return Unnamed("DriveGroupState", static_cast<int64_t>(value));
}

// A change to a text shared with DriveGroupState has to be made in both switches, since neither
// refers to the other.
std::string_view String(VirtualDriveState value) {
  static_assert(VDS_UNKNOWN == 0);
  static_assert(VDS_OFFLINE == 1);
  static_assert(VDS_OPTIMAL == 2);
  static_assert(VDS_DEGRADED == 3);
  static_assert(VDS_PARTIALLY_DEGRADED == 4);
  static_assert(VDS_RECOVERY == 5);
  static_assert(VDS_FAILED == 6);
  static_assert(VDS_INIT == 7);
  static_assert(VDS_RESYNC == 8);
  static_assert(VDS_RESCUE == 9);
  static_assert(VDS_TRANSFORM == 10);
  switch (value) {
    case VDS_UNKNOWN:
      return "unknown";
    case VDS_OFFLINE:
      return "offline";
    case VDS_OPTIMAL:
      return "optimal";
    case VDS_DEGRADED:
      return "degraded";
    case VDS_PARTIALLY_DEGRADED:
      return "partially_degraded";
    case VDS_RECOVERY:
      return "recovery";
    case VDS_FAILED:
      return "failed";
    case VDS_INIT:
      return "init";
    case VDS_RESYNC:
      return "resync";
    case VDS_RESCUE:
      return "rescue";
    case VDS_TRANSFORM:
      return "transform";
  }
  return Unnamed("VirtualDriveState", static_cast<int64_t>(value));
}

// Unknown is 10, not 0, so a zero-initialised value reads "default". The numbers 3 to 9 are
// unnamed: 3 gives "DriveGroupInitType(3)", not "unknown".
std::string_view String(DriveGroupInitType value) {
  static_assert(DGIT_DEFAULT == 0);
  static_assert(DGIT_BACKGROUND == 1);
  static_assert(DGIT_FOREGROUND == 2);
  static_assert(DGIT_UNKNOWN == 10);
  switch (value) {
    case DGIT_DEFAULT:
      return "default";
    case DGIT_BACKGROUND:
      return "background_init";
    case DGIT_FOREGROUND:
      return "foreground_init";
    case DGIT_UNKNOWN:
      return "unknown";
  }
  return Unnamed("DriveGroupInitType", static_cast<int64_t>(value));
}

// As with the init type, unknown sits at 10, and zero is a real setting, "always_off".
std::string_view String(DriveGroupJournalMode value) {
  static_assert(DGJ_ALWAYS_OFF == 0);
  static_assert(DGJ_DEGRADE_ONLY == 1);
  static_assert(DGJ_ALWAYS_ON == 2);
  static_assert(DGJ_UNKNOWN == 10);
  switch (value) {
    case DGJ_ALWAYS_OFF:
      return "always_off";
    case DGJ_DEGRADE_ONLY:
      return "degrade_only";
    case DGJ_ALWAYS_ON:
      return "always_on";
    case DGJ_UNKNOWN:
      return "unknown";
  }
  return Unnamed("DriveGroupJournalMode", static_cast<int64_t>(value));
}

// The named numbers rise with the mode but are spaced out: 1, 4, 16, 32. Values between them are
// not rounded to a neighbour, so 8 gives "DriveGroupSpeedMode(8)".
std::string_view String(DriveGroupSpeedMode value) {
  static_assert(DGSM_PLACE_HOLDER == 0);
  static_assert(DGSM_LOW == 1);
  static_assert(DGSM_NORMAL == 4);
  static_assert(DGSM_HIGH == 16);
  static_assert(DGSM_EXTREME == 32);
  switch (value) {
    case DGSM_PLACE_HOLDER:
      return "placeholder";
    case DGSM_LOW:
      return "low";
    case DGSM_NORMAL:
      return "normal";
    case DGSM_HIGH:
      return "high";
    case DGSM_EXTREME:
      return "extreme";
  }
  return Unnamed("DriveGroupSpeedMode", static_cast<int64_t>(value));
}

// The wording is uneven and has to be kept when matching: 0 is "no_cached", 2 is "suspended", yet
// 3 is "resume". Having no cache (0) and "na" (1) are different answers.
std::string_view String(StripeCacheState value) {
  static_assert(SCS_NOCACHE == 0);
  static_assert(SCS_NA == 1);
  static_assert(SCS_SUSPEND == 2);
  static_assert(SCS_RESUME == 3);
  static_assert(SCS_CLEAN == 4);
  static_assert(SCS_OFFLINE == 5);
  static_assert(SCS_PURGE == 6);
  static_assert(SCS_ACTIVE == 7);
  static_assert(SCS_RESCUE == 8);
  static_assert(SCS_FAILED == 9);
  switch (value) {
    case SCS_NOCACHE:
      return "no_cached";
    case SCS_NA:
      return "na";
    case SCS_SUSPEND:
      return "suspended";
    case SCS_RESUME:
      return "resume";
    case SCS_CLEAN:
      return "clean";
    case SCS_OFFLINE:
      return "offline";
    case SCS_PURGE:
      return "purge";
    case SCS_ACTIVE:
      return "active";
    case SCS_RESCUE:
      return "rescue";
    case SCS_FAILED:
      return "failed";
  }
  return Unnamed("StripeCacheState", static_cast<int64_t>(value));
}

// No value means unknown; zero reads "init", and 5 is the first number that gets the built form.
std::string_view String(ControllerState value) {
  static_assert(CTS_INIT == 0);
  static_assert(CTS_ONLINE == 1);
  static_assert(CTS_OFFLINE == 2);
  static_assert(CTS_MISSING == 3);
  static_assert(CTS_FAILED == 4);
  switch (value) {
    case CTS_INIT:
      return "init";
    case CTS_ONLINE:
      return "online";
    case CTS_OFFLINE:
      return "offline";
    case CTS_MISSING:
      return "missing";
    case CTS_FAILED:
      return "failed";
  }
  return Unnamed("ControllerState", static_cast<int64_t>(value));
}

// Zero is the real policy "none", while "unknown" is 10, so an unset field and an unknown policy
// print differently.
std::string_view String(ConsistencyCheckPolicy value) {
  static_assert(CCP_NONE == 0);
  static_assert(CCP_STOP_ON_ERROR == 1);
  static_assert(CCP_AUTO_FIX == 2);
  static_assert(CCP_UNKNOWN == 10);
  switch (value) {
    case CCP_NONE:
      return "none";
    case CCP_STOP_ON_ERROR:
      return "stop_on_error";
    case CCP_AUTO_FIX:
      return "auto_fix";
    case CCP_UNKNOWN:
      return "unknown";
  }
  return Unnamed("ConsistencyCheckPolicy", static_cast<int64_t>(value));
}

// The modes fill 0 to 6 and unknown is again 10; 7, 8 and 9 come out in the built form, such as
// "ConsistencyCheckScheduleMode(7)".
std::string_view String(ConsistencyCheckScheduleMode value) {
  static_assert(CCS_OFF == 0);
  static_assert(CCS_CONTINUOUSLY == 1);
  static_assert(CCS_HOURLY == 2);
  static_assert(CCS_DAILY == 3);
  static_assert(CCS_WEEKLY == 4);
  static_assert(CCS_MONTHLY == 5);
  static_assert(CCS_SPECIFIC_TIME == 6);
  static_assert(CCS_UNKNOWN == 10);
  switch (value) {
    case CCS_OFF:
      return "off";
    case CCS_CONTINUOUSLY:
      return "continuously";
    case CCS_HOURLY:
      return "hourly";
    case CCS_DAILY:
      return "daily";
    case CCS_WEEKLY:
      return "weekly";
    case CCS_MONTHLY:
      return "monthly";
    case CCS_SPECIFIC_TIME:
      return "specific_time";
    case CCS_UNKNOWN:
      return "unknown";
  }
  return Unnamed("ConsistencyCheckScheduleMode", static_cast<int64_t>(value));
}

// Unknown is 0 here, unlike the policy and schedule enums, where 0 is "none" or "off".
// Inconsistent is 1 and consistent is 5, so a nonzero state says nothing about a good result.
std::string_view String(ConsistencyCheckState value) {
  static_assert(CCST_UNKNOWN == 0);
  static_assert(CCST_INCONSISTENT == 1);
  static_assert(CCST_ABORTED == 2);
  static_assert(CCST_PENDING == 3);
  static_assert(CCST_PROGRESSING == 4);
  static_assert(CCST_CONSISTENT == 5);
  switch (value) {
    case CCST_UNKNOWN:
      return "unknown";
    case CCST_INCONSISTENT:
      return "inconsistent";
    case CCST_ABORTED:
      return "aborted";
    case CCST_PENDING:
      return "pending";
    case CCST_PROGRESSING:
      return "progressing";
    case CCST_CONSISTENT:
      return "consistent";
  }
  return Unnamed("ConsistencyCheckState", static_cast<int64_t>(value));
}

// No case stands for success: 0 is "unknown", so a zero must not be read as "no error". Several of
// these texts contain spaces, and ErrInternal gains a word, giving "internal error", while
// ErrIsReserved gives just "reserved".
std::string_view String(MgrErrorStatus value) {
  static_assert(ErrUnknown == 0);
  static_assert(ErrNotFound == 1);
  static_assert(ErrPermissionDenied == 2);
  static_assert(ErrAlreadyExists == 3);
  static_assert(ErrInternal == 4);
  static_assert(ErrInvalidArguments == 5);
  static_assert(ErrIsReserved == 6);
  static_assert(ErrAuthenticationFailed == 7);
  static_assert(ErrConnFailed == 8);
  switch (value) {
    case ErrUnknown:
      return "unknown";
    case ErrNotFound:
      return "not found";
    case ErrPermissionDenied:
      return "permission denied";
    case ErrAlreadyExists:
      return "already exists";
    case ErrInternal:
      return "internal error";
    case ErrInvalidArguments:
      return "invalid arguments";
    case ErrIsReserved:
      return "reserved";
    case ErrAuthenticationFailed:
      return "authentication failed";
    case ErrConnFailed:
      return "connection failed";
  }
  return Unnamed("MgrErrorStatus", static_cast<int64_t>(value));
}

}  // namespace tolvamgr::common
