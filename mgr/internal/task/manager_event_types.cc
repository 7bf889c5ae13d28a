/*
 * Supplies the event types for the results of manager tasks: the id, name, severity and message
 * template of each outcome. A row of kPairs describes one operation, and Build() expands it into
 * two types, an informational one at the row's id and an error one at the next id.
 * ManagerEventTypes() runs Build() on the first call and hands out the same vector from then on.
 * Actions refer to events by number, so the ids in their ActionRow must agree with this table, and
 * the ${...} names in a message must match the parameter keys the action sets.
 */
#include "mgr/internal/task/manager_event_types.h"

#include <cstdint>

namespace tolvamgr::task {
namespace {

// One operation with its two outcomes. The rows below fill it by position, and its last three
// members have the same type, so swapped messages would compile and announce a failure in the
// words of a success. The pointers refer to string literals, which live as long as the program, so
// a Pair owns nothing and needs no cleanup.
struct Pair {
  // The ids in the table are all even, which leaves the odd number after each free for the
  // failure: 1030 is a deleted drive group and 1031 a failed deletion. A new row needs both
  // numbers unused, and its id should be even to keep that spacing.
  uint64_t success;  // the failure is success + 1
  // The middle of the event name, without prefix or outcome: "delete_drive_group" becomes
  // "task_result.delete_drive_group.success" and "task_result.delete_drive_group.failed". It must
  // be unique for the names to be so. It need not follow the task's name: SetDriveGroupRescueMode
  // has the stem "enable_drive_group_rescue_mode", and only the id connects them.
  const char* stem;
  // A template whose ${...} parts are still unfilled here; their values come with each logged
  // event. It may use keys that are known only after the call, such as ${dg_id} in 1028, which the
  // create action sets from the group it got back.
  const char* successMessage;
  // Each of these ends with ${error}, the key under which an action passes on the error's message.
  // Other keys must be known even when the call fails: 1029 can print ${mode} and ${number}, set
  // before the call, but has no ${dg_id}, and 1083 has no ${mode}, which the schedule action adds
  // only on success.
  const char* failureMessage;
};

// clang-format off
const Pair kPairs[] = {
    {1000, "enable_controller",
     "Controller (CX-${cx_id}) was successfully enabled.",
     "Enabling Controller (CX-${cx_id}) has failed, error: ${error}"},
    {1002, "disable_controller",
     "Controller (CX-${cx_id}) was successfully disabled.",
     "Disabling Controller (CX-${cx_id}) has failed, error: ${error}"},
    {1006, "create_physical_drive",
     "Physical Drive (PD-${pd_id}) was successfully created",
     "Creation of Physical Drive with ${device} has failed, error: ${error}"},
    {1008, "delete_physical_drive",
     "Physical Drive (PD-${pd_id}) was successfully deleted",
     "Deletion of Physical Drive (PD-${pd_id}) has failed, error: ${error}"},
    {1010, "locate_physical_drive",
     "Physical Drive (PD-${pd_id}) was successfully located",
     "Locating of Physical Drive (PD-${pd_id}) has failed, error: ${error}"},
    {1012, "unlocate_physical_drive",
     "Physical Drive (PD-${pd_id}) was successfully unlocated",
     "Unlocating of Physical Drive (PD-${pd_id}) has failed, error: ${error}"},
    {1014, "enable_physical_drive_global_hotspare",
     "Physical Drive (PD-${pd_id}) was successfully enabled as global hot-spare",
     "Enabling of Physical Drive (PD-${pd_id}) as global hot-spare has failed, error: ${error}"},
    {1016, "disable_physical_drive_global_hotspare",
     "Physical Drive (PD-${pd_id}) global hot-spare was successfully disabled",
     "Disabling of Physical Drive (PD-${pd_id}) as global hot-spare has failed, error: ${error}"},
    {1018, "update_physical_drive_hotspares",
     "Hot-spares of Physical Drive (PD-${pd_id}) was successfully updated.",
     "Updating hot-spares of Physical Drive (PD-${pd_id}) has failed, error: ${error}"},
    {1020, "add_drive_group_hotspares",
     "Hot-spares of Drive Group (DG-${dg_id}) was successfully added.",
     "Adding hot-spares of Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1022, "remove_drive_group_hotspares",
     "Hot-spares of Drive Group (DG-${dg_id}) was successfully removed.",
     "Removing hot-spares of Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1024, "mark_physical_drive",
     "Physical Drive (PD-${pd_id}) was successfully marked with ${marker}.",
     "Marking Physical Drive (PD-${pd_id}) with ${marker} has failed, error: ${error}"},
    {1026, "replace_physical_drive",
     "Physical Drive (PD-${pd_id}) was successfully replaced with ${device}.",
     "Replacing Physical Drive (PD-${pd_id}) with ${device} has failed, error: ${error}"},
    {1028, "create_drive_group",
     "Drive Group (DG-${dg_id}) (mode: ${mode}, number of drives: ${number}) was successfully created.",
     "Creation of Drive Group (mode: ${mode}, number of drives: ${number}) has failed, error: ${error}"},
    {1030, "delete_drive_group",
     "Drive Group (DG-${dg_id}) was successfully deleted.",
     "Deletion of Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1032, "locate_drive_group",
     "Drive Group (DG-${dg_id}) was successfully located.",
     "Locating Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1034, "unlocate_drive_group",
     "Drive Group (DG-${dg_id}) was successfully unlocated.",
     "Unlocating Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1036, "set_drive_group_rebuild_speed",
     "Drive Group (DG-${dg_id}) rebuild speed was successfully set to ${speed}.",
     "Setting Drive Group (DG-${dg_id}) rebuild speed to ${speed} has failed, error: ${error}"},
    {1038, "set_drive_group_init_speed",
     "Drive Group (DG-${dg_id}) init speed was successfully set to ${speed}.",
     "Setting Drive Group (DG-${dg_id}) init speed to ${speed} has failed, error: ${error}"},
    {1040, "set_drive_group_resync_speed",
     "Drive Group (DG-${dg_id}) resync speed was successfully set to ${speed}.",
     "Setting Drive Group (DG-${dg_id}) resync speed to ${speed} has failed, error: ${error}"},
    {1042, "set_drive_group_cc_speed",
     "Drive Group (DG-${dg_id}) speed of consistency check was successfully set to ${speed}.",
     "Setting Drive Group (DG-${dg_id}) speed of consistency check to ${speed} has failed, error: ${error}"},
    {1046, "enable_drive_group_autofailover",
     "Drive Group (DG-${dg_id}) auto-failover was successfully enabled.",
     "Enabling Drive Group (DG-${dg_id}) auto-failover has failed, error: ${error}"},
    {1048, "disable_drive_group_autofailover",
     "Drive Group (DG-${dg_id}) auto-failover was successfully disabled.",
     "Disabling Drive Group (DG-${dg_id}) auto-failover has failed, error: ${error}"},
    {1050, "enable_drive_group_spdk",
     "Drive Group (DG-${dg_id}) SPDK was successfully enabled.",
     "Enabling of Drive Group (DG-${dg_id}) SPDK has failed. error: ${error}"},
    {1052, "disable_drive_group_spdk",
     "Drive Group (DG-${dg_id}) SPDK was successfully disabled.",
     "Disabling of Drive Group (DG-${dg_id}) SPDK has failed. error: ${error}"},
    {1054, "set_drive_group_journal_mode",
     "Drive Group (DG-${dg_id}) journal mode was successfully set to ${mode}.",
     "Setting Drive Group (DG-${dg_id}) journal mode to ${mode} has failed, error: ${error}"},
    {1056, "enable_drive_group_rescue_mode",
     "Drive Group (DG-${dg_id}) rescue mode was successfully enabled.",
     "Enabling Drive Group (DG-${dg_id}) rescue mode has failed, error: ${error}"},
    {1058, "import_md_drive",
     "MD Drive Group (DG-${dg_id}) was successfully imported.",
     "Importing of MD drives ${device1} and ${device2} has failed, error: ${error}"},
    {1060, "create_virtual_drive",
     "Virtual Drive (VD-${vd_id} DG-${dg_id}) was successfully created",
     "Creation of Virtual Drive of Drive Group (DG-${dg_id}) has failed. error: ${error}"},
    {1062, "delete_virtual_drive",
     "Virtual Drive (VD-${vd_id} DG-${dg_id}) was successfully deleted",
     "Deletion of Virtual Drive (VD-${vd_id} DG-${dg_id}) has failed. error: ${error}"},
    {1064, "add_virtual_drive_cache",
     "Virtual Drive (VD-${vd_id1} DG-${dg_id1})'s cache was successfully added with Virtual Drive (VD-${vd_id2} DG-${dg_id2}).",
     "Adding Virtual Drive (VD-${vd_id1} DG-${dg_id1})'s cache with Virtual Drive (VD-${vd_id2} DG-${dg_id2}) has failed. error: ${error}"},
    {1066, "remove_virtual_drive_cache",
     "Virtual Drive (VD-${vd_id} DG-${dg_id})'s cache was successfully removed.",
     "Removing Virtual Drive (VD-${vd_id} DG-${dg_id})'s cache has failed. error: ${error}"},
    {1068, "update_virtual_drive_exports",
     "Exports of Virtual Drive (VD-${vd_id} DG-${dg_id}) were successfully updated.",
     "Updating exports of Virtual Drive (VD-${vd_id} DG-${dg_id}) has failed. error: ${error}"},
    {1070, "create_export_target",
     "Export Target (ET-${et_id}) was successfully created.",
     "Creation of Export Target has failed. error: ${error}"},
    {1072, "delete_export_target",
     "Export Target (ET-${et_id}) was successfully deleted.",
     "Deletion of Export Target (ET-${et_id}) has failed. error: ${error}"},
    {1074, "connect_remote_target",
     "Remote Target (RT-${rt_id}) was successfully connected.",
     "Connecting of Remote Target has failed. error: ${error}"},
    {1076, "disconnect_remote_target",
     "Remote Target (RT-${rt_id}) was successfully disconnected.",
     "Disconnecting of Remote Target (RT-${rt_id}) has failed. error: ${error}"},
    {1078, "start_consistency_check",
     "Manual task of consistency check was successfully started.",
     "Failed to start manual task of consistency check. error: ${error}"},
    {1080, "stop_consistency_check",
     "The task of consistency check was successfully stopped.",
     "Failed to stop the task of consistency check. error: ${error}"},
    {1082, "set_consistency_check_schedule",
     "The schedule of consistency check was successfully updated to ${mode}.",
     "Failed to update the schedule of consistency check. error: ${error}"},
    {1084, "set_consistency_check_policy",
     "The policy of consistency check was successfully updated to ${policy}.",
     "Failed to update the policy of consistency check. error: ${error}"},
    {1086, "set_consistency_check_excluded_dgs",
     "The excluded drive groups of consistency check was successfully updated.",
     "Failed to update the excluded drive groups of consistency check. error: ${error}"},
    {1090, "enable_drive_group_pd_vwc",
     "Drive Group (DG-${dg_id}) write cache of physical drives was successfully enabled.",
     "Enabling Drive Group (DG-${dg_id}) write cache of physical drives has failed, error: ${error}"},
    {1092, "disable_drive_group_pd_vwc",
     "Drive Group (DG-${dg_id}) write cache of physical drives was successfully disabled.",
     "Disabling Drive Group (DG-${dg_id}) write cache of physical drives has failed, error: ${error}"},
    {1094, "set_drive_group_manual_online",
     "Drive Group (DG-${dg_id}) was successfully set online manually.",
     "Setting Drive Group (DG-${dg_id}) online manually has failed, error: ${error}"},
    {1096, "start_drive_group_copyback_task",
     "Copyback of Drive Group (DG-${dg_id}) was successfully started.",
     "Starting copyback of Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1098, "stop_drive_group_copyback_task",
     "Copyback of Drive Group (DG-${dg_id}) was successfully stopped.",
     "Stopping copyback of Drive Group (DG-${dg_id}) has failed, error: ${error}"},
    {1100, "set_drive_group_copyback_speed",
     "Drive Group (DG-${dg_id}) copyback speed was successfully set to ${speed}.",
     "Setting Drive Group (DG-${dg_id}) copyback speed to ${speed} has failed, error: ${error}"},
    {1102, "delete_controller",
     "Controller (CX-${cx_id}) was successfully deleted.",
     "Deletion of Controller (CX-${cx_id}) has failed, error: ${error}"},
    {1104, "set_drive_group_transform_speed",
     "Drive Group (DG-${dg_id}) transform speed was successfully set to ${speed}.",
     "Setting Drive Group (DG-${dg_id}) transform speed to ${speed} has failed, error: ${error}"},
};
// clang-format on

std::vector<common::EventType> Build() {
  // Gains two entries for each row, so the fifty rows of the table give a hundred types.
  std::vector<common::EventType> types;
  // The result keeps the table's order, with each success directly before its failure. The ids
  // have gaps, so a position cannot be worked out from an id: 1006 is at index 4, not 6. Find a
  // type by its id, not by its index.
  for (const Pair& pair : kPairs) {
    // The prefix is made a std::string first because two char pointers cannot be joined with +.
    // The sums below return new strings and leave stem as it is, so it serves both names.
    std::string stem = std::string("task_result.") + pair.stem;
    // Filled by position, like the rows above. The two types of a pair share EB_MGR and EC_TASK
    // and differ in id, name ending, severity and message.
    types.push_back({pair.success, common::EB_MGR, common::EC_TASK, stem + ".success",
                     common::ES_INFO, pair.successMessage});
    // The failure id is worked out and not stored: 1078 gives 1079, the number that the action for
    // starting a manual check carries as its failure. The action rows write out both numbers, so a
    // change to the + 1 here would have to be made in each of them.
    types.push_back({pair.success + 1, common::EB_MGR, common::EC_TASK, stem + ".failed",
                     common::ES_ERR, pair.failureMessage});
  }
  // The local vector is returned by move or built in place, so the strings are not copied.
  return types;
}

}  // namespace

// Returns a reference to a single shared vector, which is const and does not change after it is
// built. Callers may keep the reference and read it from several threads, but not use it once
// static objects are being destroyed at exit.
const std::vector<common::EventType>& ManagerEventTypes() {
  // A function-local static is initialised on the first call, and the language makes concurrent
  // first callers wait until Build() has finished. Being built on demand, it also does not depend
  // on the order in which source files initialise their globals, so another file's start-up code
  // may call this.
  static const std::vector<common::EventType> types = Build();
  return types;
}

}  // namespace tolvamgr::task
