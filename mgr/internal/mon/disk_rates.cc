/*
 * Reads a disk's running counters from Windows and turns two such readings into per-second rates.
 * getDiskPerformance opens the device, asks once and closes it again, answering either the filled
 * record or an error beside an all-zero one. DiskRates is plain arithmetic on two records and
 * keeps no state, so its caller must hold the earlier reading. The zero query time of a failed
 * reading doubles as DiskRates' mark for "no earlier reading".
 */
#include "mgr/internal/mon/disk_rates.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>

namespace tolvamgr::mon {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;

std::wstring Wide(const std::string& text) {
  // With -1 as the length, n counts the terminating null, hence n - 1 characters; the second call
  // writes that null over the string's own.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  return wide;
}

}  // namespace

common::Result<diskPerformance> getDiskPerformance(const std::string& devPath) {
  common::Result<diskPerformance> out;
  std::wstring path = Wide("\\\\.\\" + devPath);
  if (path.empty()) {
    out.err = common::NewError("invalid device path: " + devPath);
    return out;
  }
  // No data access: the query needs none.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    out.err = common::Errorf("open %s: error %d", "\\\\.\\" + devPath, GetLastError());
    return out;
  }
  unsigned char buffer[sizeof(diskPerformance)] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_PERFORMANCE, nullptr, 0, buffer, sizeof buffer, &returned,
                       nullptr)) {
    // The error code is read before CloseHandle, which can replace it.
    out.err = common::Errorf("IOCTL_DISK_PERFORMANCE: error %d", GetLastError());
  } else {
    std::memcpy(&out.value, buffer, sizeof buffer);
  }
  CloseHandle(h);
  return out;
}

giostatDisk DiskRates(const std::string& devPath, const diskPerformance& last,
                      const diskPerformance& now) {
  giostatDisk rates;
  rates.DiskDevice = devPath;
  // The 32-bit operation counts wrap within weeks of steady work; their difference is taken
  // modulo 2^32 below. Only the 64-bit byte counters and the clock tell a disk that came up
  // again and counts from 0.
  const bool backwards = now.QueryTime < last.QueryTime || now.BytesRead < last.BytesRead ||
                         now.BytesWritten < last.BytesWritten;
  // Each time is cut to whole seconds before subtracting: from 0.5 s to 4.49 s counts as 4, though
  // 3.99 s passed.
  const int64_t interval = now.QueryTime / kTicksPerSecond - last.QueryTime / kTicksPerSecond;
  if (backwards || interval == 0 || last.QueryTime == 0) return rates;
  const uint64_t seconds = static_cast<uint64_t>(interval);
  // Integer division drops the fraction before the cast: 10 reads in 3 s give 3. Across a wrap,
  // 2744 - 4294967040 is 3000 modulo 2^32.
  rates.ReadIOPS =
      static_cast<double>(static_cast<uint32_t>(now.ReadCount - last.ReadCount) / seconds);
  rates.WrtieIOPS =
      static_cast<double>(static_cast<uint32_t>(now.WriteCount - last.WriteCount) / seconds);
  rates.ReadThroughput =
      static_cast<double>(static_cast<uint64_t>(now.BytesRead - last.BytesRead) / seconds);
  rates.WriteThroudhput =
      static_cast<double>(static_cast<uint64_t>(now.BytesWritten - last.BytesWritten) / seconds);
  return rates;
}

}  // namespace tolvamgr::mon
