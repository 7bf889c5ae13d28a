/*
 * Builds the describe command and the handlers behind its drive group, physical drive and virtual
 * drive subcommands. A handler checks its words first, then picks a source by ID: numbers up to
 * the engine limits are asked of the engine over gRPC, larger ones are looked up in the MD
 * configuration. Both routes fill a Json record with the same keys, so one printer per object
 * serves either source. The record and that printer then go together to OutputCommandResult. A key
 * added to one branch must be added to the other, because the printers read keys without checking
 * that they exist.
 */
#include "ctl/subcmd/describe/describe.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "ctl/common/args.h"
#include "ctl/common/objects.h"
#include "ctl/common/size_text.h"
#include "ctl/common/trim.h"
#include "ctl/mdutil/md_store.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvoutput/state_text.h"
#include "ctl/tvoutput/table.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// Inclusive limit: DG 3 is asked of the engine and DG 4 is looked up in the MD configuration.
// Negative IDs also compare as below it and so go to the engine.
constexpr int32_t kMaxEngineDgId = 3;
// Inclusive as well: PD 31 goes to the engine, PD 32 to the MD configuration.
constexpr int32_t kMaxEnginePdId = 31;
// The prefix the engine gives the NQNs of its virtual drives; imported MD volumes share it.
constexpr char kVirtualDriveNqnPrefix[] = "nqn.2021-01.com.quorvex:";

// A signed decimal number within [min, max]; the reader's complaint otherwise.
Status ReadNumber(const std::string& word, int64_t min, int64_t max, int64_t* value) {
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE from earlier work would
  // make a good number fail the range check below.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(word.c_str(), &end, 10);
  // An empty word needs its own test because strtoll then leaves end on the terminator, just as
  // after a clean parse. The leading space is tested because strtoll would skip it. Trailing text
  // is caught through end: "12x" stops at the x.
  if (word.empty() || *end != '\0' || word[0] == ' ') {
    return Status::Plain(fmt::format("parsing \"{}\": invalid syntax", word));
  }
  // On overflow strtoll returns the nearest long long limit, so ERANGE is tested too; the
  // comparison alone would miss it if a caller passed bounds that wide. The output is written only
  // after both checks, so a failed read leaves the caller's value untouched.
  if (errno == ERANGE || parsed < min || parsed > max) {
    return Status::Plain(fmt::format("parsing \"{}\": value out of range", word));
  }
  *value = parsed;
  return Status();
}

// Pads the label to 20 columns so that values line up: "DG ID:" is 6 characters and gets 14
// spaces. A label longer than 20 is not cut; it pushes its value to the right.
std::string Labelled(const std::string& label, const std::string& value) {
  return fmt::format("{:<20}{}\n", label, value);
}

// Anything but an object, such as the null stored when there are no attributes, yields no lines.
// Attribute values must be Json strings, since get<std::string> throws on a boolean or a number.
std::string AttributeLines(const Json& attrs) {
  std::string lines;
  if (!attrs.is_object()) return lines;
  for (const auto& [key, value] : attrs.items()) {
    // The 20 spaces match the label width in Labelled, which puts attributes under the value
    // column.
    lines += std::string(20, ' ') + key + " = " + value.get<std::string>() + "\n";
  }
  return lines;
}

// Joins the three state fields as "State (Progress Status)". An empty Progress drops the whole
// bracket, Status included, so a source without progress stores "" for both. All three keys must
// be present and hold strings; null would throw on conversion.
std::string ComposedState(const Json& record) {
  std::string state = record["State"];
  std::string progress = record["Progress"];
  if (progress.empty()) return state;
  return state + " (" + progress + " " + record["Status"].get<std::string>() + ")";
}

// Sizes of 1000 bytes or more carry the exact count as well.
std::string SizeWithBytes(uint64_t bytes) {
  // 999 gives only the size text, while 1000 is followed by " (1000 B)", so rounding in the short
  // form never hides the real count.
  std::string text = DecimalSizeText(bytes);
  return bytes >= 1000 ? text + " (" + std::to_string(bytes) + " B)" : text;
}

// Turns a 128-bit counter, delivered as two 64-bit halves, into decimal text. With low 0 and high
// 1 the result is 18446744073709551616. The digits are produced by hand because std::to_string has
// no overload for __int128.
std::string BigNumber(uint64_t low, uint64_t high) {
  // The high half is widened before the shift; shifting a 64-bit value by 64 would be undefined.
  unsigned __int128 value = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below does not run for zero and would return an empty string.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // Digits come out lowest first, so each goes to the front: 120 grows as "0", "20", "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Returns an array of Key/Value pairs rather than one object, which keeps the entries in the order
// written here. Values are stored as text because PrintPhysicalDrive reads them with
// get<std::string>. Counters that arrive as low and high halves go through BigNumber; the rest fit
// std::to_string.
Json SMARTLog(const tvapi::NVMeSMARTLog& log) {
  auto entry = [](const std::string& key, const std::string& value) {
    return Json{{"Key", key}, {"Value", value}};
  };
  // The value is taken as Celsius, and Kelvin is derived with a whole-number offset: 35 prints as
  // "35°C (308 Kelvin)".
  int temperature = static_cast<int>(log.temperature());
  return Json::array({
      entry("Critical Warning", std::to_string(log.critical_warning())),
      entry("Composite Temperature",
            fmt::format("{}°C ({} Kelvin)", temperature, temperature + 273)),
      entry("Available Spare", std::to_string(log.available_spare()) + "%"),
      entry("Available Spare Threshold", std::to_string(log.spare_thresh()) + "%"),
      entry("Percentage Used", std::to_string(log.percent_used()) + "%"),
      entry("Endurance Group Critical Warning Summary",
            std::to_string(log.endurance_group_critical_warning_summary())),
      entry("Data Units Read", BigNumber(log.data_units_read_low(), log.data_units_read_high())),
      entry("Data Units Written",
            BigNumber(log.data_units_written_low(), log.data_units_written_high())),
      entry("Host Read Commands", BigNumber(log.host_reads_low(), log.host_reads_high())),
      entry("Host Write Commands", BigNumber(log.host_writes_low(), log.host_writes_high())),
      entry("Controller Busy Time",
            BigNumber(log.controller_busy_time_low(), log.controller_busy_time_high())),
      entry("Power Cycles", BigNumber(log.power_cycles_low(), log.power_cycles_high())),
      entry("Power On Hours", BigNumber(log.power_on_hours_low(), log.power_on_hours_high())),
      entry("Unsafe Shutdown", BigNumber(log.unsafe_shutdown_low(), log.unsafe_shutdown_high())),
      entry("Media and Data Integrity Errors",
            BigNumber(log.media_errors_low(), log.media_errors_high())),
      entry(
          "Number of Error Information Log Entries",
          BigNumber(log.number_of_error_log_entries_low(), log.number_of_error_log_entries_high())),
      entry("Warning Composite Temperature Time",
            std::to_string(log.warning_composite_temperature_time())),
      entry("Critical Composite Temperature Time",
            std::to_string(log.critical_composite_temperature_time())),
      entry("Thermal Management T1 Transition Count",
            std::to_string(log.thermal_temperature_1_transition_count())),
      entry("Thermal Management T2 Transition Count",
            std::to_string(log.thermal_temperature_2_transition_count())),
      entry("Thermal Management T1 Total Time",
            std::to_string(log.thermal_temperature_1_total_time())),
      entry("Thermal Management T2 Total Time",
            std::to_string(log.thermal_temperature_2_total_time())),
  });
}

// --- physical_drive ---

void PrintPhysicalDrive(const Json& pd) {
  // Text fields convert from Json to std::string implicitly, which throws on null. That is why the
  // MD record uses "" for text it lacks and keeps null for Attributes and SMARTLog, which are
  // tested before use.
  std::string text =
      Labelled("PD ID:", std::to_string(pd["PdId"].get<int32_t>())) +
      Labelled("DG ID:", std::to_string(pd["DgId"].get<int32_t>())) +
      Labelled("Slot ID:", std::to_string(pd["SlotId"].get<int32_t>())) +
      Labelled("GUID:", pd["GUID"]) + Labelled("Model:", pd["Model"]) +
      Labelled("Serial:", pd["Serial"]) + Labelled("Capacity:", DecimalSizeText(pd["Capacity"])) +
      Labelled("State:", ComposedState(pd)) + Labelled("Device Path:", pd["DevicePath"]) +
      Labelled("Numa Node:", pd["NumaNode"]) + fmt::format("{:<20}\n", "Attributes:") +
      AttributeLines(pd["Attributes"]) + fmt::format("{:<20}\n", "SMART Log:");
  // With a null log only the "SMART Log:" heading is printed.
  if (pd["SMARTLog"].is_array()) {
    for (const auto& entry : pd["SMARTLog"]) {
      text += fmt::format("{}{:<40} : {:<30}\n", std::string(20, ' '),
                          entry["Key"].get<std::string>(), entry["Value"].get<std::string>());
    }
  }
  WriteStdout(text);
}

// Takes one PD ID and fills the record from the engine or the MD configuration. Syntax errors and
// engine failures end in OutputFailure, whereas an ID absent from the MD configuration is reported
// through PrintCommandResult.
Status RunDescribePhysicalDrive(Command& command, const Words& args) {
  std::string message = ExactArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  int64_t word = 0;
  Status status = ReadNumber(args[0], -4294967296LL, 4294967295LL, &word);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified PD ID incorrect format: " + status.message()));
  }
  // The accepted range is wider than 32 bits, and the casts keep the low 32: 4294967295 becomes -1
  // and -4294967296 becomes 0. The source is chosen from the converted value, so both of these go
  // to the engine.
  int32_t pd_id = static_cast<int32_t>(static_cast<uint32_t>(word));
  Json record;
  if (pd_id <= kMaxEnginePdId) {
    Status call;
    TolvaAPIClient* client = ClientForCommand(command, &call);
    // Without a client, the status that ClientForCommand stored in call is returned as it stands,
    // with no OutputFailure here.
    if (client == nullptr) return call;
    tvapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    tvapi::PhysicalDriveDescribeReply reply;
    // The raw context pointer is used only within this statement, so a context returned by value
    // outlives the synchronous call. Storing the pointer for later use would break that.
    status = FromGrpc(client->Public().PhysicalDriveDescribe(CallContext().get(), request, &reply));
    if (!status.ok()) return OutputFailure(command, status);
    const auto& pd = reply.physical_drive_detail();
    StateText state = GetPDIState(pd);
    // Capacity is converted from sectors to bytes. Model and serial lose their trailing blanks,
    // since NVMe pads these strings with spaces. The locating flag is stored as "true" or "false"
    // text for AttributeLines, and a negative NUMA node becomes "N/A".
    record = {{"SlotId", pd.slot_id()},
              {"DgId", pd.dg_id()},
              {"PdId", pd.pd_id()},
              {"GUID", pd.guid()},
              {"Model", TrimRight(pd.model())},
              {"Serial", TrimRight(pd.serial())},
              {"Capacity", pd.sector_num() * kSectorBytes},
              {"State", state.state},
              {"Progress", state.progress},
              {"Status", state.status},
              {"DevicePath", pd.devpath()},
              {"Attributes", Json{{"hotspare", pd.hotspare()},
                                  {"locating", pd.is_locating() ? "true" : "false"}}},
              {"NumaNode", pd.numa_node() < 0 ? "N/A" : std::to_string(pd.numa_node())},
              {"SMARTLog", SMARTLog(pd.smart_log())}};
  } else {
    tvapi::MDConfig config;
    bool loaded = mdutil::LoadMDConfig(&config).ok();
    auto found = config.pd_map().find(static_cast<uint32_t>(pd_id));
    // A configuration that fails to load and an ID that is not in it give the same answer, for
    // example "PD40 does not exist".
    if (!loaded || found == config.pd_map().end()) {
      return PrintCommandResult(command, Status::Plain(fmt::format("PD{} does not exist", pd_id)),
                                fmt::format("PD{}", pd_id));
    }
    const auto& pd = found->second;
    // The trimmed GUID is the key for both the state lookup and the device path below, so both
    // must use this copy.
    std::string guid = Trim(pd.guid());
    // The drive's state is derived from its group's entry, so a drive whose group is not in the
    // configuration is shown as UNKNOWN.
    auto dg = config.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
    std::string state =
        dg == config.dg_map().end() ? "UNKNOWN" : mdutil::GetPDState(dg->second, guid);
    std::string devpath;
    // The result is not checked; if nothing is written to devpath, the record carries an empty
    // path.
    mdutil::GetNvmeDevicePath(guid, &devpath);
    // Keeps the same keys as the engine record, with -1, "" or null where this source supplies no
    // value. Capacity is used as a byte count directly, with no sector multiplication. The empty
    // Progress makes ComposedState print the state alone.
    record = {{"SlotId", -1},
              {"DgId", pd.dg_id()},
              {"PdId", pd_id},
              {"GUID", guid},
              {"Model", TrimRight(pd.model())},
              {"Serial", ""},
              {"Capacity", pd.capacity()},
              {"State", state},
              {"Progress", ""},
              {"Status", ""},
              {"DevicePath", devpath},
              {"Attributes", nullptr},
              {"NumaNode", ""},
              {"SMARTLog", nullptr}};
  }
  // The printer captures record by reference, so it has to run before this function returns.
  OutputCommandResult(command, Status(), record, [&] { PrintPhysicalDrive(record); });
  return Status();
}

// --- drive_group ---

std::string ModeStr(const tvapi::DriveGroupInfo& dg) {
  // Rescue is tested first, so a group with both flags set shows only "(Rescue)".
  std::string mode = TransformState(DriveGroupModeName(dg.mode()));
  if (dg.is_rescue_mode_enabled()) return mode + " (Rescue)";
  if (dg.is_readonly_mode_enabled()) return mode + " (Read-Only)";
  return mode;
}

void PrintDriveGroup(const Json& dg) {
  // Joins the IDs with single spaces, so 0, 1 and 2 print as "[0 1 2]". A null list and an empty
  // array both print as "[]", which matters because the two sources differ in which one they
  // store.
  std::string ids;
  if (dg["PdIds"].is_array()) {
    for (const auto& id : dg["PdIds"])
      ids += (ids.empty() ? "" : " ") + std::to_string(id.get<int32_t>());
  }
  WriteStdout(Labelled("DG ID:", std::to_string(dg["DgId"].get<int32_t>())) +
              Labelled("Mode:", dg["Mode"]) + Labelled("Capacity:", SizeWithBytes(dg["Capacity"])) +
              Labelled("Free Space:", SizeWithBytes(dg["Free"])) +
              Labelled("Used Space:", SizeWithBytes(dg["Used"])) +
              Labelled("State:", ComposedState(dg)) + Labelled("PD IDs:", "[" + ids + "]") +
              Labelled("Number of VDs:", std::to_string(dg["NumOfVds"].get<int32_t>())) +
              fmt::format("{:<20}\n", "Attributes:") + AttributeLines(dg["Attrs"]));
}

// Follows the same pattern as the physical drive handler: one ID, one of two sources, one record
// for PrintDriveGroup.
Status RunDescribeDriveGroup(Command& command, const Words& args) {
  std::string message = ExactArgs(args, 1);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  int64_t dg_id = 0;
  // Only -8 to 7 is accepted, so "8" fails here as out of range and the MD configuration is
  // consulted only for groups 4 to 7.
  Status status = ReadNumber(args[0], -8, 7, &dg_id);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified DG ID incorrect format: " + status.message()));
  }
  Json record;
  if (dg_id <= kMaxEngineDgId) {
    Status call;
    TolvaAPIClient* client = ClientForCommand(command, &call);
    if (client == nullptr) return call;
    tvapi::DriveGroupDescribeRequest request;
    request.set_dg_id(static_cast<int32_t>(dg_id));
    tvapi::DriveGroupDescribeReply reply;
    status = FromGrpc(client->Public().DriveGroupDescribe(CallContext().get(), request, &reply));
    if (!status.ok()) return OutputFailure(command, status);
    const auto& dg = reply.drive_group();
    StateText state = GetDGIState(dg);
    // An empty list is stored as null, not as an empty array, and so differs in the record though
    // not in the printed text.
    Json ids = dg.pd_ids().empty()
                   ? Json(nullptr)
                   : Json(std::vector<int32_t>(dg.pd_ids().begin(), dg.pd_ids().end()));
    // Iteration order of a protobuf map is not fixed; copying into std::map sorts the attributes
    // by key and keeps the output stable.
    std::map<std::string, std::string> attrs(dg.attrs().begin(), dg.attrs().end());
    // The three sizes arrive as block counts and are stored in bytes, the unit SizeWithBytes
    // expects.
    record = {{"DgId", dg.dg_id()},
              {"Mode", ModeStr(dg)},
              {"Capacity", dg.block_num() * kBlockBytes},
              {"Free", dg.free_block_num() * kBlockBytes},
              {"Used", dg.used_block_num() * kBlockBytes},
              {"State", state.state},
              {"Progress", state.progress},
              {"Status", state.status},
              {"PdIds", ids},
              {"NumOfVds", dg.vd_num()},
              {"Attrs", attrs.empty() ? Json(nullptr) : Json(attrs)}};
  } else {
    tvapi::MDConfig config;
    bool loaded = mdutil::LoadMDConfig(&config).ok();
    auto found = config.dg_map().find(static_cast<uint32_t>(dg_id));
    // As for physical drives, a failed load is reported as a group that does not exist.
    if (!loaded || found == config.dg_map().end()) {
      return PrintCommandResult(command, Status::Plain(fmt::format("DG{} does not exist", dg_id)),
                                fmt::format("DG{}", dg_id));
    }
    const auto& dg = found->second;
    // Starts as an array so that a group without drives gives an empty list. The drive IDs are the
    // keys of the map.
    Json ids = Json::array();
    for (const auto& [pd_id, nqn] : dg.pds()) ids.push_back(pd_id);
    // The whole capacity is reported as used and none as free, and Attrs is null, so only the
    // attribute heading is printed.
    record = {{"DgId", static_cast<int32_t>(dg_id)},
              {"Mode", dg.mode()},
              {"Capacity", dg.capacity()},
              {"Free", 0},
              {"Used", dg.capacity()},
              {"State", mdutil::GetDGState(dg)},
              {"Progress", ""},
              {"Status", ""},
              {"PdIds", ids},
              {"NumOfVds", dg.vds_size()},
              {"Attrs", nullptr}};
  }
  OutputCommandResult(command, Status(), record, [&] { PrintDriveGroup(record); });
  return Status();
}

// --- virtual_drive ---

void PrintVirtualDrive(const Json& vd) {
  // State is printed directly instead of through ComposedState, because virtual drive records have
  // no Progress or Status key. Any rebuild percentage is already part of the state text.
  std::string text = Labelled("DG ID:", std::to_string(vd["DgId"].get<int32_t>())) +
                     Labelled("VD ID:", std::to_string(vd["VdId"].get<int32_t>())) +
                     Labelled("Model:", vd["Model"]) + Labelled("NQN:", vd["NQN"]) +
                     Labelled("DevicePath:", vd["DevicePath"]) +
                     Labelled("Size:", SizeWithBytes(vd["Size"])) +
                     Labelled("State:", vd["State"]) + Labelled("Description:", vd["Description"]);
  // Without targets, "[]" goes on the label's own line and the table is skipped. Otherwise the
  // label stands alone and the table follows it.
  if (vd["Exported"].empty()) {
    WriteStdout(text + Labelled("Exported:", "[]"));
    return;
  }
  WriteStdout(text + fmt::format("{:<20}\n", "Exported:"));
  std::vector<TableRow> rows;
  for (const auto& target : vd["Exported"]) {
    // The cells must stay in the same order as the six column headings passed to PrintTable below.
    rows.push_back({std::to_string(target["Port"].get<int32_t>()), target["TransportType"],
                    target["Address"], target["Interface"], target["AddressFamily"],
                    target["ServiceId"]});
  }
  PrintTable({{"Port", true},
              {"Transport Type"},
              {"Address"},
              {"Interface"},
              {"Address Family"},
              {"Service Id"}},
             rows, 0, false);
}

// Expects the DG ID first and the VD ID second. The source is chosen by the DG ID alone, since a
// virtual drive is looked up within its group.
Status RunDescribeVirtualDrive(Command& command, const Words& args) {
  std::string message = ExactArgs(args, 2);
  if (!message.empty()) return OutputFailure(command, SyntaxError(message));
  int64_t dg_id = 0, vd_id = 0;
  // Both IDs may span the full int32 range, which makes the later int32 casts lossless. Unlike in
  // describe drive_group, DG 8 passes this check and is then looked up in the MD configuration.
  Status status = ReadNumber(args[0], INT32_MIN, INT32_MAX, &dg_id);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified DG ID incorrect format: " + status.message()));
  }
  status = ReadNumber(args[1], INT32_MIN, INT32_MAX, &vd_id);
  if (!status.ok()) {
    return OutputFailure(command,
                         SyntaxError("Specified VD ID incorrect format: " + status.message()));
  }
  Json record;
  if (dg_id <= kMaxEngineDgId) {
    Status call;
    TolvaAPIClient* client = ClientForCommand(command, &call);
    if (client == nullptr) return call;
    tvapi::VirtualDriveDescribeRequest request;
    request.set_vd_id(static_cast<int32_t>(vd_id));
    request.set_dg_id(static_cast<int32_t>(dg_id));
    tvapi::VirtualDriveDescribeReply reply;
    status = FromGrpc(client->Public().VirtualDriveDescribe(CallContext().get(), request, &reply));
    if (!status.ok()) return OutputFailure(command, status);
    const auto& vd = reply.virtual_drive();
    // Created as an array so that a drive with no exported targets yields [] and not null.
    Json exported = Json::array();
    for (const auto& target : vd.exported_targets()) {
      exported.push_back({{"Port", target.port_id()},
                          {"TransportType", target.trans_type()},
                          {"Address", target.iface_ip().ip()},
                          {"Interface", target.iface_ip().interface()},
                          {"AddressFamily", target.addr_fam()},
                          {"ServiceId", target.srvc_id()}});
    }
    record = {{"VdId", vd.vd_id()},
              {"DgId", vd.dg_id()},
              {"Model", vd.model()},
              {"NQN", vd.nqn()},
              {"DevicePath", vd.dev_path()},
              {"Size", vd.block_num() * kBlockBytes},
              {"State", TransformState(DriveGroupStateName(vd.state()))},
              {"Description", vd.description()},
              {"Exported", exported}};
  } else {
    tvapi::MDConfig config;
    bool loaded = mdutil::LoadMDConfig(&config).ok();
    auto dg = config.dg_map().find(static_cast<uint32_t>(dg_id));
    // The group is checked before its drive map is touched, since dg must not be dereferenced at
    // end(). A failed load takes this exit as well.
    if (!loaded || dg == config.dg_map().end()) {
      return OutputFailure(command, NonExistError(fmt::format("DG{} does not exist", dg_id)));
    }
    auto found = dg->second.vds().find(static_cast<int32_t>(vd_id));
    if (found == dg->second.vds().end()) {
      return OutputFailure(command, NonExistError(fmt::format("VD{} does not exist", vd_id)));
    }
    const auto& vd = found->second;
    mdutil::MD md;
    // If the array cannot be queried by its UUID, the drive counts as OFFLINE. REBUILD can
    // therefore come only from a successful query, so SyncStatus is read only after md was filled.
    std::string state = mdutil::GetMDInfoByUUID(vd.md_uuid(), &md).ok() ? md.State : "OFFLINE";
    // Two decimals are kept: a SyncStatus of 45.5 gives "REBUILD (45.50%)".
    if (state == "REBUILD") state = fmt::format("{} ({:2.2f}%)", state, md.SyncStatus);
    // With an error_code, read_symlink reports a missing link here instead of throwing, and
    // DevicePath is then left empty.
    std::error_code error;
    // Such links usually hold a relative target like ../../md127. Only its last component is used,
    // giving /dev/md127, so the relative part need not be resolved.
    std::filesystem::path target = std::filesystem::read_symlink(
        mdutil::HostPath("/dev/disk/by-id/md-uuid-" + vd.md_uuid()), error);
    // Size is taken as bytes, without the block multiplication of the engine branch. The NQN is
    // composed from the shared prefix and the array's UUID, and Exported is always empty for this
    // source.
    record = {{"VdId", vd.id()},
              {"DgId", vd.dg_id()},
              {"Model", "TOLVA MD"},
              {"NQN", kVirtualDriveNqnPrefix + vd.md_uuid()},
              {"DevicePath", error ? "" : "/dev/" + target.filename().string()},
              {"Size", vd.capacity()},
              {"State", state},
              {"Description", ""},
              {"Exported", Json::array()}};
  }
  OutputCommandResult(command, Status(), record, [&] { PrintVirtualDrive(record); });
  return Status();
}

}  // namespace

// Assembles the command tree and hands its ownership to the caller. The three handlers above are
// attached to their subcommands here; the config and consistency check subcommands come from their
// own factory functions.
std::unique_ptr<Command> NewDescribeCmd() {
  auto command = std::make_unique<Command>("describe");
  command->aliases = {"desc"};
  command->short_help = "Show details of a RAID component";
  command->long_help = command->short_help;
  command->example =
      "  # Show details of DG0 information\n"
      "    tolvactl describe drive_group 0\n"
      "\n"
      "  # Show details of PD0 information.\n"
      "    tolvactl describe physical_drive 0\n"
      "\n"
      "  # Show details LED config information.\n"
      "    tolvactl describe config led\n"
      "\n"
      "  # Show detail information of VD1 from DG0\n"
      "    tolvactl describe virtual_drive 0 1\n"
      "\n"
      "  # Show CC configs and status\n"
      "    tolvactl describe consistency_check";
  // Set on the parent command only; the subcommands created here are given no check of their own
  // in this function.
  command->check = CommonCheck;

  auto dg = NewObjectCmd("drive_group <DG_ID>", "Describe drive group information");
  dg->example = "  # Describe DG0\n    tolvactl describe dg 0";
  dg->run = RunDescribeDriveGroup;
  // Add takes over the subcommand and leaves dg null, so its example and run must be set before
  // this line. The same holds for vd and pd below.
  command->Add(std::move(dg));

  auto vd = NewObjectCmd("virtual_drive <DG_ID> <VD_ID>", "Describe virtual drive information");
  vd->example = "\n  # Describe VD1 from DG0\n    tolvactl describe vd 0 1";
  vd->run = RunDescribeVirtualDrive;
  command->Add(std::move(vd));

  auto pd = NewObjectCmd("physical_drive <PD_ID>", "Describe physical drive");
  pd->example = "  # Describe PD0\n    tolvactl describe pd 0";
  pd->run = RunDescribePhysicalDrive;
  command->Add(std::move(pd));

  command->Add(NewDescribeConfigCmd());
  command->Add(NewDescribeCCCmd());
  return command;
}

}  // namespace tolvactl
