// Requests on device handles: DeviceIoControl, and ReadFile, WriteFile and
// FlushFileBuffers on a device.

#ifndef TOLVA_SIM_WIN32_DEVICE_IO_H_
#define TOLVA_SIM_WIN32_DEVICE_IO_H_

#include <windows.h>

#include "sim/machine/device_object.h"
#include "sim/win32/io_object.h"

namespace sim::win32 {

// Issues one request and reports it the Windows way (see ioapiset.h).
// `buffer` is the control output, the read buffer or the write data.
BOOL IssueDeviceRequest(const std::shared_ptr<DeviceHandle>& device, DeviceRequest::Kind kind,
                        DWORD control_code, const void* input, DWORD input_size, void* output,
                        DWORD output_size, uint64_t offset, LPDWORD bytes_out, LPOVERLAPPED ov);

BOOL DeviceTransfer(const std::shared_ptr<DeviceHandle>& device, DeviceRequest::Kind kind,
                    void* buffer, DWORD length, LPDWORD bytes_out, LPOVERLAPPED ov);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_DEVICE_IO_H_
