/*
 * Turns the path text a caller passes into a host file, a device name or a refusal, and turns host
 * paths under the drive folder back into "C:" form. MapWindowsPath tests the forms in a fixed
 * order, since the later tests rely on slashes being turned and prefixes removed. A path on the
 * drive is split into clean components, which are then looked up one by one on disk. Nothing is
 * kept between calls, so each result reflects the folders as they are then.
 */
#include "sim/machine/paths.h"

#include <cctype>
#include <system_error>
#include <vector>

#include "sim/machine/device_tree.h"

namespace sim {
namespace {

constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kBadNetPath = 53;
constexpr uint32_t kInvalidName = 123;

bool IsDriveSpec(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::vector<std::string> Components(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The end counts as a separator too: for "a\b" the index goes 0, 2, 4 and stops past the size 3.
  // Doubled separators give empty parts, which are dropped.
  while (i <= s.size()) {
    size_t end = s.find('\\', i);
    if (end == std::string_view::npos) end = s.size();
    std::string part(s.substr(i, end - i));
    if (part == "..") {
      // With nothing left to remove, ".." is ignored, so "..\..\x" gives just "x" and stays under
      // the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  return parts;
}

// Joins the components under `root`, taking for each existing entry the
// spelling on disk when it differs only in case.
std::filesystem::path Resolve(const std::filesystem::path& root,
                              const std::vector<std::string>& parts) {
  std::filesystem::path out = root;
  bool exists = true;
  for (const std::string& part : parts) {
    if (exists) {
      std::error_code ec;
      // The exact spelling wins; the folder is listed only when that fails.
      if (!std::filesystem::exists(out / part, ec)) {
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator(out, ec)) {
          std::string name = entry.path().filename().string();
          if (EqualsIgnoreCase(name, part)) {
            found = name;
            break;
          }
        }
        if (found.empty()) {
          // Nothing can exist below a missing component, so the rest is appended as given without
          // reading folders.
          exists = false;
          out /= part;
        } else {
          out /= found;
        }
        continue;
      }
    }
    out /= part;
  }
  return out;
}

MappedPath Refused(uint32_t error) {
  MappedPath m;
  m.kind = MappedPath::Kind::kRefused;
  m.error = error;
  return m;
}

MappedPath File(std::filesystem::path host) {
  MappedPath m;
  m.kind = MappedPath::Kind::kFile;
  m.host = std::move(host);
  return m;
}

}  // namespace

MappedPath MapWindowsPath(std::string_view given, const std::filesystem::path& drive_c) {
  if (given.empty()) return Refused(kPathNotFound);
  // Must come before the slashes are turned, or "/tmp/x" would become "\tmp\x" and land on the
  // drive.
  if (given.front() == '/' && given.substr(0, 2) != "//") return File(std::filesystem::path(given));
  std::string path(given);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string_view p = path;
  if (p.substr(0, 4) == "\\\\?\\" || p.substr(0, 4) == "\\\\.\\") {
    std::string_view rest = p.substr(4);
    // A bare "C:" after the prefix names the volume and stays a device, while "C:\x" goes on as a
    // file path.
    bool volume = rest.size() == 2 && IsDriveSpec(rest);
    if (IsDriveSpec(rest) && !volume) {
      p = rest;
    } else {
      if (rest.empty()) return Refused(kInvalidName);
      MappedPath m;
      m.kind = MappedPath::Kind::kDevice;
      m.device = path;
      m.device_name = std::string(rest);
      return m;
    }
  } else if (p.substr(0, 2) == "\\\\") {
    return Refused(kBadNetPath);
  }
  if (EqualsIgnoreCase(p, "NUL")) return File("/dev/null");
  if (IsDriveSpec(p)) {
    if (std::toupper(static_cast<unsigned char>(p[0])) != 'C') return Refused(kPathNotFound);
    return File(Resolve(drive_c, Components(p.substr(2))));
  }
  if (!p.empty() && p.front() == '\\') return File(Resolve(drive_c, Components(p)));
  std::error_code ec;
  return File(Resolve(std::filesystem::current_path(ec), Components(p)));
}

std::string HostToWindowsPath(const std::filesystem::path& host,
                              const std::filesystem::path& drive_c) {
  std::filesystem::path h = host.lexically_normal();
  std::filesystem::path root = drive_c.lexically_normal();
  auto rel = h.lexically_relative(root);
  // A path outside the root comes out relative as "../..", or empty when the two cannot be
  // related.
  if (rel.empty() || rel.native().starts_with("..")) return host.string();
  std::string out = "C:\\";
  if (rel != ".") {
    std::string r = rel.string();
    for (char& c : r) {
      if (c == '/') c = '\\';
    }
    out += r;
  }
  return out;
}

}  // namespace sim
