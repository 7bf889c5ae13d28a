// Basic types and status codes of the simulated Windows kernel (x64 data
// model: LONG and ULONG are 32 bits, pointers and ULONG_PTR 64 bits).

#ifndef TOLVA_SIM_INCLUDE_WDK_NT_TYPES_H_
#define TOLVA_SIM_INCLUDE_WDK_NT_TYPES_H_

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef int8_t CCHAR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONG64;
typedef int64_t LONGLONG;
typedef uint64_t ULONG64;
typedef uint64_t ULONGLONG;
typedef ULONG64* PULONG64;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef intptr_t LONG_PTR;
typedef ULONG_PTR KAFFINITY;
typedef ULONG_PTR PFN_NUMBER;
typedef PFN_NUMBER* PPFN_NUMBER;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef LONG NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef void* HANDLE;

struct EPROCESS;  // opaque: a process as the kernel knows it
typedef EPROCESS* PEPROCESS;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

// Status codes the simulated kernel and its drivers use.
#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000)
#define STATUS_TIMEOUT static_cast<NTSTATUS>(0x00000102)
#define STATUS_PENDING static_cast<NTSTATUS>(0x00000103)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001)
#define STATUS_NOT_IMPLEMENTED static_cast<NTSTATUS>(0xC0000002)
#define STATUS_ACCESS_VIOLATION static_cast<NTSTATUS>(0xC0000005)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000D)
#define STATUS_NO_SUCH_DEVICE static_cast<NTSTATUS>(0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST static_cast<NTSTATUS>(0xC0000010)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023)
#define STATUS_OBJECT_NAME_COLLISION static_cast<NTSTATUS>(0xC0000035)
#define STATUS_INVALID_PAGE_PROTECTION static_cast<NTSTATUS>(0xC0000045)
#define STATUS_DATATYPE_MISALIGNMENT_ERROR static_cast<NTSTATUS>(0xC000003E)
#define STATUS_INSUFFICIENT_RESOURCES static_cast<NTSTATUS>(0xC000009A)
#define STATUS_DEVICE_NOT_CONNECTED static_cast<NTSTATUS>(0xC000009D)
#define STATUS_NO_MEMORY static_cast<NTSTATUS>(0xC0000017)
#define STATUS_NO_SUCH_FILE static_cast<NTSTATUS>(0xC000000F)
#define STATUS_CANCELLED static_cast<NTSTATUS>(0xC0000120)
#define STATUS_DRIVER_ENTRYPOINT_NOT_FOUND static_cast<NTSTATUS>(0xC0000263)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BB)
#define STATUS_INVALID_ADDRESS static_cast<NTSTATUS>(0xC0000141)
#define STATUS_DEVICE_NOT_READY static_cast<NTSTATUS>(0xC00000A3)
#define STATUS_MEMORY_NOT_ALLOCATED static_cast<NTSTATUS>(0xC00000A0)
#define STATUS_INVALID_PARAMETER_1 static_cast<NTSTATUS>(0xC00000EF)
#define STATUS_INVALID_PARAMETER_2 static_cast<NTSTATUS>(0xC00000F0)
#define STATUS_INVALID_PARAMETER_3 static_cast<NTSTATUS>(0xC00000F1)
#define STATUS_INVALID_PARAMETER_4 static_cast<NTSTATUS>(0xC00000F2)
#define STATUS_INSUFFICIENT_NVRAM_RESOURCES static_cast<NTSTATUS>(0xC00001AD)
#define STATUS_DEVICE_DOES_NOT_EXIST static_cast<NTSTATUS>(0xC00000C0)
#define STATUS_DEVICE_ALREADY_ATTACHED static_cast<NTSTATUS>(0xC0000038)
#define STATUS_NOT_FOUND static_cast<NTSTATUS>(0xC0000225)
#define STATUS_ALREADY_REGISTERED static_cast<NTSTATUS>(0xC0000718)
#define STATUS_INVALID_DEVICE_OBJECT_PARAMETER static_cast<NTSTATUS>(0xC0000369)

// A Windows error carried as a status (the form RtlNtStatusToDosError maps
// back to the error itself).
#define NTSTATUS_FROM_WIN32(error) \
  static_cast<NTSTATUS>((error) == 0 ? 0u : ((static_cast<ULONG>(error) & 0xFFFFu) | 0xC0070000u))

#ifndef GUID_DEFINED
#define GUID_DEFINED
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
#endif
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

union PHYSICAL_ADDRESS_UNION {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef PHYSICAL_ADDRESS_UNION PHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS* PPHYSICAL_ADDRESS;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWCH Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;

// A routine rather than memset: the simulated kernel gives whole pages of
// simulated physical memory back as holes, which read as zero uncommitted.
extern "C" void RtlZeroMemory(void* destination, SIZE_T length);
#define RtlCopyMemory(dst, src, len) memcpy((dst), (src), (len))
#define RtlFillMemory(dst, len, fill) memset((dst), (fill), (len))

// Exported by a driver image (the loader resolves entry points and imports by
// these names).
#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

#endif  // TOLVA_SIM_INCLUDE_WDK_NT_TYPES_H_
