// I/O manager: driver and device objects, I/O request packets (IRPs) with
// buffered device controls, object references, work items, target-device
// custom notifications and process notifications.

#ifndef TOLVA_SIM_INCLUDE_WDK_IO_H_
#define TOLVA_SIM_INCLUDE_WDK_IO_H_

#include "wdk/ke.h"
#include "wdk/mm.h"
#include "wdk/nt_types.h"

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
struct FILE_OBJECT;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;
typedef IRP* PIRP;
typedef FILE_OBJECT* PFILE_OBJECT;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_REMOVE_DEVICE 0x02

#define METHOD_BUFFERED 0
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_UNKNOWN 0x00000022
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))

#define IO_NO_INCREMENT 0
#define SL_PENDING_RETURNED 0x01
#define DO_BUFFERED_IO 0x00000004
#define DO_DEVICE_INITIALIZING 0x00000080

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);
typedef void (*PDRIVER_UNLOAD)(PDRIVER_OBJECT driver);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
// Entry points of an export library.
typedef NTSTATUS (*PDLL_INITIALIZE)(PUNICODE_STRING registry_path);
typedef NTSTATUS (*PDLL_UNLOAD)();

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // first device the driver created
  ULONG Flags;
  DRIVER_EXTENSION* DriverExtension;
  UNICODE_STRING DriverName;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;    // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // device attached on top of this one
  ULONG Flags;
  ULONG DeviceType;
  CCHAR StackSize;
  PVOID DeviceExtension;
};

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
};

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG Length;
      ULONG Key;
      LONGLONG ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LONGLONG ByteOffset;
    } Write;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PVOID SystemBuffer;  // buffered I/O: input in, answer out
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;
  PVOID UserBuffer;
  PIO_STACK_LOCATION CurrentStackLocation;
  struct {
    struct {
      PVOID DriverContext[4];  // the current owner's own use
    } Overlay;
  } Tail;
  PVOID SimRequest;  // the simulated kernel's own record of the request
};

// Work items run on a system worker thread at PASSIVE_LEVEL.
struct IO_WORKITEM;
typedef IO_WORKITEM* PIO_WORKITEM;
typedef void (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT device, PVOID context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, NormalWorkQueue = 2 };

// A target-device custom notification: the header, then the custom data.
struct TARGET_DEVICE_CUSTOM_NOTIFICATION {
  USHORT Version;
  USHORT Size;  // header plus custom data, bytes
  GUID Event;
  PFILE_OBJECT FileObject;
  LONG NameBufferOffset;  // offset of a text within the custom data, or -1
  UCHAR CustomDataBuffer[1];
};
typedef TARGET_DEVICE_CUSTOM_NOTIFICATION* PTARGET_DEVICE_CUSTOM_NOTIFICATION;
typedef void (*PDEVICE_CHANGE_COMPLETE_CALLBACK)(PVOID context);

typedef void (*PCREATE_PROCESS_NOTIFY_ROUTINE)(HANDLE parent_id, HANDLE process_id, BOOLEAN create);

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, ULONG device_type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
void IoDeleteDevice(PDEVICE_OBJECT device);
// Attaches `source` on top of the stack that holds `target`; returns the
// device it was attached to.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
void IoMarkIrpPending(PIRP irp);
void IoCompleteRequest(PIRP irp, CCHAR priority_boost);
// Passes an IRP to the next lower device (here: completes PnP IRPs that
// reach the bottom of a stack with success).
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
// A device control from kernel mode for `device`: buffered codes copy the
// input into a system buffer and its answer back to `output`; METHOD_NEITHER
// codes pass `input` as Type3InputBuffer. `internal` makes it an
// IRP_MJ_INTERNAL_DEVICE_CONTROL. At completion the kernel fills
// `status_block`, sets `event` (when given) and frees the IRP. Send it with
// IoCallDriver.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG input_length, PVOID output,
                                   ULONG output_length, BOOLEAN internal, PKEVENT event, IO_STATUS_BLOCK* status_block);

// Object references (device objects); results are the new counts.
LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
void IoFreeWorkItem(PIO_WORKITEM item);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, PVOID context);

// Reports a custom event on a physical device object; the kernel copies the
// record, so the caller may free it when the call returns.
NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT physical_device, PVOID notification,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK callback, PVOID context);

ULONG RtlNtStatusToDosError(NTSTATUS status);

PEPROCESS PsGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_WDK_IO_H_
