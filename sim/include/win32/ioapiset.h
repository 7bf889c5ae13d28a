// Device I/O control and the completion of overlapped requests.

#ifndef TOLVA_SIM_WIN32_IOAPISET_H_
#define TOLVA_SIM_WIN32_IOAPISET_H_

#include "minwinbase.h"
#include "minwindef.h"

// Sends the control code to the device behind the handle. On a handle opened
// with FILE_FLAG_OVERLAPPED and an OVERLAPPED record the request may complete
// at once (TRUE, or FALSE with the device's error) or stay pending (FALSE,
// ERROR_IO_PENDING; the record's event, or the handle when it has none, is
// signalled on completion, and GetOverlappedResult gives the outcome).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                           LPDWORD lpNumberOfBytesTransferred, DWORD dwMilliseconds,
                           BOOL bAlertable);
BOOL CancelIo(HANDLE hFile);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

#endif  // TOLVA_SIM_WIN32_IOAPISET_H_
