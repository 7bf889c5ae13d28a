/*
 * Builds the list verb and carries out its drive, drive group and virtual drive listings. A
 * listing checks its flags, asks the engine, filters the reply into JSON rows, sorts them and
 * passes them to OutputCommandResult with a callback that prints the same rows as a table. Drive
 * group ids decide where data comes from: ids up to 3 are requested from the engine, higher ones
 * are looked up in the MD configuration, so three of the listings merge rows from both sources.
 * The row keys tie these steps together: sorting and printing read them by name, so a renamed key
 * must change in all of them.
 */
#include "ctl/subcmd/list/list.h"

#include <algorithm>
#include <filesystem>
#include <memory>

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

// The engine's own drive groups are 0 to 3; imported MD drive groups have higher ids.
constexpr int32_t kMaxEngineDgId = 3;

// Turns the negative ids that mean "none" into text, so 0 stays a real id: 0 gives "0" and -1
// gives "N/A". The result is a string in the JSON too, not a number.
std::string IdOrNA(int32_t id) {
  return id < 0 ? "N/A" : std::to_string(id);
}

// Reports the error itself before returning it, so callers just pass a failed status on and must
// not print it again.
Status NoArguments(Command& command, const Words& args) {
  if (!args.empty()) return OutputFailure(command, SyntaxError("Requires no argument"));
  return Status();
}

// The row list of a table as the rows of a JSON list, in the record's field order.
void PrintRows(const Json& rows, const char* empty_message, const std::vector<TableColumn>& columns,
               size_t limit, const std::function<TableRow(const Json&)>& row_of) {
  // An empty list yields a message on stderr and no table heading, which leaves stdout empty for
  // scripts that read it.
  if (rows.empty()) {
    WriteStderr(std::string(empty_message) + "\n");
    return;
  }
  std::vector<TableRow> table;
  for (const auto& row : rows) table.push_back(row_of(row));
  PrintTable(columns, table, limit, false);
}

// Measures the widest value in code points rather than bytes, so a multi-byte character counts
// once. Callers pass the result as the table's limit, sized to the longest NQN or GUID of this
// run. It returns 0 for no rows, and the key must hold a string in every row.
size_t LongestText(const Json& rows, const char* key) {
  size_t longest = 0;
  for (const auto& row : rows) longest = std::max(longest, CodePoints(row[key].get<std::string>()));
  return longest;
}

// The key's JSON type decides the order. Numbers sort by value, so group 2 comes before group 10,
// while text sorts by character, so "/dev/nvme10n1" comes before "/dev/nvme2n1". Being stable, the
// sort leaves rows with equal keys in the order they were gathered.
void SortBy(Json* rows, const char* key) {
  std::stable_sort(rows->begin(), rows->end(),
                   [key](const Json& a, const Json& b) { return a[key] < b[key]; });
}

// --- nvme_drive ---

Status RunListNVMeDrive(Command& command) {
  tvapi::NVMeDriveListReply reply;
  Status status = CallEngine(command, [&](TolvaAPIClient& client) {
    return client.Public().NVMeDriveList(CallContext().get(), {}, &reply);
  });
  if (!status.ok()) return status;
  int32_t numa = command.Int32Flag("numa-node");
  Json rows = Json::array();
  for (const auto& drive : reply.nvme_drives()) {
    // A bound drive is already taken, so it can't be offered for creating a physical drive.
    if (drive.binded()) continue;
    // Node 0 is a valid choice, which is why the filter is switched off by a negative value and
    // not by zero. With --numa-node=0, a drive reporting node -1 is dropped.
    if (numa >= 0 && drive.numa_node() != numa) continue;
    // NVMe pads its model and serial fields with spaces, hence the trimming. Capacity stays a
    // plain number here and becomes readable text when the table is printed. Serial is kept in the
    // rows although the table has no column for it.
    rows.push_back({{"DevPath", drive.dev_path()},
                    {"Model", TrimRight(drive.model())},
                    {"Serial", TrimRight(drive.serial())},
                    {"NQN", TrimRight(drive.nqn())},
                    {"Nsid", drive.nsid()},
                    {"Capacity", drive.capacity()},
                    {"Numa", IdOrNA(drive.numa_node())},
                    {"Address", drive.address()}});
  }
  SortBy(&rows, "DevPath");
  OutputCommandResult(command, Status(), rows, [&] {
    PrintRows(rows, "No NVMe drives can be listed",
              {{"Device Path"},
               {"Model"},
               {"NQN/WWID"},
               {"NSID", true},
               {"Capacity"},
               {"Numa Node"},
               {"Address"}},
              LongestText(rows, "NQN"), [](const Json& row) -> TableRow {
                // Cells carry no names, so their order has to match the headings above; a column
                // added in one place must be added in the other.
                return {row["DevPath"],
                        row["Model"],
                        row["NQN"],
                        std::to_string(row["Nsid"].get<int32_t>()),
                        DecimalSizeText(row["Capacity"]),
                        row["Numa"],
                        row["Address"]};
              });
  });
  return Status();
}

// The argument check is attached as the validate step here, so the run step can drop the words.
// The other listings in this file call NoArguments at the start of their run function instead.
std::unique_ptr<Command> NewListNVMeDriveCmd() {
  auto command = NewObjectCmd("nvme_drive", "List NVMe drives");
  command->example =
      "  # List all NVMe drives that can be created as PD.\n"
      "  tolvactl list nvme_drive";
  command->AddInt32("numa-node", 'n', -1, "Filter by numa node");
  command->validate = NoArguments;
  command->run = [](Command& c, const Words&) { return RunListNVMeDrive(c); };
  return command;
}

// --- physical_drive ---

Json PhysicalDriveRow(uint32_t pd_id, const std::string& dg_id, const std::string& devpath,
                      const std::string& guid, const std::string& model, const std::string& serial,
                      uint64_t capacity, const std::string& slot, const StateText& state,
                      const std::string& numa) {
  // Gives engine and MD drives the same set of keys, so one table callback can print both. Many
  // neighbouring parameters are strings, so two swapped arguments would still compile and simply
  // show up under the wrong heading.
  return {{"PdId", pd_id},          {"DgId", dg_id},
          {"Devpath", devpath},     {"Guid", guid},
          {"Model", model},         {"Serial", serial},
          {"Capacity", capacity},   {"SlotId", slot},
          {"State", state.state},   {"Progress", state.progress},
          {"Status", state.status}, {"Numa", numa}};
}

// Merges two sources that are chosen by the flags. Without flags both are read; --dg-id=0 reads
// both but keeps group 0; --dg-id=5 skips the engine; --free and --locating leave out the MD
// configuration.
Status RunListPhysicalDrive(Command& command, const Words& args) {
  Status status = NoArguments(command, args);
  if (!status.ok()) return status;
  int32_t dg_id = command.Int32Flag("dg-id");
  bool free = command.BoolFlag("free");
  bool locating = command.BoolFlag("locating");
  int32_t numa = command.Int32Flag("numa-node");
  // A free drive belongs to no group, so the two filters contradict each other. The value -1
  // stands for "no group given" throughout this function.
  if (free && dg_id != -1) {
    return OutputFailure(command, SyntaxError("Cannot specify DG when listing free PDs"));
  }
  // The request tells the engine to return everything only if neither filter is set: no flags give
  // true, while --dg-id=0 or --free gives false.
  bool all = !(dg_id != -1 || free);
  Json rows = Json::array();
  // The default -1 also passes this test, so a listing without a group still asks the engine. A
  // group such as 5 does not, and then no engine call is made.
  if (dg_id <= kMaxEngineDgId) {
    tvapi::PhysicalDriveListRequest request;
    request.set_dg_id(dg_id);
    request.set_all(all);
    request.set_free(free);
    tvapi::PhysicalDriveListReply reply;
    status = CallEngine(command, [&](TolvaAPIClient& client) {
      return client.Public().PhysicalDriveList(CallContext().get(), request, &reply);
    });
    if (!status.ok()) return status;
    for (const auto& pd : reply.physical_drives()) {
      // The request has no locating or NUMA setting here, so both filters are applied to the
      // reply.
      if (locating && !pd.is_locating()) continue;
      if (numa >= 0 && pd.numa_node() != numa) continue;
      // The engine reports a size in sectors, so it is multiplied into bytes to agree with the MD
      // rows, whose capacity is taken over as it stands.
      rows.push_back(PhysicalDriveRow(
          static_cast<uint32_t>(pd.pd_id()), IdOrNA(pd.dg_id()), pd.devpath(), TrimRight(pd.guid()),
          TrimRight(pd.model()), TrimRight(pd.serial()), pd.sector_num() * kSectorBytes,
          IdOrNA(pd.slot_id()), GetPDAState(pd), IdOrNA(pd.numa_node())));
    }
  }
  if (!free && !locating) {
    tvapi::MDConfig config;
    if (!mdutil::LoadMDConfig(&config).ok()) {
      return OutputFailure(command, GeneralError("Failed to load MD config"));
    }
    // Asking for an imported group that the configuration lacks is an error, not an empty list.
    // Testing the range first also means that -1 is never cast to unsigned and looked up.
    if (dg_id > kMaxEngineDgId && !config.dg_map().contains(static_cast<uint32_t>(dg_id))) {
      return OutputFailure(command, NonExistError(fmt::format("DG{} not found", dg_id)));
    }
    for (const auto& [id, pd] : config.pd_map()) {
      if (dg_id != -1 && pd.dg_id() != dg_id) continue;
      // The trimmed GUID serves as the lookup key for both the device path and the drive's state,
      // as well as being the text shown.
      std::string guid = Trim(pd.guid());
      std::string devpath;
      mdutil::GetNvmeDevicePath(guid, &devpath);
      auto dg = config.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
      // A drive whose group the configuration lacks has no state to read.
      std::string state =
          dg == config.dg_map().end() ? "UNKNOWN" : mdutil::GetPDState(dg->second, guid);
      // Serial, progress, status and NUMA node are left blank for MD drives. The blank progress
      // makes the table show the state alone.
      rows.push_back(PhysicalDriveRow(static_cast<uint32_t>(pd.id()), IdOrNA(pd.dg_id()), devpath,
                                      guid, TrimRight(pd.model()), "", pd.capacity(), pd.slot_id(),
                                      {state, "", ""}, ""));
    }
  }
  // Engine rows were added first and MD rows after them in map order, so the sort is what
  // interleaves the two by id.
  SortBy(&rows, "PdId");
  OutputCommandResult(command, Status(), rows, [&] {
    PrintRows(rows, "No PDs can be listed",
              {{"PD ID", true},
               {"DG ID"},
               {"Device Path"},
               {"NQN/WWID"},
               {"Model"},
               {"Capacity"},
               {"Slot ID"},
               {"Numa Node"},
               {"State"}},
              LongestText(rows, "Guid"), [](const Json& row) -> TableRow {
                // Progress and status are appended only while something is under way: state
                // "REBUILD", progress "40%" and status "running" would print "REBUILD (40%
                // running)". The JSON rows keep the three values apart.
                std::string state = row["State"];
                std::string progress = row["Progress"];
                if (!progress.empty()) {
                  state += " (" + progress + " " + row["Status"].get<std::string>() + ")";
                }
                return {std::to_string(row["PdId"].get<uint32_t>()),
                        row["DgId"],
                        row["Devpath"],
                        row["Guid"],
                        row["Model"],
                        DecimalSizeText(row["Capacity"]),
                        row["SlotId"],
                        row["Numa"],
                        state};
              });
  });
  return Status();
}

std::unique_ptr<Command> NewListPhysicalDriveCmd() {
  auto command = NewObjectCmd("physical_drive", "List physical drives");
  command->example =
      "  # List all physical drives\n"
      "  tolvactl list physical_drive\n"
      "  # List physical drives without a drive group\n"
      "  tolvactl list physical_drive --free\n"
      "  # List physical drives of DG0\n"
      "  tolvactl list physical_drive --dg-id=0\n"
      "  # List locating physical drives\n"
      "  tolvactl list physical_drive --locating";
  // The run function compares with -1 to see whether a group was asked for, so this default can't
  // change on its own.
  command->AddInt32("dg-id", 'd', -1, "Filter result by drive group ID");
  command->AddInt32("numa-node", 'n', -1, "Filter by numa node");
  command->AddBool("free", 'f', "List unused PDs");
  command->AddBool("locating", 'l', "List locating PDs");
  command->run = RunListPhysicalDrive;
  return command;
}

// Splits ids read from a --dg-id flag into the engine's and the imported MD ones.
Status ReadDgIds(const Command& command, const char* message, std::vector<int32_t>* engine,
                 std::vector<int32_t>* md) {
  // With "0-2,5" the ids 0, 1 and 2 go to engine and 5 goes to md. The vectors are appended to,
  // not cleared, so callers pass empty ones. A parse error is returned with the caller's prefix
  // but not printed; the caller does that.
  std::vector<int32_t> ids;
  Status status = ParseRangedStr2Int32(command.TextListFlag("dg-id"), &ids);
  if (!status.ok()) return SyntaxError(message + status.message());
  for (int32_t id : ids) (id > kMaxEngineDgId ? md : engine)->push_back(id);
  return Status();
}

// A linear search is enough for the few ids typed on a command line.
bool ContainsId(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// --- drive_group ---

Status RunListDriveGroup(Command& command, const Words& args) {
  Status status = NoArguments(command, args);
  if (!status.ok()) return status;
  // Looks at whether the flag was given and not at its value, since every id, including 0, is a
  // meaningful choice.
  bool all = !command.FindFlag("dg-id")->changed;
  std::vector<int32_t> engine_ids, md_ids;
  if (!all) {
    status = ReadDgIds(command, "Specified DG ID in incorrect format: ", &engine_ids, &md_ids);
    if (!status.ok()) return OutputFailure(command, status);
  }
  Json rows = Json::array();
  // When just imported groups are named, the engine is skipped; otherwise it would get a request
  // with no ids and all set to false. So --dg-id=5 works from the MD configuration alone.
  if (all || !engine_ids.empty()) {
    tvapi::DriveGroupListRequest request;
    for (int32_t id : engine_ids) request.add_dg_ids(id);
    request.set_all(all);
    tvapi::DriveGroupListReply reply;
    status = CallEngine(command, [&](TolvaAPIClient& client) {
      return client.Public().DriveGroupList(CallContext().get(), request, &reply);
    });
    if (!status.ok()) return status;
    for (const auto& dg : reply.drive_groups()) {
      StateText state = GetDGAState(dg);
      // Block counts are converted to bytes, the unit in which the table callback formats sizes
      // for both sources.
      rows.push_back({{"DgId", dg.dg_id()},
                      {"Mode", TransformState(DriveGroupModeName(dg.mode()))},
                      {"VdNum", dg.vd_num()},
                      {"Capacity", dg.block_num() * kBlockBytes},
                      {"Free", dg.free_block_num() * kBlockBytes},
                      {"Used", dg.used_block_num() * kBlockBytes},
                      {"State", state.state},
                      {"Progress", state.progress},
                      {"Status", state.status}});
    }
  }
  tvapi::MDConfig config;
  // A configuration that can't be loaded is tolerated here: the engine's groups are still listed.
  // The physical drive listing treats the same failure as an error.
  if (mdutil::LoadMDConfig(&config).ok()) {
    for (const auto& [id, dg] : config.dg_map()) {
      if (!all && !ContainsId(md_ids, static_cast<int32_t>(id))) continue;
      // An imported group is shown as fully used: free is 0 and used equals the capacity.
      rows.push_back({{"DgId", dg.id()},
                      {"Mode", dg.mode()},
                      {"VdNum", dg.vds_size()},
                      {"Capacity", dg.capacity()},
                      {"Free", 0},
                      {"Used", dg.capacity()},
                      {"State", mdutil::GetDGState(dg)},
                      {"Progress", ""},
                      {"Status", ""}});
    }
  }
  SortBy(&rows, "DgId");
  OutputCommandResult(command, Status(), rows, [&] {
    PrintRows(
        rows, "No DGs can be listed",
        {{"DG ID", true}, {"Mode"}, {"VD Num", true}, {"Capacity"}, {"Free"}, {"Used"}, {"State"}},
        0, [](const Json& row) -> TableRow {
          // There are three forms. With neither progress nor status the state stands alone; a
          // status by itself gives "STATE (status)"; with progress it becomes "STATE (progress
          // status)".
          std::string state = row["State"];
          std::string progress = row["Progress"];
          std::string status = row["Status"];
          if (progress.empty() && !status.empty()) state += " (" + status + ")";
          if (!progress.empty()) state += " (" + progress + " " + status + ")";
          return {std::to_string(row["DgId"].get<int32_t>()),
                  row["Mode"],
                  std::to_string(row["VdNum"].get<int32_t>()),
                  DecimalSizeText(row["Capacity"]),
                  DecimalSizeText(row["Free"]),
                  DecimalSizeText(row["Used"]),
                  state};
        });
  });
  return Status();
}

std::unique_ptr<Command> NewListDriveGroupCmd() {
  auto command = NewObjectCmd("drive_group", "List drive groups");
  command->example =
      "  # List all drive groups\n"
      "  tolvactl list drive_group\n"
      "  # List DG0\n"
      "  tolvactl list drive_group --dg-id=0";
  command->AddTextList("dg-id", 'd', "Filter result by drive group ID");
  command->run = RunListDriveGroup;
  return command;
}

// --- virtual_drive ---

std::string MDVolumeDevPath(const std::string& md_uuid) {
  // Resolves the by-id link to the kernel's device name. A link target of "../../md127" has the
  // file name "md127", which gives "/dev/md127". The error_code overload keeps a missing link from
  // throwing, and the path is then empty.
  std::error_code error;
  std::filesystem::path target =
      std::filesystem::read_symlink(mdutil::HostPath("/dev/disk/by-id/md-uuid-" + md_uuid), error);
  return error ? "" : "/dev/" + target.filename().string();
}

// Three switches keep the group and drive filters apart. With --vd-id=1 alone, all is false but
// all_dgs stays true, so the engine is asked for drive 1 without group ids and every imported
// group is searched for it. With --dg-id=5 alone, the engine is skipped and all drives of group 5
// are listed.
Status RunListVirtualDrive(Command& command, const Words& args) {
  Status status = NoArguments(command, args);
  if (!status.ok()) return status;
  bool all = true, all_dgs = true, all_vds = true;
  std::vector<int32_t> engine_dgs, md_dgs, vd_ids;
  if (command.FindFlag("dg-id")->changed) {
    all = all_dgs = false;
    status = ReadDgIds(command, "Specified DG ID in incorrect format: ", &engine_dgs, &md_dgs);
    if (!status.ok()) return OutputFailure(command, status);
  }
  if (command.FindFlag("vd-id")->changed) {
    all = all_vds = false;
    status = ParseRangedStr2Int32(command.TextListFlag("vd-id"), &vd_ids);
    if (!status.ok()) {
      return OutputFailure(command,
                           SyntaxError("Specified VD ID in incorrect format: " + status.message()));
    }
  }
  Json rows = Json::array();
  // This tests all_dgs and not all, because a --vd-id filter without groups must still reach the
  // engine.
  if (all_dgs || !engine_dgs.empty()) {
    tvapi::VirtualDriveListRequest request;
    for (int32_t id : engine_dgs) request.add_dg_ids(id);
    for (int32_t id : vd_ids) request.add_vd_ids(id);
    request.set_all(all);
    tvapi::VirtualDriveListReply reply;
    status = CallEngine(command, [&](TolvaAPIClient& client) {
      return client.Public().VirtualDriveList(CallContext().get(), request, &reply);
    });
    if (!status.ok()) return status;
    for (const auto& vd : reply.virtual_drives()) {
      rows.push_back({{"VdId", vd.vd_id()},
                      {"DgId", vd.dg_id()},
                      {"Size", vd.block_num() * kBlockBytes},
                      {"DevPath", vd.dev_path()},
                      {"State", TransformState(DriveGroupStateName(vd.state()))},
                      {"Exported", vd.exported()}});
    }
  }
  tvapi::MDConfig config;
  // The order of the tests matters: if only engine groups were named, the configuration is not
  // even loaded. A failed load leaves the engine's rows as the result.
  if ((all_dgs || !md_dgs.empty()) && mdutil::LoadMDConfig(&config).ok()) {
    for (const auto& [dg_id, dg] : config.dg_map()) {
      if (!all_dgs && !ContainsId(md_dgs, static_cast<int32_t>(dg_id))) continue;
      for (const auto& [vd_id, vd] : dg.vds()) {
        if (!all_vds && !ContainsId(vd_ids, vd_id)) continue;
        mdutil::MD md;
        // A volume whose MD details can't be read is still listed, as OFFLINE. During a rebuild
        // the progress goes into the state text itself, so a SyncStatus of 37.5 gives "REBUILD
        // (37.50%)" in the JSON rows as well.
        std::string state = mdutil::GetMDInfoByUUID(vd.md_uuid(), &md).ok() ? md.State : "OFFLINE";
        if (state == "REBUILD") state = fmt::format("{} ({:2.2f}%)", state, md.SyncStatus);
        rows.push_back({{"VdId", vd.id()},
                        {"DgId", vd.dg_id()},
                        {"Size", vd.capacity()},
                        {"DevPath", MDVolumeDevPath(vd.md_uuid())},
                        {"State", state},
                        {"Exported", false}});
      }
    }
  }
  // Sorts by group, not by drive id; drives of one group keep the order in which they were
  // gathered.
  SortBy(&rows, "DgId");
  OutputCommandResult(command, Status(), rows, [&] {
    PrintRows(
        rows, "No VDs can be listed",
        {{"VD ID", true}, {"DG ID", true}, {"Size"}, {"Device Path"}, {"State"}, {"Exported"}}, 0,
        [](const Json& row) -> TableRow {
          return {std::to_string(row["VdId"].get<int32_t>()),
                  std::to_string(row["DgId"].get<int32_t>()),
                  DecimalSizeText(row["Size"]),
                  row["DevPath"],
                  row["State"],
                  row["Exported"].get<bool>() ? "true" : "false"};
        });
  });
  return Status();
}

std::unique_ptr<Command> NewListVirtualDriveCmd() {
  auto command = NewObjectCmd("virtual_drive", "List virtual drives");
  command->example =
      "  # List all virtual drives\n"
      "  tolvactl list virtual_drive\n"
      "  # List the virtual drives of DG0\n"
      "  tolvactl list virtual_drive --dg-id=0\n"
      "  # List VD0, VD1, VD2 and VD5 of DG0\n"
      "  tolvactl list virtual_drive --dg-id=0 --vd-id=0-2,5";
  // Both flags are lists without a default, since the run function relies on whether they were
  // given.
  command->AddTextList("dg-id", 'd', "List VDs of certain DG IDs");
  command->AddTextList("vd-id", 'v', "List certain VD IDs");
  command->run = RunListVirtualDrive;
  return command;
}

}  // namespace

// A listing can be reached only after its command is added here. The event command comes from
// list_event.cc, the others from this file.
std::unique_ptr<Command> NewListCmd() {
  auto command = std::make_unique<Command>("list");
  command->aliases = {"l", "ls"};
  command->short_help = "List RAID component";
  command->long_help = "List RAID components.";
  command->example =
      "  tolvactl list nvme_drive\n"
      "  tolvactl list physical_drive\n"
      "  tolvactl list drive_group\n"
      "  tolvactl list virtual_drive\n"
      "  tolvactl list event";
  command->check = CommonCheck;
  command->Add(NewListNVMeDriveCmd());
  command->Add(NewListPhysicalDriveCmd());
  command->Add(NewListDriveGroupCmd());
  command->Add(NewListVirtualDriveCmd());
  command->Add(NewListEventCmd());
  return command;
}

}  // namespace tolvactl
