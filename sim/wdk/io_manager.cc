/*
 * Carries device requests into driver dispatch routines as IRPs and brings the results back.
 * NewIrp allocates a SimIrp holding the IRP and its single stack location, CallTop hands it to the
 * highest attached device, and IoCallDriver runs that driver's routine or completes the IRP
 * itself. An IRP ends in IoCompleteRequest, which deletes the SimIrp and then completes the
 * DeviceRequest stored by Dispatch or runs the on_complete callback. SendPnp, SendControl and
 * SendSimple block until that happens, while Dispatch returns as soon as the driver's routine
 * does.
 */
#include "sim/wdk/io_manager.h"

#include <atomic>
#include <future>
#include <map>

#include "sim/wdk/kernel.h"

namespace sim {
namespace {

constexpr uint32_t kDeviceTag = PoolTag("Devo");
constexpr uint32_t kIrpBufferTag = PoolTag("IrpB");
constexpr uint32_t kErrorDeviceRemoved = 1617;

// One mutex guards both ids and controls. The recording flag is atomic so that RecordControl can
// test it without taking the lock.
struct PdoTable {
  std::mutex mu;
  std::map<PDEVICE_OBJECT, std::string> ids;
  std::atomic<bool> recording{false};
  std::vector<ControlRecord> controls;
};
// The table is allocated once and never freed, so it stays usable while static objects are
// destroyed at exit.
PdoTable& Pdos() {
  static PdoTable* t = new PdoTable();
  return *t;
}

// The kernel's record of one IRP in flight.
struct SimIrp {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  DeviceRequestPtr request;                              // from a handle, or
  std::function<void(NTSTATUS, ULONG_PTR)> on_complete;  // the kernel's own IRPs
  // Upper bound on what IoCompleteRequest copies back to the request; it stays 0 for IRPs that use
  // on_complete.
  size_t output_size = 0;
};

// The caller owns the result until it is sent; after that IoCompleteRequest deletes it. SimRequest
// points back to the SimIrp, which is how the Io functions get from a bare PIRP to the request or
// callback. The status starts as success, so a driver that completes without setting one reports
// success.
SimIrp* NewIrp(UCHAR major, PFILE_OBJECT file) {
  auto* s = new SimIrp();
  s->irp.CurrentStackLocation = &s->stack;
  s->irp.SimRequest = s;
  s->irp.RequestorMode = UserMode;
  s->irp.IoStatus.Status = STATUS_SUCCESS;
  s->stack.MajorFunction = major;
  s->stack.FileObject = file;
  return s;
}

// The SimIrp may already be deleted when this returns, because a driver can complete it inside the
// call. Callers must not touch it afterwards.
NTSTATUS CallTop(PDEVICE_OBJECT pdo, SimIrp* s) {
  PDEVICE_OBJECT top = TopOfStack(pdo);
  s->stack.DeviceObject = top;
  return IoCallDriver(top, &s->irp);
}

// Sends an IRP of the kernel's own and waits for its completion.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, SimIrp* s) {
  std::promise<NTSTATUS> done;
  auto result = done.get_future();
  // Capturing the local promise by reference works because this function does not return before
  // the callback has run. The status comes from the completion and not from CallTop, whose value
  // may only say that the IRP is pending. A driver that never completes the IRP blocks the caller
  // forever.
  s->on_complete = [&done](NTSTATUS status, ULONG_PTR) { done.set_value(status); };
  CallTop(pdo, s);
  return result.get();
}

}  // namespace

PDEVICE_OBJECT CreatePdo(const std::string& instance_id) {
  // Value initialization leaves DriverObject null, which makes IoCallDriver treat the PDO as the
  // bottom of the stack and complete the IRP itself.
  auto* pdo = new DEVICE_OBJECT{};
  pdo->Type = 3;
  pdo->Size = sizeof(DEVICE_OBJECT);
  pdo->ReferenceCount = 1;
  pdo->StackSize = 1;
  std::lock_guard<std::mutex> lock(Pdos().mu);
  Pdos().ids[pdo] = instance_id;
  return pdo;
}

void DeletePdo(PDEVICE_OBJECT pdo) {
  {
    std::lock_guard<std::mutex> lock(Pdos().mu);
    Pdos().ids.erase(pdo);
  }
  delete pdo;
}

std::string InstanceIdOfPdo(PDEVICE_OBJECT pdo) {
  std::lock_guard<std::mutex> lock(Pdos().mu);
  auto it = Pdos().ids.find(pdo);
  return it == Pdos().ids.end() ? std::string() : it->second;
}

// A device with nothing attached is its own top. The walk takes no lock, so attaching or detaching
// must not run at the same time.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor) {
  SimIrp* s = NewIrp(IRP_MJ_PNP, nullptr);
  s->stack.MinorFunction = minor;
  s->irp.RequestorMode = KernelMode;
  return SendAndWait(pdo, s);
}

NTSTATUS SendControl(PDEVICE_OBJECT device, uint32_t code, std::vector<uint8_t>& buffer,
                     size_t input_size, size_t output_size, KPROCESSOR_MODE mode,
                     ULONG_PTR* information) {
  SimIrp* s = NewIrp(IRP_MJ_DEVICE_CONTROL, nullptr);
  s->irp.RequestorMode = mode;
  // Input and output share one system buffer, sized for the larger. With 4 input bytes and 16
  // output bytes, both buffers hold 16 bytes and the first 4 carry the input.
  size_t bytes = std::max(input_size, output_size);
  buffer.resize(bytes);
  void* system = bytes ? ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kIrpBufferTag) : nullptr;
  if (system) memcpy(system, buffer.data(), input_size);
  s->irp.AssociatedIrp.SystemBuffer = system;
  s->stack.Parameters.DeviceIoControl.IoControlCode = code;
  s->stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input_size);
  s->stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(output_size);
  std::promise<std::pair<NTSTATUS, ULONG_PTR>> done;
  auto result = done.get_future();
  s->on_complete = [&done](NTSTATUS status, ULONG_PTR info) { done.set_value({status, info}); };
  CallTop(device, s);
  // IoCompleteRequest has deleted the SimIrp by the time this wait ends, so the buffer is reached
  // through the local pointer. For callback IRPs it does not free the buffer; that is done here.
  auto [status, info] = result.get();
  if (system) {
    // The copy is capped at the buffer size, whatever the status is. If the driver reports 8 of 16
    // bytes, the first 8 are replaced and the vector keeps its size of 16; the caller learns the
    // reported count, uncapped, through information.
    memcpy(buffer.data(), system, std::min<size_t>(bytes, std::max<ULONG_PTR>(info, 0)));
    ExFreePoolWithTag(system, kIrpBufferTag);
  }
  if (information) *information = info;
  return status;
}

uint32_t Win32ErrorOf(NTSTATUS status) {
  // NTSTATUS is signed, so the cast is needed for the comparisons with the 0xC... constants below.
  auto s = static_cast<uint32_t>(status);
  if (s == 0) return 0;
  // These statuses wrap a Win32 error in their low 16 bits, so 0xC0070005 gives 5.
  if ((s & 0xFFFF0000u) == 0xC0070000u) return s & 0xFFFFu;
  switch (s) {
    case 0xC0000001:
      return 31;  // ERROR_GEN_FAILURE
    case 0xC0000002:
      return 1;  // ERROR_INVALID_FUNCTION
    case 0xC0000010:
      return 1;
    case 0xC0000005:
      return 998;  // ERROR_NOACCESS
    case 0xC000000D:
      return 87;  // ERROR_INVALID_PARAMETER
    case 0xC00000EF:
    case 0xC00000F0:
    case 0xC00000F1:
    case 0xC00000F2:
      return 87;
    case 0xC000000E:
      return 433;  // ERROR_NO_SUCH_DEVICE
    case 0xC00000C0:
      return 55;  // ERROR_DEV_NOT_EXIST
    case 0xC0000017:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case 0xC000009A:
      return 1450;  // ERROR_NO_SYSTEM_RESOURCES
    case 0xC0000022:
      return 5;  // ERROR_ACCESS_DENIED
    case 0xC0000023:
      return 122;  // ERROR_INSUFFICIENT_BUFFER
    case 0xC0000035:
      return 183;  // ERROR_ALREADY_EXISTS
    case 0xC00000BB:
      return 50;  // ERROR_NOT_SUPPORTED
    case 0xC0000141:
      return 487;  // ERROR_INVALID_ADDRESS
    case 0xC00000A0:
      return 487;
    case 0xC00000A3:
      return 21;  // ERROR_NOT_READY
    case 0xC000009D:
      return 1167;  // ERROR_DEVICE_NOT_CONNECTED
    case 0xC0000120:
      return 995;  // ERROR_OPERATION_ABORTED
    case 0xC0000225:
      return 1168;  // ERROR_NOT_FOUND
    default:
      // Any nonzero status not listed above ends here, including success and informational codes
      // other than 0.
      return 317;  // ERROR_MR_MID_NOT_FOUND
  }
}

void RecordControl(const std::string& instance_id, uint32_t code, std::span<const uint8_t> input,
                   size_t output_size) {
  // Nothing is kept until the first ClearRecordedControls call. The acquire load pairs with the
  // release store there.
  if (!Pdos().recording.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(Pdos().mu);
  Pdos().controls.push_back({instance_id, code, {input.begin(), input.end()}, output_size});
}

std::vector<ControlRecord> RecordedControls() {
  std::lock_guard<std::mutex> lock(Pdos().mu);
  return Pdos().controls;
}

void ClearRecordedControls() {
  std::lock_guard<std::mutex> lock(Pdos().mu);
  Pdos().controls.clear();
  // Clearing also turns recording on, and nothing turns it off again.
  Pdos().recording.store(true, std::memory_order_release);
}

DriverDevice::~DriverDevice() = default;

// Clearing pdo_ first makes later requests fail with kErrorDeviceRemoved. The file objects are
// freed without a cleanup or close IRP, and a later Close finds the list empty and does nothing.
void DriverDevice::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  pdo_ = nullptr;
  for (PFILE_OBJECT f : files_) delete f;
  files_.clear();
}

NTSTATUS DriverDevice::SendSimple(UCHAR major, PFILE_OBJECT file) {
  PDEVICE_OBJECT pdo;
  {
    // Only the pointer is read under the lock. Holding mu_ during the wait would stall Dispatch
    // and Detach until the driver completes the IRP.
    std::lock_guard<std::mutex> lock(mu_);
    pdo = pdo_;
  }
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  return SendAndWait(pdo, NewIrp(major, file));
}

uint32_t DriverDevice::Open(uint32_t, uint32_t) {
  auto* file = new FILE_OBJECT{};
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  // The create IRP must succeed before the file enters files_; on failure no driver sees a cleanup
  // or close for it.
  NTSTATUS status = SendSimple(IRP_MJ_CREATE, file);
  if (!NT_SUCCESS(status)) {
    delete file;
    // A detached device reports removal here instead of the translation of STATUS_NO_SUCH_DEVICE,
    // which would be 433.
    return pdo_ ? Win32ErrorOf(status) : kErrorDeviceRemoved;
  }
  std::lock_guard<std::mutex> lock(mu_);
  file->DeviceObject = pdo_ ? TopOfStack(pdo_) : nullptr;
  files_.push_back(file);
  return 0;
}

void DriverDevice::Close() {
  PFILE_OBJECT file = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (files_.empty()) return;
    // Takes the newest file, while Dispatch sends the oldest, so with two opens the first file
    // stays in use until the second Close. Popping it under the lock gives this call sole
    // ownership, and Detach cannot delete it a second time.
    file = files_.back();
    files_.pop_back();
  }
  // Drivers expect cleanup before close for the same file object, so the order matters. Both
  // statuses are ignored, and the file is freed even if the device has been detached meanwhile.
  SendSimple(IRP_MJ_CLEANUP, file);
  SendSimple(IRP_MJ_CLOSE, file);
  delete file;
}

void DriverDevice::Dispatch(const DeviceRequestPtr& request) {
  PDEVICE_OBJECT pdo;
  PFILE_OBJECT file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pdo = pdo_;
    file = files_.empty() ? nullptr : files_.front();
  }
  if (!pdo) {
    // The request must be completed on this path too, or its issuer would wait for a result that
    // never comes.
    request->Complete(kErrorDeviceRemoved, 0);
    return;
  }
  UCHAR major = IRP_MJ_DEVICE_CONTROL;
  switch (request->kind()) {
    case DeviceRequest::Kind::kControl:
      major = IRP_MJ_DEVICE_CONTROL;
      break;
    case DeviceRequest::Kind::kRead:
      major = IRP_MJ_READ;
      break;
    case DeviceRequest::Kind::kWrite:
      major = IRP_MJ_WRITE;
      break;
    case DeviceRequest::Kind::kFlush:
      major = IRP_MJ_FLUSH_BUFFERS;
      break;
  }
  SimIrp* s = NewIrp(major, file);
  // Storing the request selects the request branch in IoCompleteRequest and lets IoMarkIrpPending
  // reach it. It has to be set before CallTop, since the driver may complete at once.
  s->request = request;
  std::span<const uint8_t> input = request->input();
  s->output_size = request->output().size();
  // Reads, writes and controls all go through one system buffer. A 512-byte read with no input
  // gets 512 bytes and nothing is copied in; a flush with neither input nor output gets no buffer.
  size_t buffer = std::max(input.size(), s->output_size);
  if (buffer) {
    s->irp.AssociatedIrp.SystemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, buffer, kIrpBufferTag);
    if (!input.empty()) memcpy(s->irp.AssociatedIrp.SystemBuffer, input.data(), input.size());
  }
  if (major == IRP_MJ_DEVICE_CONTROL) {
    s->stack.Parameters.DeviceIoControl.IoControlCode = request->control_code();
    s->stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
    s->stack.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(s->output_size);
    // Recorded before the driver runs, so controls that the driver refuses are recorded as well.
    RecordControl(instance_id_, request->control_code(), input, s->output_size);
  } else if (major == IRP_MJ_READ) {
    s->stack.Parameters.Read.Length = static_cast<ULONG>(s->output_size);
    s->stack.Parameters.Read.ByteOffset = static_cast<LONGLONG>(request->offset());
  } else if (major == IRP_MJ_WRITE) {
    s->stack.Parameters.Write.Length = static_cast<ULONG>(input.size());
    s->stack.Parameters.Write.ByteOffset = static_cast<LONGLONG>(request->offset());
  }
  CallTop(pdo, s);
}

}  // namespace sim

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING,
                        ULONG device_type, ULONG, BOOLEAN, PDEVICE_OBJECT* device) {
  // The extension lies directly behind the DEVICE_OBJECT in the same allocation, so IoDeleteDevice
  // releases both with one free. AttachedDevice is not set here and depends on the pool memory
  // being zeroed.
  size_t bytes = sizeof(DEVICE_OBJECT) + extension_size;
  auto* d =
      static_cast<PDEVICE_OBJECT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, sim::kDeviceTag));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->Type = 3;
  d->Size = static_cast<USHORT>(bytes);
  d->ReferenceCount = 1;
  d->DriverObject = driver;
  d->DeviceType = device_type;
  d->StackSize = 1;
  d->Flags = DO_DEVICE_INITIALIZING;
  d->DeviceExtension =
      extension_size ? reinterpret_cast<uint8_t*>(d) + sizeof(DEVICE_OBJECT) : nullptr;
  // New devices go to the head of the driver's list, so the list runs from newest to oldest.
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  PDRIVER_OBJECT driver = device->DriverObject;
  // Walking the address of each link lets the head and inner entries be unlinked the same way. The
  // unlinking must come before the free, because it reads NextDevice.
  for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
    if (*p == device) {
      *p = device->NextDevice;
      break;
    }
  }
  ExFreePoolWithTag(device, sim::kDeviceTag);
}

// Returns the device that was on top before, which is the one to pass to IoDetachDevice later.
// Attaching to a lone PDO with StackSize 1 gives the source a StackSize of 2.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  PDEVICE_OBJECT top = sim::TopOfStack(target);
  top->AttachedDevice = source;
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT target) {
  target->AttachedDevice = nullptr;
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->CurrentStackLocation;
}

// Nothing to skip: the drivers of a stack share the one location in the SimIrp, and IoCallDriver
// only rewrites its DeviceObject.
void IoSkipCurrentIrpStackLocation(PIRP) {}

// Must be called before the IRP can be completed, because completion deletes the SimIrp read here.
void IoMarkIrpPending(PIRP irp) {
  irp->CurrentStackLocation->Control |= SL_PENDING_RETURNED;
  irp->PendingReturned = TRUE;
  auto* s = static_cast<sim::SimIrp*>(irp->SimRequest);
  if (s->request) s->request->MarkPending();
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  auto* s = static_cast<sim::SimIrp*>(irp->SimRequest);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR info = irp->IoStatus.Information;
  if (s->request) {
    // A driver that reports 4096 bytes for a 16-byte output gets 16 copied, and the request is
    // told 16. The copy does not depend on the status.
    size_t n = std::min<size_t>(info, s->output_size);
    if (n && irp->AssociatedIrp.SystemBuffer)
      memcpy(s->request->output().data(), irp->AssociatedIrp.SystemBuffer, n);
    if (irp->AssociatedIrp.SystemBuffer)
      ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, sim::kIrpBufferTag);
    // The request is moved out so that it outlives the SimIrp and is completed only after the IRP
    // and its buffer are gone.
    auto request = std::move(s->request);
    delete s;
    request->Complete(sim::Win32ErrorOf(status), n);
    return;
  }
  // The callback is stored inside the SimIrp, so it must be moved out before the delete. It
  // receives the byte count uncapped.
  auto done = std::move(s->on_complete);
  delete s;
  if (done) done(status, info);
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG input_length, PVOID output, ULONG output_length,
                                   BOOLEAN internal, PKEVENT event, IO_STATUS_BLOCK* status_block) {
  // The device is only checked for null, not stored; the caller names the target again when it
  // calls IoCallDriver.
  if (!device || !status_block) return nullptr;
  sim::SimIrp* s =
      sim::NewIrp(internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL, nullptr);
  s->irp.RequestorMode = KernelMode;
  s->stack.Parameters.DeviceIoControl.IoControlCode = code;
  s->stack.Parameters.DeviceIoControl.InputBufferLength = input_length;
  s->stack.Parameters.DeviceIoControl.OutputBufferLength = output_length;
  void* system = nullptr;
  // The low two bits of a control code give the transfer method. The buffered method works on a
  // kernel copy, while the others hand the caller's pointers to the driver, so those buffers must
  // stay valid until completion.
  if ((code & 3) == METHOD_BUFFERED) {
    size_t bytes = std::max(input_length, output_length);
    if (bytes) {
      system = ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, sim::kIrpBufferTag);
      if (!system) {
        delete s;
        return nullptr;
      }
      if (input && input_length) memcpy(system, input, input_length);
    }
    s->irp.AssociatedIrp.SystemBuffer = system;
  } else {
    s->stack.Parameters.DeviceIoControl.Type3InputBuffer = input;
    s->irp.UserBuffer = output;
  }
  // The system buffer is captured by value because the SimIrp is gone when this runs. Output is
  // copied only for a success status, at most output_length bytes.
  s->on_complete = [system, output, output_length, event, status_block](NTSTATUS status,
                                                                        ULONG_PTR info) {
    if (system) {
      size_t n = std::min<size_t>(info, output_length);
      if (NT_SUCCESS(status) && n && output) memcpy(output, system, n);
      ExFreePoolWithTag(system, sim::kIrpBufferTag);
    }
    // The status block is filled before the event is set, since a woken waiter may read it
    // immediately. Both must outlive the IRP.
    status_block->Status = status;
    status_block->Information = info;
    if (event) KeSetEvent(event, 0, FALSE);
  };
  return &s->irp;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  auto* s = static_cast<sim::SimIrp*>(irp->SimRequest);
  s->stack.DeviceObject = device;
  PDRIVER_DISPATCH fn =
      device->DriverObject ? device->DriverObject->MajorFunction[s->stack.MajorFunction] : nullptr;
  if (fn) return fn(device, irp);
  // The bottom of the stack (a PDO) or a driver without this function: PnP,
  // create, cleanup and close succeed, everything else is refused.
  UCHAR major = s->stack.MajorFunction;
  // The status is kept in a local because IoCompleteRequest deletes the IRP before the return.
  NTSTATUS status = (major == IRP_MJ_PNP || major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP ||
                     major == IRP_MJ_CLOSE)
                        ? STATUS_SUCCESS
                        : STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  return sim::Win32ErrorOf(status);
}

}  // extern "C"
