/*
 * Keeps the MD configuration in a protobuf file and reads the live state of md arrays from mdadm
 * and sysfs. State is worked out bottom up: GetDGState asks GetPDState about each drive, which
 * finds the device by its NQN, reads the virtual drives' arrays through GetMDInfoByUUID and
 * GetMDInfo, and translates the member state. A change to the configuration has to load, edit and
 * save under one MDLock, as DeleteDG does. Files are opened through HostPath, while mdadm is given
 * the plain device path.
 */
#include "ctl/mdutil/md_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "ctl/common/child_process.h"
#include "ctl/common/trim.h"
#include "ctl/tvoutput/result.h"

namespace tolvactl::mdutil {

namespace fs = std::filesystem;

namespace {

// A file's content with surrounding white space removed; empty when unreadable.
bool ReadTrimmed(const std::string& path, std::string* content) {
  std::ifstream in(HostPath(path), std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *content = Trim(text.str());
  return true;
}

std::string ReadOrEmpty(const std::string& path) {
  std::string content;
  // A failed read leaves `content` as it was, here empty, so a missing file and an empty one look
  // the same to callers.
  ReadTrimmed(path, &content);
  return content;
}

std::string LastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParseUint64(const std::string& text, uint64_t* value) {
  std::string trimmed = Trim(text);
  // strtoull would accept a sign and stop at a letter, so only pure digits pass.
  if (trimmed.empty() || trimmed.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(trimmed.c_str(), nullptr, 10);
  return true;
}

std::map<std::string, std::string> ParseKeyValuePairs(const std::string& output) {
  std::map<std::string, std::string> pairs;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Only the first "=" splits, so a value may contain more of them; a repeated key keeps its
    // last value.
    pairs[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return pairs;
}

// The exclusive advisory lock on the lock file, held for the object's life.
class MDLock {
 public:
  MDLock() {
    std::string path = HostPath(kMDLockPath);
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Waits until another holder lets go. Closing the descriptor releases the lock, and O_CLOEXEC
    // keeps programs started meanwhile from holding it open.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MDLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether the name ends with "nvme", digits, "n", digits.
bool EndsWithNamespaceName(const std::string& name) {
  auto digits_before = [&](size_t end) {
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    return start;
  };
  // "nvme0n12": the last digits start at 6 after an "n", the digits before that start at 4, and
  // "nvme" precedes them. A partition such as "nvme0n1p1" fails because a "p" stands before its
  // last digits.
  size_t ns_start = digits_before(name.size());
  if (ns_start == name.size() || ns_start == 0 || name[ns_start - 1] != 'n') return false;
  size_t ctrl_start = digits_before(ns_start - 1);
  return ctrl_start != ns_start - 1 && ctrl_start >= 4 &&
         name.compare(ctrl_start - 4, 4, "nvme") == 0;
}

std::string MemberState(const std::string& state) {
  if (state.empty()) return "MISSING";
  if (state == "spare") return "HOTSPARE";
  if (state == "faulty" || state == "blocked") return "FAILED";
  if (state == "in_sync" || state == "writemostly") return "ONLINE";
  // This word is set by GetMDInfo itself, from recovery_start.
  if (state == "rebuild") return "REBUILD";
  return "UNKNOWN";
}

}  // namespace

std::string HostPath(const std::string& path) {
  // A different variable from the one LinuxHostPath reads, so each root is set on its own.
  const char* root = std::getenv("TOLVA_MD_ROOT");
  return root == nullptr ? path : std::string(root) + path;
}

Status LoadMDConfig(tvapi::MDConfig* config) {
  config->Clear();
  std::string path = HostPath(kMDConfigPath);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    // No file means an empty configuration. One that exists but cannot be opened must be an error,
    // or a later save would replace its content.
    if (!fs::exists(path, error)) return Status();
    return Status::Plain("open " + std::string(kMDConfigPath) + ": cannot read");
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!config->ParseFromString(bytes.str())) {
    return Status::Plain("decode " + std::string(kMDConfigPath) + ": invalid MD config");
  }
  return Status();
}

Status SaveMDConfig(const tvapi::MDConfig& config) {
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return Status::Plain("encode MD config failed");
  fs::path path = HostPath(kMDConfigPath);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return Status::Plain("create " + path.parent_path().string() + ": " + error.message());
  fs::permissions(path.parent_path(), fs::perms(0755), error);
  // Written beside the target and renamed over it, so a reader sees the old file or the new one,
  // not a part. The temporary name is fixed, so two writers must not run at once.
  std::string temporary = path.string() + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Plain("open " + temporary + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so that the new name does not point to unwritten content
  // after a crash.
  bool whole = written == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!whole || ::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return Status::Plain("write " + path.string() + ": " + reason);
  }
  return Status();
}

Status DeleteDG(uint32_t id) {
  // Taken before the load, so that no other holder of the lock can save between this load and the
  // save.
  MDLock lock;
  tvapi::MDConfig config;
  if (!LoadMDConfig(&config).ok()) return GeneralError("Failed to load MD config");
  auto dg = config.dg_map().find(id);
  if (dg == config.dg_map().end()) return NonExistError(fmt::format("DG{} not found", id));
  // The group's drives go first: `dg` points into the map, and erasing the group would invalidate
  // it.
  for (const auto& [pd_id, nqn] : dg->second.pds()) {
    config.mutable_pd_map()->erase(static_cast<uint32_t>(pd_id));
  }
  config.mutable_dg_map()->erase(id);
  return SaveMDConfig(config);
}

std::string TrimPartitionSuffix(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string folder, name = path;
  if (absolute) {
    size_t slash = path.find_last_of('/');
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
  // "/dev/nvme0n1p2" becomes "/dev/nvme0n1"; names that do not start with "nvme" stay whole.
  if (name.size() >= 4 && name.rfind("nvme", 0) == 0 && name.find('p') != std::string::npos) {
    name = name.substr(0, name.find('p'));
  }
  return folder + name;
}

Status GetMDInfo(const std::string& device_path, MD* md) {
  std::string output;
  if (!RunProgram("mdadm", {"--misc", "--query", "--detail", "-Y", device_path}, &output).ok()) {
    return Status::Plain("failed to get MD info");
  }
  auto pairs = ParseKeyValuePairs(output);
  // A key that mdadm does not print leaves its field as the caller passed it.
  if (pairs.count("MD_LEVEL")) md->Level = pairs["MD_LEVEL"];
  if (pairs.count("MD_DEVICES")) md->NrDevices = std::atoi(pairs["MD_DEVICES"].c_str());
  if (pairs.count("MD_UUID")) md->UUID = pairs["MD_UUID"];
  if (pairs.count("MD_NAME")) md->Name = pairs["MD_NAME"];
  if (pairs.count("MD_METADATA")) md->Metadata = pairs["MD_METADATA"];

  std::string folder = "/sys/devices/virtual/block/" + LastElement(device_path) + "/md/";
  for (int i = 0; i < md->NrDevices; ++i) {
    std::string member = folder + "rd" + std::to_string(i);
    std::error_code error;
    fs::path link = fs::read_symlink(HostPath(member), error);
    std::string target = link.string();
    size_t dash = target.find('-');
    // A link without "-" names no device: the member is absent.
    if (error || dash == std::string::npos) {
      // The slot keeps its number but gets no DeviceState entry.
      md->Devices[static_cast<uint32_t>(i)] = "";
      continue;
    }
    // "dev-nvme0n1p1" gives "/dev/nvme0n1p1" in Devices, but the state is filed under
    // "/dev/nvme0n1", because GetPDState looks it up by whole drive.
    size_t next = target.find('-', dash + 1);
    std::string device =
        "/dev/" + target.substr(dash + 1, next == std::string::npos ? next : next - dash - 1);
    md->Devices[static_cast<uint32_t>(i)] = device;
    std::string state = ReadOrEmpty(member + "/state");
    std::string recovery;
    // "none" means the member needs no recovery; any other text, or an unreadable file, overrides
    // the state read above.
    if (!ReadTrimmed(member + "/recovery_start", &recovery) || recovery != "none")
      state = "rebuild";
    md->DeviceState[TrimPartitionSuffix(device)] = state;
  }

  std::string array_state = ReadOrEmpty(folder + "array_state");
  std::string degraded = ReadOrEmpty(folder + "degraded");
  std::string sync = ReadOrEmpty(folder + "sync_completed");
  if (array_state == "inactive") {
    md->State = "OFFLINE";
  } else if (degraded != "1") {
    md->State = "OPTIMAL";
  } else if (sync == "none") {
    md->State = "DEGRADED";
  } else if (sync == "delayed") {
    md->State = "REBUILD (pending)";
  } else {
    md->State = "REBUILD";
    // A text without "/" carries no position: the rebuild reads as at zero.
    size_t slash = sync.find('/');
    uint64_t position = 0, end = 0;
    // "500 / 2000" gives SyncPos 500 and SyncStatus 25; ParseUint64 trims the blanks around the
    // slash. An end of 0 gives 0 instead of a division by zero.
    if (slash != std::string::npos && ParseUint64(sync.substr(0, slash), &position) &&
        ParseUint64(sync.substr(slash + 1), &end)) {
      md->SyncPos = position;
      md->SyncStatus =
          end == 0 ? 0 : 100.0 * static_cast<double>(position) / static_cast<double>(end);
    }
  }
  uint64_t sectors = 0;
  std::string size;
  if (!ReadTrimmed("/sys/devices/virtual/block/" + LastElement(device_path) + "/size", &size) ||
      !ParseUint64(size, &sectors)) {
    return Status::Plain("failed to get MD size");
  }
  // sysfs counts in 512-byte sectors whatever the device's block size: 2048 gives 1048576 bytes.
  md->Capacity = sectors * 512;
  return Status();
}

Status GetMDInfoByUUID(const std::string& uuid, MD* md) {
  std::error_code error;
  // One step of the link is enough: a target "../../md127" leads to "/dev/md127".
  fs::path target = fs::read_symlink(HostPath("/dev/disk/by-id/md-uuid-" + uuid), error);
  if (error) return Status::Plain("failed to get MD id");
  return GetMDInfo("/dev/" + target.filename().string(), md);
}

Status GetNvmeDevicePath(const std::string& nqn, std::string* path) {
  std::error_code error;
  fs::directory_iterator entries(HostPath("/sys/block"), error);
  if (error) return Status::Plain("open /sys/block: " + error.message());
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting makes the choice repeatable when several namespaces
  // share the NQN, with nvme0n1 before nvme0n2.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!EndsWithNamespaceName(name)) continue;
    if (ReadOrEmpty("/sys/block/" + name + "/device/subsysnqn") == nqn) {
      *path = "/dev/" + name;
      return Status();
    }
  }
  return Status::Plain(fmt::format("subnqn {} not found", nqn));
}

std::string GetPDState(const tvapi::MDDriveGroup& dg, const std::string& nqn) {
  std::string device;
  if (!GetNvmeDevicePath(nqn, &device).ok()) return "MISSING";
  for (const auto& [vd_id, vd] : dg.vds()) {
    // Fresh for each array, since GetMDInfo adds to the maps without clearing them.
    MD md;
    if (!GetMDInfoByUUID(vd.md_uuid(), &md).ok()) return "MISSING";
    auto state = md.DeviceState.find(device);
    // The drive is present but is no member of this array. The first array where it is not ONLINE
    // decides, and a group without virtual drives leaves it ONLINE.
    if (state == md.DeviceState.end()) return "OFFLINE";
    std::string text = MemberState(state->second);
    if (text != "ONLINE") return text;
  }
  return "ONLINE";
}

std::string GetDGState(const tvapi::MDDriveGroup& dg) {
  bool rebuild = false;
  int offline = 0;
  for (const auto& [pd_id, nqn] : dg.pds()) {
    std::string state = GetPDState(dg, Trim(nqn));
    if (state == "REBUILD") {
      rebuild = true;
    } else if (state != "ONLINE") {
      ++offline;
    }
  }
  // One rebuilding drive outweighs any that are offline. Otherwise, of four drives, one offline
  // gives DEGRADED and four give OFFLINE; a group without drives is OPTIMAL.
  if (rebuild) return "REBUILD";
  if (offline == 0) return "OPTIMAL";
  return offline < dg.pds_size() ? "DEGRADED" : "OFFLINE";
}

}  // namespace tolvactl::mdutil
