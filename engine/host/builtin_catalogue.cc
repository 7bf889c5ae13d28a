// The catalogue compiled into the engine: the fallback when l10n\en-us.json
// cannot be read.

#include "engine/host/message_catalogue.h"

namespace tolva {
namespace {

// One entry per line; adjacent literals join into one compact JSON text.
constexpr char kBuiltinCatalogue[] =
    R"json({"qx.raid.legacy":{"code":0,"severity":"info","messages":{"0":""}},)json"
    R"json("qx.raid.pd.state_unconfigured_bad":{"code":10000,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."}},)json"
    R"json("qx.raid.pd.state_failed":{"code":10001,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."}},)json"
    R"json("qx.raid.pd.state_offline":{"code":10002,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."}},)json"
    R"json("qx.raid.pd.state_missing":{"code":10003,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."}},)json"
    R"json("qx.raid.pd.state_online":{"code":10004,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to online."}},)json"
    R"json("qx.raid.pd.state_rebuild":{"code":10005,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."}},)json"
    R"json("qx.raid.pd.state_unconfigured_good":{"code":10006,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."}},)json"
    R"json("qx.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been successfully created."}},)json"
    R"json("qx.raid.pd.deleted":{"code":10008,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been deleted."}},)json"
    R"json("qx.raid.pd.hot_plugged":{"code":10009,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been hot-plugged."}},)json"
    R"json("qx.raid.pd.hot_removed":{"code":10010,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} has been hot-removed."}},)json"
    R"json("qx.raid.pd.smart_temperature_warning":{"code":10011,"severity":"warning","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},)json"
    R"json("qx.raid.pd.smart_temperature_critical":{"code":10012,"severity":"critical","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},)json"
    R"json("qx.raid.pd.smart_falls_below_spare_threshold":{"code":10013,"severity":"critical","messages":{"0":"The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},"once_event":true},)json"
    R"json("qx.raid.pd.smart_degraded":{"code":10014,"severity":"critical","messages":{"0":"The reliability of Physical Drive ${pd_id} has been degraded due to significant media related errors. Critical Warning error code: ${error_code}."},"once_event":true},)json"
    R"json("qx.raid.pd.smart_read_only":{"code":10015,"severity":"critical","messages":{"0":"The media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}."},"once_event":true},)json"
    R"json("qx.raid.pd.smart_backup_device_failed":{"code":10016,"severity":"critical","messages":{"0":"The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."},"once_event":true},)json"
    R"json("qx.raid.pd.smart_persistent_memory_region_read_only":{"code":10017,"severity":"critical","messages":{"0":"The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."},"once_event":true},)json"
    R"json("qx.raid.pd.smart_wearout_warning":{"code":10018,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."},"once_event":true},)json"
    R"json("qx.raid.pd.smart_wearout_critical":{"code":10019,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},"once_event":true},)json"
    R"json("qx.raid.dg.state_failed":{"code":20000,"severity":"fatal","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to failed."}},)json"
    R"json("qx.raid.dg.state_offline":{"code":20001,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to offline."}},)json"
    R"json("qx.raid.dg.state_degraded":{"code":20002,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."}},)json"
    R"json("qx.raid.dg.state_rescue":{"code":20003,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."}},)json"
    R"json("qx.raid.dg.state_partially_degraded":{"code":20004,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."}},)json"
    R"json("qx.raid.dg.state_optimal":{"code":20005,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."}},)json"
    R"json("qx.raid.dg.state_recovery":{"code":20006,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."}},)json"
    R"json("qx.raid.dg.state_init":{"code":20007,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to init."}},)json"
    R"json("qx.raid.dg.state_resync":{"code":20008,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to resync."}},)json"
    R"json("qx.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been successfully created."}},)json"
    R"json("qx.raid.dg.deleted":{"code":20010,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been deleted."}},)json"
    R"json("qx.raid.dg.cc_aborted_manually":{"code":20011,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted manually."}},)json"
    R"json("qx.raid.dg.cc_aborted_dg_deletion":{"code":20012,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's deletion."}},)json"
    R"json("qx.raid.dg.cc_aborted_cx_migration":{"code":20013,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."}},)json"
    R"json("qx.raid.dg.cc_aborted_dg_inactive":{"code":20014,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."}},)json"
    R"json("qx.raid.dg.cc_completed_manual":{"code":20015,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has been completed."}},)json"
    R"json("qx.raid.dg.cc_completed_scheduled":{"code":20016,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has been completed."}},)json"
    R"json("qx.raid.dg.cc_started_manual":{"code":20017,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has been started."}},)json"
    R"json("qx.raid.dg.cc_started_scheduled":{"code":20018,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has been started."}},)json"
    R"json("qx.raid.dg.cc_inconsist_fixed":{"code":20019,"severity":"info","messages":{"0":"Inconsistency fixed in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."}},)json"
    R"json("qx.raid.dg.cc_inconsist_found":{"code":20020,"severity":"critical","messages":{"0":"Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."}},)json"
    R"json("qx.raid.dg.cc_aborted_stop_on_error":{"code":20021,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to an inconsistency under the stop-on-error policy."}},)json"
    R"json("qx.raid.dg.cc_aborted_inconsist":{"code":20022,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to too many inconsistencies."}},)json"
    R"json("qx.raid.dg.jr_started":{"code":20023,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been started."}},)json"
    R"json("qx.raid.dg.jr_done":{"code":20024,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."}},)json"
    R"json("qx.raid.dg.jr_waited":{"code":20025,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."}},)json"
    R"json("qx.raid.dg.jr_corrupted":{"code":20026,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has failed due to a corrupted journal."}},)json"
    R"json("qx.raid.dg.1_2_x_cc_start":{"code":20027,"severity":"info","messages":{"0":"DG${dg_id} CC has started."}},)json"
    R"json("qx.raid.dg.1_2_x_inconsist_fixed":{"code":20028,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at: DG block range: ${dg_offset}"}},)json"
    R"json("qx.raid.dg.1_2_x_inconsist_found":{"code":20029,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"}},)json"
    R"json("qx.raid.dg.set_readonly":{"code":20035,"severity":"info","messages":{"0":"Read-only mode of the Drive Group ${dg_id} has been enabled."},"description":"Read-only mode of the drive group has been enabled."},)json"
    R"json("qx.raid.dg.unset_readonly":{"code":20036,"severity":"info","messages":{"0":"Read-only mode of the Drive Group ${dg_id} has been disabled."},"description":"Read-only mode of the drive group has been disabled."},)json"
    R"json("qx.raid.dg.1_2_x_cc_completed":{"code":20030,"severity":"info","messages":{"0":"DG${dg_id} CC has completed."}},)json"
    R"json("qx.raid.vd.inconsist_fixed":{"code":30000,"severity":"info","messages":{"0":"Inconsistency fixed in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."}},)json"
    R"json("qx.raid.vd.inconsist_found":{"code":30001,"severity":"critical","messages":{"0":"Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."}},)json"
    R"json("qx.raid.vd.created":{"code":30002,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."}},)json"
    R"json("qx.raid.vd.deleted":{"code":30003,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},)json"
    R"json("qx.raid.vd.stripe_cache_deleted":{"code":30004,"severity":"info","messages":{"0":"Stripe cache of Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},)json"
    R"json("qx.raid.vd.stripe_cache_created":{"code":30005,"severity":"info","messages":{"0":"Stripe cache of Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."}},)json"
    R"json("qx.raid.vd.1_2_x_inconsist_fixed":{"code":30006,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},)json"
    R"json("qx.raid.vd.1_2_x_inconsist_found":{"code":30007,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},)json"
    R"json("qx.raid.ctlr.temperature_over_gpu_max":{"code":40001,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."}},)json"
    R"json("qx.raid.ctlr.temperature_over_mem_max":{"code":40002,"severity":"warning","messages":{"0":"The memory temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the memory threshold of ${threshold_temp} degrees."}},)json"
    R"json("qx.raid.ctlr.temperature_over_slowdown":{"code":40003,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller slowdown."}},)json"
    R"json("qx.raid.ctlr.temperature_over_shutdown":{"code":40004,"severity":"critical","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller shutdown."}},)json"
    R"json("qx.raid.ctlr.throttle_application_clock_setting":{"code":40005,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been limited by the applications clocks setting. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_display_clock_setting":{"code":40006,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been limited by the display clock setting. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_hw_power_brake_slowdown":{"code":40007,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been slowed down by the hardware power brake. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_hw_slowdown":{"code":40008,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been slowed down by the hardware. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_hw_thermal_slowdown":{"code":40009,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been slowed down by the hardware due to its temperature. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_sw_power_brake_slowdown":{"code":40010,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been slowed down by the software power cap. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_sw_thermal_slowdown":{"code":40011,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks have been slowed down by the software due to its temperature. Throttle error code: ${error_code}."}},)json"
    R"json("qx.raid.ctlr.throttle_sync_boost":{"code":40012,"severity":"warning","messages":{"0":"Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."}}})json";

}  // namespace

// The view covers one JSON object that maps each event name to its numeric code, severity and
// message texts. The opening brace sits in the first literal and the closing one in the last, and
// the lines between end in a comma, so an entry added or moved at either end must keep that
// punctuation or the joined text no longer parses. Codes and ${...} names have to agree with the
// code that records the events: the consistency check sends 20014 with the keys dg_id and dg_st,
// which are the two placeholders in that message.
std::string_view BuiltinCatalogueText() {
  // sizeof counts the terminating NUL of the array, so one is taken off to keep it out of the JSON
  // text; a literal "{}" has size 3 and gives a view of length 2. The array has static storage, so
  // the view stays valid for the whole run and the caller owns nothing.
  return std::string_view(kBuiltinCatalogue, sizeof(kBuiltinCatalogue) - 1);
}

}  // namespace tolva
