/*
 * Finds a block device's own name from a mount table field or a device-mapper name. Both entry
 * points build a host path with LinuxHostPath and let ResolvedName follow its links to the last
 * element. They differ on failure: GetFSTABDevName returns an error Status, while
 * GetStripecacheBackendDev falls back to the name it was given.
 */
#include "ctl/common/device_names.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "ctl/common/child_process.h"
#include "ctl/common/paths.h"

namespace tolvactl {

namespace fs = std::filesystem;

namespace {

// The last element of the path that `path` resolves to, when it is a link that resolves.
bool ResolvedName(const fs::path& path, std::string* name) {
  std::error_code error;
  fs::file_status own = fs::symlink_status(path, error);
  if (error) return false;
  if (!fs::is_symlink(own)) {
    *name = path.filename().string();
    return true;
  }
  fs::path target = fs::canonical(path, error);
  if (error) return false;
  *name = target.filename().string();
  return true;
}

}  // namespace

Status GetFSTABDevName(const std::string& field, std::string* name) {
  const std::string kUuid = "UUID=";
  std::string path =
      field.rfind(kUuid, 0) == 0 ? "/dev/disk/by-uuid/" + field.substr(kUuid.size()) : field;
  fs::path host = LinuxHostPath(path);
  std::error_code error;
  fs::file_status own = fs::symlink_status(host, error);
  if (error || own.type() == fs::file_type::not_found)
    return Status::Plain("lstat " + path + ": " + error.message());
  if (!ResolvedName(host, name)) return Status::Plain("readlink " + path + ": cannot resolve");
  return Status();
}

std::string GetStripecacheBackendDev(const std::string& name) {
  std::string output;
  // After a failed run the output is emptied, so the search below finds nothing and `name` is
  // returned.
  if (!RunProgram("dmsetup", {"table", "/dev/" + name}, &output).ok()) output.clear();
  if (output.find("stripecache") == std::string::npos) return name;
  std::istringstream words(output);
  std::vector<std::string> fields;
  for (std::string word; words >> word;) fields.push_back(word);
  if (fields.size() < 5) return name;
  // The fifth word has to be a major:minor pair: "259:3" gives /sys/dev/block/259:3, a link whose
  // target ends in the backing device's name.
  fs::path link = LinuxHostPath("/sys/dev/block/" + fields[4]);
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(link, error))) return name;
  std::string backend;
  return ResolvedName(link, &backend) ? backend : name;
}

}  // namespace tolvactl
