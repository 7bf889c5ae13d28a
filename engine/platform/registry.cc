/*
 * Reads one DWORD under HKLM and writes it only when it differs from the wanted value. The out
 * parameter starts false and turns true after a successful write, so a failure to open or set the
 * value is logged and reported as no reboot needed.
 */
#include "engine/platform/registry.h"

#include <windows.h>

#include <spdlog/spdlog.h>

namespace tolva {
namespace {

constexpr wchar_t kGraphicsDriversKey[] = L"SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr wchar_t kHwSchModeValue[] = L"HwSchMode";
constexpr DWORD kHwSchModeOn = 2;

}  // namespace

void check_hw_sched_mode(bool* reboot) {
  *reboot = false;
  DWORD mode = 0;
  DWORD size = sizeof(mode);
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kGraphicsDriversKey, kHwSchModeValue,
                            RRF_RT_REG_DWORD | RRF_NOEXPAND, nullptr, &mode, &size);
  if (rc != ERROR_SUCCESS) {
    spdlog::debug("Failed to read reg HwSchMode. rc={}", rc);
    // A failed read counts as off, so a missing value goes on to the write below.
    mode = 0;
  }
  if (mode == kHwSchModeOn) return;

  HKEY key = nullptr;
  // Opens the key when it exists and creates it otherwise.
  rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kGraphicsDriversKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    spdlog::error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  DWORD on = kHwSchModeOn;
  rc = RegSetValueExW(key, kHwSchModeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                      sizeof(on));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    spdlog::error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  *reboot = true;
}

}  // namespace tolva
