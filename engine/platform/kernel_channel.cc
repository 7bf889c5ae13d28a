/*
 * Finds the control device by its description, opens it and carries requests to its driver.
 * open_kernel_interface turns the found path into an overlapped handle, whose owner closes it when
 * the last reference goes. SendControlRequest wraps a payload in an envelope, issues it on a
 * handle the caller still owns, and blocks until the driver has finished, so callers see a
 * synchronous call.
 */
#include "engine/platform/kernel_channel.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <string>

#include <windows.h>
#include <devpkey.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <winioctl.h>

#include "engine/platform/ignore_case.h"
#include "engine/platform/wide_text.h"

namespace {

constexpr char kControllerDescription[] = "Tolva Virtual NVMe Controller";
constexpr uint32_t kEnvelopeOverhead = 16;

// The device path of the first matching controller whose first interface is
// active; empty when there is none.
std::wstring FindControlDevicePath() {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::wstring path;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  for (DWORD i = 0; path.empty() && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    // Zeroed for each device, and the query is offered 518 of the 520 bytes, so the text always
    // ends in a zero.
    wchar_t description[260] = {};  // 520 bytes
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_DeviceDesc, &type,
                                   reinterpret_cast<PBYTE>(description), sizeof(description) - sizeof(wchar_t),
                                   nullptr, 0) ||
        !tolva::EqualsIgnoreCase(tolva::Narrow(description), kControllerDescription)) {
      continue;
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(iface.Flags & SPINT_ACTIVE)) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    alignas(8) uint8_t buffer[1024] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
    // The API wants the size of the fixed structure here, not of the buffer; a path too long for
    // 1024 bytes makes the call fail and the device is passed over.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, sizeof(buffer), nullptr, nullptr)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    path = detail->DevicePath;
    spdlog::debug("found path: {}", tolva::Narrow(path));
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

}  // namespace

TolvaWinHandle::~TolvaWinHandle() {
  if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::shared_ptr<TolvaHandle> wrap_handle(TolvaWinHandle* handle) { return std::shared_ptr<TolvaHandle>(handle); }

std::shared_ptr<TolvaHandle> open_kernel_interface() {
  std::wstring path = FindControlDevicePath();
  if (path.empty()) {
    spdlog::error("No tolva kernel devif found....");
    return nullptr;
  }
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile: {}", GetLastError());
    return nullptr;
  }
  return wrap_handle(new TolvaWinHandle(handle));
}

// A payload of 24 bytes gives 40: total 40 at 0, code at 4, length 24 at 8, payload at 12 to 35,
// zeros at 36 to 39. With length 0 the payload pointer is not read and may be null.
std::vector<uint8_t> BuildKernelControlRequest(uint32_t code, const void* payload, uint32_t payload_length) {
  std::vector<uint8_t> envelope(payload_length + kEnvelopeOverhead, 0);
  uint32_t total = payload_length + kEnvelopeOverhead;
  memcpy(envelope.data(), &total, 4);
  memcpy(envelope.data() + 4, &code, 4);
  memcpy(envelope.data() + 8, &payload_length, 4);
  if (payload_length) memcpy(envelope.data() + 12, payload, payload_length);
  return envelope;
}

bool SendControlRequest(void* handle, uint32_t code, const void* payload, uint32_t payload_length, void* output,
                        uint32_t output_size, uint32_t* error) {
  std::vector<uint8_t> envelope = BuildKernelControlRequest(code, payload, payload_length);
  // Each request has its own event, so requests sharing one handle do not wake each other.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD returned = 0;
  bool ok = false;
  uint32_t failure = 0;
  if (DeviceIoControl(handle, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope.data(),
                      static_cast<DWORD>(envelope.size()), output, output_size, &returned, &overlapped)) {
    ok = true;
  } else if ((failure = GetLastError()) == ERROR_IO_PENDING) {
    // The wait must end before returning, because the driver may still use the envelope, the
    // output and the OVERLAPPED on this stack.
    ok = GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    if (!ok) failure = GetLastError();
  } else {
    spdlog::error("DeviceIoControl() err={}", failure);
  }
  // After a pended success `failure` still holds ERROR_IO_PENDING, so `ok` decides; `error` may be
  // null and stays untouched on success.
  if (!ok && error) *error = failure;
  if (event) CloseHandle(event);
  return ok;
}
