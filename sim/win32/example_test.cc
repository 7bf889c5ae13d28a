// A program written as it would be for Windows: it finds the virtual NVMe
// controller by its description through SetupAPI, opens its storage-port
// interface for overlapped I/O, and sends one control request.

#include <devpkey.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <thread>

#include "sim/machine/device_object.h"
#include "sim/machine/test_machine.h"

namespace {

std::wstring FindInterfacePathByDescription(const wchar_t* description) {
  std::wstring path;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return path;
  SP_DEVINFO_DATA info;
  info.cbSize = sizeof(info);
  for (DWORD i = 0; path.empty() && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    WCHAR desc[260];
    DEVPROPTYPE type;
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_DeviceDesc, &type,
                                   reinterpret_cast<PBYTE>(desc), sizeof(desc), nullptr, 0) ||
        wcscasecmp(desc, description) != 0) {
      continue;
    }
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface))
      continue;
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) continue;
    std::vector<BYTE> buffer(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(*detail);
    if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr))
      path = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

// Sends one request on an overlapped handle and waits for its answer.
bool SendRequest(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out,
                 DWORD out_size, DWORD* error) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD bytes = 0;
  BOOL ok =
      DeviceIoControl(device, code, const_cast<void*>(in), in_size, out, out_size, &bytes, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(device, &ov, &bytes, TRUE);
  *error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(ov.hEvent);
  return ok;
}

// The virtual NVMe controller's driver as a test stands it in: it answers
// every request pending, from another thread, with a version text.
class VersionDriver : public sim::DeviceObject {
 public:
  void Dispatch(const sim::DeviceRequestPtr& request) override {
    request->MarkPending();
    std::thread([request] {
      if (request->control_code() != IOCTL_MINIPORT_PROCESS_SERVICE_IRP) {
        request->Complete(ERROR_INVALID_FUNCTION, 0);
        return;
      }
      const char version[] = "1.2.3";
      std::memcpy(request->output().data(), version, sizeof version);
      request->Complete(ERROR_SUCCESS, sizeof version);
    }).detach();
  }
};

TEST(WindowsProgram, FindsTheControllerAndAsksItsVersion) {
  sim::MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  sim::TestMachine t(spec);
  // The simulated kernel starts the driver bound to a device when a process
  // opens it; here a factory plays that part for the driver's service name.
  sim::DeviceObjects::Instance().AddFactory(
      [](const sim::Device& device,
         const sim::DeviceInterface*) -> std::shared_ptr<sim::DeviceObject> {
        if (device.driver.service != "tolvavnvme") return nullptr;
        return std::make_shared<VersionDriver>();
      });

  std::wstring path = FindInterfacePathByDescription(L"tolva virtual nvme controller");
  ASSERT_FALSE(path.empty());
  HANDLE device =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  char envelope[16] = {16, 0, 0, 0, 0x60, 0x24, 0x04, 0};
  char version[64] = {};
  DWORD error = 0;
  ASSERT_TRUE(SendRequest(device, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope, sizeof envelope,
                          version, sizeof version, &error));
  EXPECT_STREQ(version, "1.2.3");
  EXPECT_FALSE(SendRequest(device, 0x1234, nullptr, 0, nullptr, 0, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(device);
}

}  // namespace
