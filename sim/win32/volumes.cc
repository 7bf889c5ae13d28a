// Volume enumeration and mount points over "volumes" of machine.json.

#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/win32/error_map.h"
#include "sim/win32/storage_stack.h"
#include "sim/win32/text.h"

using sim::win32::Fail;

namespace {

// The object behind a volume search handle. The names are copied when the search starts, so later
// changes to the machine do not disturb it; next is the index of the name to hand out next.
struct VolumeFind {
  std::vector<std::string> names;
  size_t next = 0;
};

std::vector<nlohmann::json> Volumes() {
  auto state = sim::Machine::Current().State();
  std::vector<nlohmann::json> out;
  for (const auto& v : state->value("volumes", nlohmann::json::array())) out.push_back(v);
  return out;
}

// The size counts characters and must leave room for the zero. On failure nothing is written.
BOOL CopyName(const std::string& name, LPWSTR out, DWORD size) {
  std::wstring w = sim::win32::Widen(name);
  if (!out || w.size() + 1 > size) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  return TRUE;
}

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which bytes above 127 can have
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "C:\Windows\x" -> the longest mount point that begins it.
std::string MountOf(const std::string& path) {
  // Stays empty when no mount point fits. With mounts "C:\" and "C:\Data\", the path "c:/data/x"
  // is compared as "C:\DATA\X", matches both and gives the longer "C:\Data\".
  std::string best;
  std::string p = Upper(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  for (const auto& v : Volumes()) {
    std::string m = Upper(v.value("mount", ""));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The result keeps the spelling of the machine state, not the upper-case copy.
    if (!m.empty() && p.rfind(m, 0) == 0 && m.size() > best.size()) best = v.value("mount", "");
  }
  return best;
}

}  // namespace

HANDLE FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength) {
  // On success the caller owns this through the handle and frees it with FindVolumeClose; the
  // failing paths delete it here because they return no handle.
  auto* find = new VolumeFind;
  for (const auto& v : Volumes()) find->names.push_back(v.value("name", ""));
  if (find->names.empty()) {
    delete find;
    Fail(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  if (!CopyName(find->names[0], lpszVolumeName, cchBufferLength)) {
    delete find;
    return INVALID_HANDLE_VALUE;
  }
  // Name 0 has just been handed out, so FindNextVolumeW goes on from 1.
  find->next = 1;
  return find;
}

BOOL FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength) {
  auto* find = static_cast<VolumeFind*>(hFindVolume);
  if (!find || hFindVolume == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return Fail(ERROR_NO_MORE_FILES);
  return CopyName(find->names[find->next++], lpszVolumeName, cchBufferLength);
}

BOOL FindVolumeClose(HANDLE hFindVolume) {
  if (!hFindVolume || hFindVolume == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  // The handle dangles from here on and must not be passed to FindNextVolumeW or closed again.
  delete static_cast<VolumeFind*>(hFindVolume);
  return TRUE;
}

BOOL GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength) {
  std::string mount = MountOf(sim::win32::Narrow(lpszFileName));
  if (mount.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  return CopyName(mount, lpszVolumePathName, cchBufferLength);
}

BOOL GetVolumePathNameA(LPCSTR lpszFileName, LPSTR lpszVolumePathName, DWORD cchBufferLength) {
  std::string mount = MountOf(lpszFileName ? lpszFileName : "");
  if (mount.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (!lpszVolumePathName || mount.size() + 1 > cchBufferLength)
    return Fail(ERROR_FILENAME_EXCED_RANGE);
  // The size was checked above because CopyOut reports a miss only through its return value, which
  // is not looked at here.
  sim::win32::CopyOut(mount, lpszVolumePathName, cchBufferLength);
  return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                       DWORD cchBufferLength) {
  std::string mount = sim::win32::Narrow(lpszVolumeMountPoint);
  for (const auto& v : Volumes()) {
    // The whole mount point must match apart from case, with no prefix search: "C:" does not find
    // a volume mounted at "C:\".
    if (sim::EqualsIgnoreCase(v.value("mount", ""), mount))
      return CopyName(v.value("name", ""), lpszVolumeName, cchBufferLength);
  }
  return Fail(ERROR_INVALID_NAME);
}

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR lpszVolumeMountPoint, LPSTR lpszVolumeName,
                                       DWORD cchBufferLength) {
  std::string mount = lpszVolumeMountPoint ? lpszVolumeMountPoint : "";
  for (const auto& v : Volumes()) {
    if (!sim::EqualsIgnoreCase(v.value("mount", ""), mount)) continue;
    std::string name = v.value("name", "");
    if (!lpszVolumeName || name.size() + 1 > cchBufferLength)
      return Fail(ERROR_FILENAME_EXCED_RANGE);
    sim::win32::CopyOut(name, lpszVolumeName, cchBufferLength);
    return TRUE;
  }
  return Fail(ERROR_INVALID_NAME);
}

DWORD GetLogicalDrives(void) {
  // Bit 0 stands for A:, so C: is bit 2. With D: added the mask is 0xC.
  DWORD drives = 1u << 2;  // C: is always there
  for (const auto& v : Volumes()) {
    std::string m = Upper(v.value("mount", ""));
    // The letter checks keep the shift between 0 and 25. A mount in a folder such as "D:\Data\"
    // also sets the bit of its drive.
    if (m.size() >= 2 && m[1] == ':' && m[0] >= 'A' && m[0] <= 'Z') drives |= 1u << (m[0] - 'A');
  }
  // Each call leaves this step in the storage record, so the query is not free of side effects.
  sim::win32::RecordStorageStep("refresh", "");
  return drives;
}
