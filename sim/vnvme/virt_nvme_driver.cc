// Entry, device and IRP handling of the virtual NVMe controller driver.

#include <new>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/vnvme/control_socket.h"
#include "sim/vnvme/doorbell_forwarding_thread.h"
#include "sim/vnvme/drive_queue.h"
#include "sim/vnvme/vd_queue.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/vnvme/virt_nvme_device.h"
#include "wdk/sim_ext.h"

namespace vnvme {
namespace {

DeviceState* StateOf(PDEVICE_OBJECT device) {
  return static_cast<DeviceState*>(device->DeviceExtension);
}

// Status and information go into the IRP before IoCompleteRequest, because the IRP belongs to the
// I/O manager once it is completed. The status is also returned, so a dispatch routine's result
// agrees with what the IRP reports.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Called by the miniports' relay of their drives' first queues.
void PollRoutine(PVOID, uint32_t drive_group, uint16_t) {
  DriveQueueRelayed(drive_group);
  WakeGroupQueues(drive_group);
}

// Carries a failure from DispatchControl to the work item that completes the request. It is
// allocated when the item is queued and deleted by FailLate, so the queued item owns it in
// between.
struct LateFailure {
  PIRP irp;
  NTSTATUS status;
  PIO_WORKITEM item;
};

void FailLate(PDEVICE_OBJECT, PVOID context) {
  auto* late = static_cast<LateFailure*>(context);
  PIRP irp = late->irp;
  NTSTATUS status = late->status;
  IoFreeWorkItem(late->item);
  delete late;
  Complete(irp, status, 0);
}

// Checks the envelope: total = payload + 16 = what was sent, zero trailer.
bool OpenEnvelope(const uint8_t* in, uint32_t in_size, Call* call) {
  if (in_size < kEnvelopeOverhead) return false;
  uint32_t total, code, length;
  memcpy(&total, in, 4);
  memcpy(&code, in + 4, 4);
  memcpy(&length, in + 8, 4);
  // The length is compared with the bytes sent before 16 is added to it, so the sum cannot wrap. A
  // 4-byte payload makes a 20-byte envelope: total 20, length 4, trailer at offset 16.
  if (length > in_size - kEnvelopeOverhead || total != length + kEnvelopeOverhead ||
      total != in_size)
    return false;
  uint32_t trailer;
  memcpy(&trailer, in + 12 + length, 4);
  if (trailer != 0) return false;
  call->code = code;
  call->payload.assign(in + 12, in + 12 + length);
  return true;
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  DeviceState& s = *StateOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != kServiceIrp) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  Call call{};
  if (!buffer ||
      !OpenEnvelope(buffer, stack->Parameters.DeviceIoControl.InputBufferLength, &call)) {
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // Input and output share the system buffer. OpenEnvelope has copied the payload out by now, so
  // an answer may overwrite the envelope.
  call.out = buffer;
  call.out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;

  ULONG error = 0;
  BOOLEAN pending = FALSE;
  // An injected fault is taken before the handler runs, so the request changes no drive or group
  // record and counts as failed. An error of 0 is replaced by 31, as the request has to fail.
  if (SimTakeDeviceFault(s.pdo, kFaultApi, call.code, &error, &pending)) {
    NTSTATUS status = NTSTATUS_FROM_WIN32(error ? error : 31);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ++s.counters[1];
    }
    if (!pending) return Complete(irp, status, 0);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    if (!item) return Complete(irp, status, 0);
    // The IRP is marked pending before the item is queued, since the worker may complete it at
    // once and this routine must not touch it afterwards.
    IoMarkIrpPending(irp);
    IoQueueWorkItem(item, FailLate, DelayedWorkQueue, new LateFailure{irp, status, item});
    return STATUS_PENDING;
  }
  // The handlers lock s.mu themselves, so it must not be held across this call; the counter is
  // updated under a lock of its own afterwards. A kGetTestInfo request therefore reads counts that
  // do not include itself.
  NTSTATUS status = HandleRequest(s, call);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.counters[NT_SUCCESS(status) ? 0 : 1];
  }
  return Complete(irp, status, NT_SUCCESS(status) ? call.answered : 0);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  DeviceState& s = *StateOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    if (s.registered) {
      StopControlSocket();
      StopDoorbellForwarding();
      CloseAllQueues();
      UnregisterVirtNvme(device);
      UnbindAllDriveQueues();
    }
    PDEVICE_OBJECT lower = s.lower;
    IoDetachDevice(lower);
    // DeviceState was built with placement new inside the device extension, so its destructor is
    // called by hand before IoDeleteDevice frees that memory.
    s.~DeviceState();
    IoDeleteDevice(device);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(DeviceState), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* s = new (fdo->DeviceExtension) DeviceState();
  s->self = fdo;
  s->pdo = pdo;
  s->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // One registration at a time: a second controller serves requests but
  // receives no poll calls.
  s->registered = NT_SUCCESS(RegisterVirtNvme(fdo, pdo, s, PollRoutine));
  if (s->registered) {
    OpenAllQueues();
    StartDoorbellForwarding();
    StartControlSocket();
  }
  // The I/O manager refuses opens while this flag is set, and a device created in AddDevice has it
  // cleared by the driver itself.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace
}  // namespace vnvme

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = vnvme::DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = vnvme::DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = vnvme::DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = vnvme::DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = vnvme::DispatchPnp;
  driver->DriverExtension->AddDevice = vnvme::AddDevice;
  driver->DriverUnload = vnvme::Unload;
  return STATUS_SUCCESS;
}
