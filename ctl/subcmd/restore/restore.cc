/*
 * Restores the engine's configuration file from the copies kept on the drives. RunRestoreConfig
 * drives the whole sequence: it refuses to work while the service runs, releases the product's
 * driver, lists the disks, collects their intact copies, and lets ChooseCopy settle on one by time
 * stamp or by the user's answer. The chosen configuration is encoded again and replaces the file
 * through a temporary one. Without the auto flag, Confirm must agree before the file is touched.
 * The driver change comes before that question, so declining does not undo it.
 */
#include "ctl/subcmd/restore/restore.h"

#include <windows.h>

#include <sddl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "ctl/common/objects.h"
#include "ctl/common/paths.h"
#include "ctl/common/terminal.h"
#include "ctl/common/trim.h"
#include "ctl/subcmd/restore/config_copy.h"
#include "ctl/subcmd/restore/windowslib/windowslib.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

constexpr char kProductNvmeDriver[] = "Tolva NVMe Controller";
// Full access for the file's owner alone, not inherited from the folder.
constexpr wchar_t kOwnerOnly[] = L"D:P(A;;FA;;;OW)";

std::string ConfigFilePath() {
  return ProgramFilesFolder() + "\\Quorvex\\conf\\tolva.conf";
}

// The copies found on the disks, in disk order; the skipped disks' lines on standard error.
std::vector<TolvaConfigInfo> ReadCopies(const std::vector<DevInfo>& devices) {
  std::vector<TolvaConfigInfo> copies;
  // A disk that cannot be read costs only its own copy; the loop goes on with the others. Indexes
  // into the result therefore count the copies found, not the disks.
  for (const DevInfo& device : devices) {
    TolvaConfigInfo info;
    std::string skip_line;
    if (ReadConfigCopy(device, &info, &skip_line)) {
      copies.push_back(std::move(info));
    } else {
      WriteStderr(skip_line);
    }
  }
  return copies;
}

std::string CopyLine(size_t index, const TolvaConfigInfo& copy) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}\n", index, copy.Devpath, copy.Uuid,
                     copy.Config.config_epoch(), timeToString(copy.Timestamp));
}

// The first copy with the greatest time stamp above 0; the first copy when none is above 0.
// Time stamps count seconds, so a member that stopped getting copies within the second of the
// last save carries the same time as the others: among equal times the higher configuration
// epoch is the newer copy.
size_t NewestCopy(const std::vector<TolvaConfigInfo>& copies) {
  // Index 0 is returned for an empty list too, so the caller must make sure that there is a copy.
  // For times 0, 50, 50 with epochs 9, 3, 4 the result is index 2: the first is passed over, and
  // the epoch decides between the others.
  size_t newest = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    const TolvaConfigInfo& copy = copies[i];
    const TolvaConfigInfo& best = copies[newest];
    if (copy.Timestamp == 0) continue;
    if (copy.Timestamp > best.Timestamp ||
        (copy.Timestamp == best.Timestamp &&
         copy.Config.config_epoch() > best.Config.config_epoch()))
      newest = i;
  }
  return newest;
}

// A signed number whose base follows its prefix (0x, 0o or 0, 0b), which must fit in 10 bits.
// An unreadable answer gives 0; one that does not fit, the nearest 10-bit value.
bool ReadSelection(const std::string& answer, int64_t* value) {
  *value = 0;
  // The sign is taken off first so that the base prefix is found behind it as well: -0x10 is read
  // as minus 16.
  std::string text = answer;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  int base = 10;
  // A lone 0 stays decimal, since it has no second character to choose a base. A longer text with
  // a leading zero is octal, so 010 selects 8, and 09 is refused because 9 is no octal digit.
  if (text.size() > 1 && text[0] == '0') {
    char mark = text[1];
    if (mark == 'x' || mark == 'X') {
      base = 16;
      text.erase(0, 2);
    } else if (mark == 'o' || mark == 'O') {
      base = 8;
      text.erase(0, 2);
    } else if (mark == 'b' || mark == 'B') {
      base = 2;
      text.erase(0, 2);
    } else {
      base = 8;
      text.erase(0, 1);
    }
  }
  // strtoull accepts a sign and leading blanks of its own, so a second sign, as in +-3, has to be
  // caught before the call. An empty text would otherwise be read as 0.
  if (text.empty() || text[0] == '+' || text[0] == '-' || text[0] == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good number look too large.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(text.c_str(), &end, base);
  if (*end != '\0') return false;
  // Ten bits with a sign run from -512 to 511, hence the larger limit for negative numbers. An
  // answer of 600 fails and leaves 511 in the value, which the caller then shows.
  bool fits = errno != ERANGE && magnitude <= (negative ? 512u : 511u);
  if (!fits) {
    *value = negative ? -512 : 511;
    return false;
  }
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Written beside the file with owner-only access, flushed, then moved over it: the old file
// stays whole until the new one is complete.
Status WriteConfigFile(const std::string& path, const std::string& bytes) {
  std::string folder = path.substr(0, path.rfind('\\'));
  // Creates the last folder level only. The result is ignored because the folder usually exists
  // already; if it is really missing, creating the temporary file fails and reports that.
  CreateDirectoryW(windowslib::Widen(folder).c_str(), nullptr);
  // Lying in the same folder, the temporary file is on the same volume as its target. The move
  // needs this, as it is not allowed to fall back on copying.
  std::string temporary = path + ".tmp";
  LPVOID descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnly, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Status::Plain(windowslib::ErrorText(GetLastError()));
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE file = CreateFileW(windowslib::Widen(temporary).c_str(), GENERIC_WRITE, 0, &security,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Saved at once, because LocalFree may change the last error before the handle is tested.
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return Status::Plain(windowslib::ErrorText(error));
  DWORD written = 0;
  // Empty content skips the write and still gives a valid, empty file. Otherwise a short write
  // counts as a failure even when WriteFile reports success.
  bool ok = bytes.empty() ||
            (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
             written == bytes.size());
  ok = ok && FlushFileBuffers(file);
  // Has to be read before CloseHandle, which may overwrite it.
  error = ok ? ERROR_SUCCESS : GetLastError();
  // The file was opened without sharing, so it must be closed before it can be moved.
  CloseHandle(file);
  if (ok && !MoveFileExW(windowslib::Widen(temporary).c_str(), windowslib::Widen(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileW(windowslib::Widen(temporary).c_str());
    // A short write can fail without setting an error code; the generic write fault keeps the
    // message from saying that the operation completed successfully.
    return Status::Plain(windowslib::ErrorText(error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error));
  }
  return Status();
}

// Sets the index of the copy to restore, and needs at least one copy: with an empty list the upper
// bound in the prompt would wrap around, and NewestCopy would point at nothing.
Status ChooseCopy(Command& command, const std::vector<TolvaConfigInfo>& copies, size_t* chosen) {
  if (command.BoolFlag("auto")) {
    *chosen = NewestCopy(copies);
    WriteStdout("Automatically selected " + CopyLine(*chosen, copies[*chosen]));
    return Status();
  }
  WriteStdout(fmt::format("Please select one config to restore (0-{}): ", copies.size() - 1));
  std::string answer;
  ReadInputLine(&answer);
  int64_t index = 0;
  // ReadSelection also accepts negative numbers, so both ends are checked here. On failure the
  // message shows the value it left behind, not the typed text: abc is reported as 0.
  if (!ReadSelection(Trim(answer), &index) || index < 0 ||
      index >= static_cast<int64_t>(copies.size())) {
    return PrintGeneralError(command, fmt::format("Invalid selection: {}", index));
  }
  *chosen = static_cast<size_t>(index);
  return Status();
}

Status Confirm(Command& command, const std::string& path) {
  WriteStdout("Restore to " + path + " (y/N)?: ");
  std::string answer;
  ReadInputLine(&answer);
  answer = Trim(answer);
  // Pressing Enter alone means no, as the capital N in the prompt promises.
  if (answer.empty()) answer = "N";
  if (answer == "y" || answer == "Y") return Status();
  if (answer == "n" || answer == "N") return PrintOperationCanceled(command, "operation canceled");
  return PrintGeneralError(command, "Unknown answer: " + answer);
}

Status RunRestoreConfig(Command& command, const Words& args) {
  if (!args.empty()) return PrintSyntaxError(command, "Requires no argument");
  // Checked before the driver and the file are touched, so a running service leaves both as they
  // were.
  if (CheckTolvaServer()) {
    return PrintGeneralError(command,
                             "Please stop the tolva service before restoring the config, and "
                             "restart the tolva service after restored the config.");
  }
  // The product's driver hides its drives; with another driver they appear as disks.
  windowslib::FindAndUnbindDriver(kProductNvmeDriver);
  // Listed only after the driver change above, so that drives which now appear as disks are
  // included.
  std::vector<std::string> names;
  if (!windowslib::EnumPhysicalDrives(&names).ok()) {
    return PrintGeneralError(command, "Failed to enumerate devices");
  }
  std::vector<DevInfo> devices;
  for (const auto& name : names) devices.push_back(DevInfo{0, name});

  std::vector<TolvaConfigInfo> copies = ReadCopies(devices);
  // Finding nothing is reported but is not an error. The return also gives ChooseCopy the
  // non-empty list that it relies on.
  if (copies.empty()) {
    WriteStdout("No tolva.conf found\n");
    return Status();
  }
  WriteStdout("Found the following configs:\n");
  for (size_t i = 0; i < copies.size(); ++i) WriteStdout(CopyLine(i, copies[i]));

  size_t chosen = 0;
  Status status = ChooseCopy(command, copies, &chosen);
  if (!status.ok()) return status;
  std::string bytes;
  // Encoding comes before the confirmation, so a configuration that cannot be encoded is reported
  // without asking the user anything.
  if (!copies[chosen].Config.SerializeToString(&bytes)) {
    return PrintGeneralError(command, "Failed to marshal tolva config, err = encoding failed");
  }
  std::string path = ConfigFilePath();
  if (command.BoolFlag("auto")) {
    WriteStdout("Restore to " + path + "\n");
  } else {
    status = Confirm(command, path);
    if (!status.ok()) return status;
  }
  status = WriteConfigFile(path, bytes);
  if (!status.ok()) {
    return PrintGeneralError(command, "Failed to export tolva config, err = " + status.message());
  }
  PrintCommandResult(command, Status(), "tolva.conf");
  return Status();
}

std::unique_ptr<Command> NewRestoreConfigCmd() {
  auto command = NewObjectCmd("config", "Restore config file");
  command->example =
      "  # Scan all NVMe and SCSI drvices and restore latest tolva config\n"
      "    tolvactl restore config\n";
  command->AddBool("auto", 'a', "Automatically selects the latest config");
  command->run = RunRestoreConfig;
  return command;
}

}  // namespace

std::string timeToString(int64_t seconds) {
  if (seconds == 0) return "";
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[64];
  // strftime returns the length without the final zero, or 0 when the text does not fit, so the
  // string is built from that length and not by looking for a terminator.
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, length);
}

std::unique_ptr<Command> NewRestoreCmd() {
  auto command = std::make_unique<Command>("restore");
  command->aliases = {"re"};
  command->short_help = "Restore a RAID component";
  command->long_help = "Restore a RAID component";
  command->example =
      "  # Scan all NVMe and SCSI drives and restore latest tolva config\n"
      "    tolvactl restore config\n";
  command->Add(NewRestoreConfigCmd());
  return command;
}

}  // namespace tolvactl
