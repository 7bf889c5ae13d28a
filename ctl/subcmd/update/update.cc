/*
 * Makes systemd mounts that lie on virtual drives depend on the service, through one drop-in file
 * per mount point. RunUpdateMountDependency reads the fstab, picks the mount points that qualify,
 * removes drop-ins that are no longer wanted, writes the wanted ones and has systemd reload. One
 * UpdateMountDependencyResult passes through these steps and collects successes and failures, so a
 * failure at one mount point does not stop the others. The collected lists then decide the outcome
 * and fill the output.
 */
#include "ctl/subcmd/update/update.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ctl/common/child_process.h"
#include "ctl/common/device_names.h"
#include "ctl/common/objects.h"
#include "ctl/common/paths.h"
#include "ctl/subcmd/update/mount_unit.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

namespace fs = std::filesystem;

constexpr char kFstab[] = "/etc/fstab";
constexpr char kSystemdFolder[] = "/etc/systemd/system/";
// Also the mark by which RemoveStaleDropIns knows its own files: it compares the whole text, so
// files written with a different text are not recognised and stay.
constexpr char kDropInContent[] = "[Unit]\nBindsTo=tolva.service\nAfter=tolva.service\n";
constexpr char kDropInSuffix[] = ".mount.d";

struct FstabEntry {
  std::string device;
  std::string mount_point;
};

struct DependencyFailure {
  std::string mount_point;
  std::string action;  // "Add" or "Remove"
  std::string message;
};

// DependedMountPoints starts as the list of wanted mount points, and WriteDropIns reduces it to
// those whose drop-in was written.
struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
  std::vector<DependencyFailure> failures;
};

// A field with the table's octal escapes ("\040" for a blank) decoded.
std::string Unescape(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and three digits. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank;
    // anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        text += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

Status ReadFstab(std::vector<FstabEntry>* entries) {
  std::ifstream in(LinuxHostPath(kFstab));
  if (!in) return Status::Plain(std::string("open ") + kFstab + ": no such file or directory");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string device, mount_point;
    // The order counts: the device is read before its first character is tested. Blank lines,
    // comments and lines with a single field are skipped.
    if (!(fields >> device) || device[0] == '#' || !(fields >> mount_point)) continue;
    // Decoding comes after the split, since a decoded blank would otherwise cut the field in two.
    entries->push_back({Unescape(device), Unescape(mount_point)});
  }
  return Status();
}

// The mount points whose device is a virtual drive, directly or behind a stripe cache.
std::vector<std::string> DependedMountPoints(const std::vector<FstabEntry>& entries) {
  std::vector<std::string> mount_points;
  for (const auto& entry : entries) {
    std::string name;
    // An entry whose device gives no name is passed over, not reported as a failure.
    if (!GetFSTABDevName(entry.device, &name).ok()) continue;
    // A "dm" name is replaced by the device behind it, so the next test sees the backend's name.
    if (name.rfind("dm", 0) == 0) name = GetStripecacheBackendDev(name);
    if (name.rfind("tvd", 0) == 0) mount_points.push_back(entry.mount_point);
  }
  return mount_points;
}

// A file that cannot be opened gives empty text, which never equals the drop-in content.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

// Removes our drop-ins (exactly our content) of the mount points that no longer qualify.
void RemoveStaleDropIns(UpdateMountDependencyResult* result) {
  std::error_code error;
  fs::path folder = LinuxHostPath(kSystemdFolder);
  std::vector<fs::path> drop_ins;
  // If the folder cannot be opened, the error code form yields an empty range and there is nothing
  // to remove.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    // sizeof counts the closing null, hence the - 1: the suffix has 8 characters. A folder named
    // by the suffix alone has no unit name and is skipped too.
    if (name.size() <= sizeof(kDropInSuffix) - 1 ||
        name.compare(name.size() - (sizeof(kDropInSuffix) - 1), std::string::npos, kDropInSuffix) !=
            0) {
      continue;
    }
    fs::path file = entry.path() / "override.conf";
    if (fs::is_regular_file(file, error)) drop_ins.push_back(file);
  }
  // Directory order is unspecified; sorting makes the order of removals and messages repeatable.
  // Collecting first also keeps the removals out of the running iteration.
  std::sort(drop_ins.begin(), drop_ins.end());
  for (const fs::path& file : drop_ins) {
    if (ReadWhole(file) != kDropInContent) continue;
    std::string folder_name = file.parent_path().filename().string();
    // "data-a.mount.d" has 14 characters, so the first 6, "data-a", are the unit.
    std::string unit = folder_name.substr(0, folder_name.size() - (sizeof(kDropInSuffix) - 1));
    std::string mount_point;
    if (!MountPointOfUnit(unit, &mount_point)) continue;
    if (Contains(result->DependedMountPoints, mount_point)) continue;
    fs::remove(file, error);
    // The file has to go first, because remove fails on a directory that is not empty.
    if (!error) fs::remove(file.parent_path(), error);
    if (error) {
      result->failures.push_back({mount_point, "Remove", error.message()});
      continue;
    }
    result->RemovedDependencies.push_back(mount_point);
  }
}

// Writes the drop-in of each depended mount point; the ones that fail move to the failures.
void WriteDropIns(UpdateMountDependencyResult* result) {
  std::vector<std::string> written;
  for (const auto& mount_point : result->DependedMountPoints) {
    fs::path folder = LinuxHostPath(kSystemdFolder + MountUnitName(mount_point) + kDropInSuffix);
    std::error_code error;
    // A folder that already exists is no error, so repeated runs simply write the file again.
    fs::create_directories(folder, error);
    if (!error) {
      // Sets the mode explicitly, because the process's umask may have narrowed it at creation.
      fs::permissions(folder, fs::perms(0755), error);
    }
    fs::path file = folder / "override.conf";
    if (!error) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << kDropInContent;
      // Closing flushes the buffer, so a write that fails only then, as on a full disk, still
      // shows in the test below.
      out.close();
      if (!out) error = std::make_error_code(std::errc::io_error);
    }
    if (!error) fs::permissions(file, fs::perms(0644), error);
    if (error) {
      result->failures.push_back({mount_point, "Add", error.message()});
      continue;
    }
    written.push_back(mount_point);
  }
  // From here on the list means "done", which the outcome and the output rely on.
  result->DependedMountPoints = written;
}

// An empty list becomes null and not [], the same form that FailedDependencies takes below.
Json TextList(const std::vector<std::string>& items) {
  if (items.empty()) return Json(nullptr);
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

void PrintUpdateMountDependency(const Command& command, const UpdateMountDependencyResult& result) {
  for (const auto& mount_point : result.DependedMountPoints) {
    PrintCommandResult(command, Status(), "Added mount point: " + mount_point);
  }
  for (const auto& mount_point : result.RemovedDependencies) {
    PrintCommandResult(command, Status(), "Removed mount point: " + mount_point);
  }
  for (const auto& failure : result.failures) {
    PrintCommandResult(command, GeneralError(failure.message),
                       fmt::format("{} mount point: {}", failure.action, failure.mount_point));
  }
}

Status RunUpdateMountDependency(Command& command, const Words& args) {
  if (!args.empty()) return OutputFailure(command, SyntaxError("Requires no argument"));
  std::vector<FstabEntry> entries;
  Status status = ReadFstab(&entries);
  if (!status.ok()) return OutputFailure(command, status);
  UpdateMountDependencyResult result;
  result.DependedMountPoints = DependedMountPoints(entries);

  // Removal must come first: it needs the full wanted list. After WriteDropIns, a mount point
  // whose write failed would be missing from the list and its existing drop-in would count as
  // stale.
  RemoveStaleDropIns(&result);
  WriteDropIns(&result);
  std::string output;
  // The reload follows both steps so that systemd sees the final files; it runs even when nothing
  // changed.
  Status outcome = RunProgram("systemctl", {"daemon-reload"}, &output);
  // A failed reload keeps its own error. Otherwise failures make the outcome partial if at least
  // one mount point was added or removed, and general if none was.
  if (outcome.ok() && !result.failures.empty()) {
    bool any_done = !result.DependedMountPoints.empty() || !result.RemovedDependencies.empty();
    outcome = any_done ? CommandPartialError("Failed to update some mount dependencies.")
                       : GeneralError("Failed to update mount dependencies.");
  }
  Json failed = Json::array();
  for (const auto& failure : result.failures) {
    failed.push_back({{"MountPoint", failure.mount_point},
                      {"Action", failure.action},
                      {"ErrorMessage", failure.message}});
  }
  Json record = {{"DependedMountPoints", TextList(result.DependedMountPoints)},
                 {"RemovedDependencies", TextList(result.RemovedDependencies)},
                 {"FailedDependencies", failed.empty() ? Json(nullptr) : failed}};
  // The result goes over in two forms: `record` as structured data and the callback for one
  // printed line per mount point.
  OutputCommandResult(command, outcome, record,
                      [&] { PrintUpdateMountDependency(command, result); });
  return outcome;
}

}  // namespace

std::unique_ptr<Command> NewUpdateCmd() {
  auto command = std::make_unique<Command>("update");
  command->aliases = {"u", "up"};
  command->short_help = "Update system config";
  command->long_help = "Update system config";
  command->example =
      "  # Update systemd mount point dependency\n"
      "    tolvactl update mount_dependency\n";
  command->check = CommonCheck;
  auto mount = std::make_unique<Command>("mount_dependency");
  mount->short_help = "Update mount dependency systemd config files";
  mount->long_help = "Update mount dependency systemd config files";
  mount->run = RunUpdateMountDependency;
  // The object takes no argument: one empty suggestion, and no blank after it.
  mount->complete = [](Command&, const Words&, const std::string&) {
    return Completion{{""}, CompletionDirective::kNoSpace};
  };
  // The object is moved into the verb, so `mount` must not be used after this.
  command->Add(std::move(mount));
  return command;
}

}  // namespace tolvactl
