// The simulated Storport port driver: a miniport's initialisation, its
// adapters' PnP life, and the request blocks that carry IOCTL_SCSI_MINIPORT
// and PnP requests to the miniport.

#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <future>
#include <map>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/storport_port.h"
#include "wdk/sim_ext.h"

namespace sim::storport {

namespace {

// Plays the port driver between a miniport's callbacks and the simulated IRP world.
// StorPortInitialize saves the callbacks and points the driver object at the dispatch routines
// here; AddDevice then makes an Adapter per device, and StartAdapter brings its miniport up.
// Requests travel as SrbRecords: NewRecord builds one, SubmitSrb passes it to the miniport, and
// the miniport's RequestComplete notification runs the record's done callback, which finishes the
// IRP or wakes the waiting thread. Adapters are found by instance id or by miniport extension
// through one shared, locked PortState.
constexpr uint32_t kRecordTag = PoolTag("Srbx");

// Process-wide registry; mu guards every field. An adapter is in both by_extension and adapters
// from the end of AddDevice until its remove IRP, whether it is started or not.
struct PortState {
  std::mutex mu;
  std::map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA> drivers;
  std::map<PVOID, Adapter*> by_extension;
  std::vector<Adapter*> adapters;
  DeviceOpener opener;
};
PortState& Port() {
  // Allocated once and never destroyed, so threads that still run while the process exits find it
  // intact.
  static PortState* p = new PortState();
  return *p;
}

Adapter* AdapterOfDevice(PDEVICE_OBJECT fdo) {
  return *static_cast<Adapter**>(fdo->DeviceExtension);
}

// Matches only adapters whose started flag equals `started`, so a stopped adapter is invisible to
// FindStarted. The lock covers the search alone: the caller must make sure that the adapter is not
// removed while it uses the pointer.
Adapter* FindAdapter(std::string_view instance_id, bool started) {
  std::lock_guard<std::mutex> lock(Port().mu);
  for (Adapter* a : Port().adapters) {
    if (a->started == started && EqualsIgnoreCase(a->instance_id, instance_id)) return a;
  }
  return nullptr;
}

Adapter* FindStarted(std::string_view instance_id) {
  return FindAdapter(instance_id, true);
}

void AddPnpData(SrbRecord* r, STOR_PNP_ACTION action, ULONG flags) {
  PSTORAGE_REQUEST_BLOCK s = r->srb();
  auto* pnp = reinterpret_cast<SRBEX_DATA_PNP*>(r->block + SrbRecord::kExDataOffset);
  pnp->Type = SrbExDataTypePnP;
  // Length leaves out the generic SRBEX_DATA part that begins the structure.
  pnp->Length = sizeof(SRBEX_DATA_PNP) - sizeof(SRBEX_DATA);
  pnp->PnPAction = action;
  pnp->SrbPnPFlags = flags;
  s->NumSrbExData = 1;
  s->SrbExDataOffset[0] = SrbRecord::kExDataOffset;
  // NewRecord ended the block where extended data would begin; the length now has to take in the
  // PnP data too.
  s->SrbLength = SrbRecord::kExDataOffset + sizeof(SRBEX_DATA_PNP);
}

uint8_t AdapterPnp(Adapter* a, STOR_PNP_ACTION action) {
  SrbRecord* r = NewRecord(a, SRB_FUNCTION_PNP, 0);
  AddPnpData(r, action, SRB_PNP_FLAGS_ADAPTER_REQUEST);
  return SendAndWait(a, r);
}

// Joins the two halves of a 64-bit BAR and clears the low four bits, which are flags and not
// address. With low 0xFE00000C and high 0x1 the result is 0x1FE000000.
bool ReadBar0(Adapter* a, uint64_t* address) {
  ULONG low = 0, high = 0;
  if (!NT_SUCCESS(SimPciReadConfig(0, a->bus, a->device_number, a->function, 0x10, 4, &low)) ||
      !NT_SUCCESS(SimPciReadConfig(0, a->bus, a->device_number, a->function, 0x14, 4, &high))) {
    return false;
  }
  *address = (uint64_t{high} << 32 | low) & ~uint64_t{0xF};
  return true;
}

// Serves the first start and each restart. The hardware model is opened once and kept in
// a->device, while the PCI location, BAR and configuration are read again each time. The
// miniport's calls run in a fixed order: HwFindAdapter, HwInitialize, then the passive routine if
// one was registered.
NTSTATUS StartAdapter(Adapter* a) {
  auto device = Machine::Current().FindDevice(a->instance_id);
  if (!device || !device->pci) return STATUS_NO_SUCH_DEVICE;
  a->bus = device->pci->bus;
  a->device_number = device->pci->device;
  a->function = device->pci->function;
  a->numa_node = device->numa_node < 0 ? 0 : device->numa_node;
  a->service = device->driver.service;
  if (!a->device) {
    DeviceOpener opener;
    {
      std::lock_guard<std::mutex> lock(Port().mu);
      // Copied under the lock but called outside it, so an opener may itself use functions here
      // that take the non-recursive Port().mu.
      opener = Port().opener;
    }
    if (opener) a->device = opener(a->instance_id);
    if (!a->device) return STATUS_NO_SUCH_DEVICE;
  }
  uint64_t bar = 0;
  if (!ReadBar0(a, &bar)) return STATUS_NO_SUCH_DEVICE;
  a->ranges[0].RangeStart.QuadPart = static_cast<LONGLONG>(bar);
  a->ranges[0].RangeLength = a->device->bar_bytes();
  a->ranges[0].RangeInMemory = TRUE;
  a->config = {};
  a->config.Length = sizeof(a->config);
  a->config.SystemIoBusNumber = a->bus;
  a->config.AdapterInterfaceType = PCIBus;
  // Device number in the low five bits, function above them: device 3, function 1 gives 3 | 32 =
  // 35.
  a->config.SlotNumber = a->device_number | a->function << 5;
  a->config.NumberOfAccessRanges = 1;
  a->config.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges);
  // Forgets the routine of an earlier start; the miniport has to register it again during this one
  // for it to run below.
  a->passive = nullptr;

  BOOLEAN again = FALSE;
  char argument[1] = {0};
  if (a->init.HwFindAdapter(a->extension, nullptr, nullptr, argument, &a->config, &again) !=
      SP_RETURN_FOUND) {
    return STATUS_UNSUCCESSFUL;
  }
  // HwFindAdapter has filled in the interrupt routine by now. It is stored and the device
  // connected before HwInitialize, so messages raised during initialisation already reach the
  // miniport.
  a->msi = a->config.HwMSInterruptRoutine;
  a->device->Connect([a](uint32_t message) {
    // Loaded once into a local, so that StopInterrupts clearing msi between the test and the call
    // cannot lead to a call through null.
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE routine = a->msi.load();
    if (!routine) return;
    KIRQL old;
    KeRaiseIrql(5, &old);
    routine(a->extension, message);
    KeLowerIrql(old);
  });
  if (!a->init.HwInitialize(a->extension)) return STATUS_UNSUCCESSFUL;
  if (a->passive && !a->passive(a->extension)) return STATUS_UNSUCCESSFUL;
  // Set only after every initialisation step has succeeded; until then control requests are
  // refused and FindStarted skips the adapter.
  a->started = true;
  PresentLogicalUnit(a);
  return STATUS_SUCCESS;
}

void StopInterrupts(Adapter* a) {
  // Cleared before the disconnect, so a message that arrives in between finds no routine and
  // returns.
  a->msi = nullptr;
  if (a->device) a->device->Disconnect();
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The PnP requests go out while interrupts are still connected, since AdapterPnp waits for the
// miniport to complete them and it may do so from its interrupt routine. Only then are interrupts
// cut off, and Drain comes last.
void RemoveAdapter(Adapter* a, bool surprise) {
  WithdrawLogicalUnit(a);
  if (a->started) {
    if (surprise) AdapterPnp(a, StorSurpriseRemoval);
    AdapterPnp(a, StorRemoveDevice);
    a->init.HwAdapterControl(a->extension, ScsiStopAdapter, nullptr);
  }
  a->started = false;
  StopInterrupts(a);
  Drain();
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Adapter* a = AdapterOfDevice(fdo);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return CompleteIrp(irp, StartAdapter(a));
    case IRP_MN_STOP_DEVICE:
      WithdrawLogicalUnit(a);
      if (a->started) {
        AdapterPnp(a, StorStopDevice);
        a->init.HwAdapterControl(a->extension, ScsiStopAdapter, nullptr);
        a->started = false;
      }
      return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
      WithdrawLogicalUnit(a);
      // started stays true, so the remove IRP that follows still sends StorRemoveDevice and stops
      // the miniport.
      if (a->started) AdapterPnp(a, StorSurpriseRemoval);
      return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
      RemoveAdapter(a, false);
      {
        std::lock_guard<std::mutex> lock(Port().mu);
        // Both look-up paths are closed before anything is freed, so AdapterOf and FindAdapter
        // cannot hand out an adapter that is being torn down.
        Port().by_extension.erase(a->extension);
        std::erase(Port().adapters, a);
      }
      a->device.reset();
      MmFreeContiguousMemory(a->extension);
      IoDetachDevice(a->lower);
      IoDeleteDevice(fdo);
      delete a;
      return CompleteIrp(irp, STATUS_SUCCESS);
    }
    default:
      return CompleteIrp(irp, STATUS_SUCCESS);
  }
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
  return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
  Adapter* a = AdapterOfDevice(fdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (IsStorageRequest(stack->Parameters.DeviceIoControl.IoControlCode)) {
    if (!a->started) return CompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    return DispatchStorageRequest(a, irp);
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_MINIPORT) {
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  if (!a->started) return CompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST);
  if (in < sizeof(SRB_IO_CONTROL) || !irp->AssociatedIrp.SystemBuffer)
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
  // One system buffer serves both directions, so the record holds the larger size. With in 64 and
  // out 4096 it gets 4096 bytes, of which the first 64 are copied in.
  uint32_t bytes = std::max(in, out);
  SrbRecord* r = NewRecord(a, SRB_FUNCTION_IO_CONTROL, bytes);
  if (!r->data) {
    FreeRecord(r);
    return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  memcpy(r->data, irp->AssociatedIrp.SystemBuffer, in);
  r->done = [irp, out](SrbRecord* record, uint8_t status) {
    // The miniport may lower DataTransferLength to return less: with out 4096 and a length of 512,
    // 512 bytes go back. The copy is made for failed requests as well.
    uint32_t n = std::min<uint32_t>(out, record->srb()->DataTransferLength);
    memcpy(irp->AssociatedIrp.SystemBuffer, record->data, n);
    FreeRecord(record);
    // The top two bits of an SRB status are flags, so they are masked off before the comparison.
    NTSTATUS result =
        (status & 0x3F) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : static_cast<NTSTATUS>(0xC0000185);
    CompleteIrp(irp, result, n);
  };
  // Must come before SubmitSrb: the miniport may complete the request inside that call, after
  // which the IRP is no longer ours to touch.
  IoMarkIrpPending(irp);
  SubmitSrb(a, r);
  return STATUS_PENDING;
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT, PIRP irp) {
  return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Creates the adapter in a stopped state; the miniport is not called until IRP_MN_START_DEVICE.
// The callbacks are copied into the adapter, so a later StorPortInitialize does not alter it.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  HW_INITIALIZATION_DATA init;
  {
    std::lock_guard<std::mutex> lock(Port().mu);
    auto it = Port().drivers.find(driver);
    if (it == Port().drivers.end()) return STATUS_NO_SUCH_DEVICE;
    init = it->second;
  }
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS st =
      IoCreateDevice(driver, sizeof(Adapter*), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &fdo);
  if (!NT_SUCCESS(st)) return st;
  auto* a = new Adapter();
  a->fdo = fdo;
  a->pdo = pdo;
  a->init = init;
  a->instance_id = InstanceIdOfPdo(pdo);
  PHYSICAL_ADDRESS zero{}, high{};
  // All bits set as the highest acceptable address, which places no limit on where the extension
  // lies.
  high.QuadPart = -1;
  a->extension = MmAllocateContiguousNodeMemory(init.DeviceExtensionSize, zero, high, zero,
                                                PAGE_READWRITE, MM_ANY_NODE_OK);
  if (!a->extension) {
    delete a;
    IoDeleteDevice(fdo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memset(a->extension, 0, init.DeviceExtensionSize);
  *static_cast<Adapter**>(fdo->DeviceExtension) = a;
  a->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  std::lock_guard<std::mutex> lock(Port().mu);
  Port().by_extension[a->extension] = a;
  Port().adapters.push_back(a);
  return STATUS_SUCCESS;
}

}  // namespace

// Builds a record that the caller owns until FreeRecord. When data was asked for, the caller must
// check r->data, which stays null if the allocation failed; with data_bytes 0 there is no buffer
// at all.
SrbRecord* NewRecord(Adapter* a, ULONG function, uint32_t data_bytes) {
  auto* r = new SrbRecord();
  PSTORAGE_REQUEST_BLOCK s = r->srb();
  s->Length = sizeof(STORAGE_REQUEST_BLOCK);
  s->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  s->Signature = SRB_SIGNATURE;
  s->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
  s->SrbFunction = function;
  s->AddressOffset = SrbRecord::kAddressOffset;
  s->SrbLength = SrbRecord::kExDataOffset;
  auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(r->block + SrbRecord::kAddressOffset);
  address->Type = STOR_ADDRESS_TYPE_BTL8;
  address->AddressLength = 4;
  // A miniport that asks for no extension still gets one byte, so the pool is never asked for zero
  // bytes.
  r->srb_extension = ExAllocatePool2(
      POOL_FLAG_NON_PAGED, a->init.SrbExtensionSize ? a->init.SrbExtensionSize : 1, kRecordTag);
  s->MiniportContext = r->srb_extension;
  if (data_bytes) {
    StorPortAllocatePool(nullptr, data_bytes, kRecordTag, &r->data);
    r->data_bytes = data_bytes;
    s->DataBuffer = r->data;
    s->DataTransferLength = data_bytes;
  }
  return r;
}

void FreeRecord(SrbRecord* r) {
  // The MDL describes r->data, so it goes before the buffer does.
  if (r->mdl) IoFreeMdl(r->mdl);
  if (r->data) StorPortFreePool(nullptr, r->data);
  ExFreePoolWithTag(r->srb_extension, kRecordTag);
  delete r;
}

// Blocks until the miniport reports RequestComplete. The callback only passes on the status; the
// record is freed here, after the wait.
uint8_t SendAndWait(Adapter* a, SrbRecord* r) {
  std::promise<uint8_t> done;
  auto status = done.get_future();
  r->done = [&done](SrbRecord*, uint8_t s) { done.set_value(s); };
  SubmitSrb(a, r);
  uint8_t result = status.get();
  FreeRecord(r);
  return result;
}

Adapter* AdapterOf(PVOID extension) {
  std::lock_guard<std::mutex> lock(Port().mu);
  auto it = Port().by_extension.find(extension);
  return it == Port().by_extension.end() ? nullptr : it->second;
}

void SubmitSrb(Adapter* a, SrbRecord* r) {
  {
    std::lock_guard<std::mutex> lock(a->mu);
    // While the adapter is paused, requests queue in a->held. PnP requests pass through, or a stop
    // or removal waiting in SendAndWait would hang.
    if (a->paused > 0 && r->srb()->SrbFunction != SRB_FUNCTION_PNP) {
      a->held.push_back(r);
      return;
    }
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(r->srb());
  // HwBuildIo returning FALSE means there is nothing to start. Either call may complete the
  // request and free the record, so r is not used afterwards.
  if (a->init.HwBuildIo(a->extension, srb)) a->init.HwStartIo(a->extension, srb);
  KeLowerIrql(old);
}

// True means that done is called for the request, perhaps before this returns; false means it
// never will be. An empty request gets no buffer and is refused like a failed allocation. The span
// given to done is valid only during the call.
bool SubmitIoControl(Adapter* a, std::span<const uint8_t> request, IoControlDone done) {
  SrbRecord* r = NewRecord(a, SRB_FUNCTION_IO_CONTROL, static_cast<uint32_t>(request.size()));
  if (!r->data) {
    FreeRecord(r);
    return false;
  }
  memcpy(r->data, request.data(), request.size());
  r->done = [done = std::move(done)](SrbRecord* record, uint8_t status) {
    done(status, {static_cast<const uint8_t*>(record->data), record->data_bytes});
    FreeRecord(record);
  };
  SubmitSrb(a, r);
  return true;
}

void SetDeviceOpener(DeviceOpener opener) {
  std::lock_guard<std::mutex> lock(Port().mu);
  Port().opener = std::move(opener);
}

void* AdapterExtension(std::string_view instance_id) {
  Adapter* a = FindStarted(instance_id);
  return a ? a->extension : nullptr;
}

AdapterDevice* AdapterHardware(std::string_view instance_id) {
  Adapter* a = FindStarted(instance_id);
  return a ? a->device.get() : nullptr;
}

bool SurpriseRemove(std::string_view instance_id) {
  Adapter* a = FindStarted(instance_id);
  if (!a) return false;
  WithdrawLogicalUnit(a);
  // The hardware goes first, so the miniport handles the surprise-removal request with its device
  // already gone. The adapter stays started until its remove IRP.
  a->device->Remove();
  AdapterPnp(a, StorSurpriseRemoval);
  return true;
}

bool Stop(std::string_view instance_id) {
  Adapter* a = FindStarted(instance_id);
  if (!a) return false;
  WithdrawLogicalUnit(a);
  AdapterPnp(a, StorStopDevice);
  a->init.HwAdapterControl(a->extension, ScsiStopAdapter, nullptr);
  a->started = false;
  StopInterrupts(a);
  Drain();
  return true;
}

bool Start(std::string_view instance_id) {
  Adapter* a = FindAdapter(instance_id, false);
  return a && NT_SUCCESS(StartAdapter(a));
}

// The same Adapter, device model and extension are reused, and the extension is not zeroed again,
// so the miniport finds it as it left it.
bool StopAndStart(std::string_view instance_id) {
  return Stop(instance_id) && Start(instance_id);
}

long MiniportControl(std::string_view instance_id, std::vector<uint8_t>& buffer, bool kernel_mode) {
  return MiniportControl(instance_id, buffer, buffer.size(), kernel_mode);
}

long MiniportControl(std::string_view instance_id, std::vector<uint8_t>& buffer, size_t input_size,
                     bool kernel_mode) {
  // A stopped adapter's device object is still there; Storport refuses.
  Adapter* a = FindStarted(instance_id);
  if (!a) a = FindAdapter(instance_id, false);
  if (!a) return STATUS_NO_SUCH_DEVICE;
  size_t bytes = buffer.size();
  ULONG_PTR information = 0;
  // Input is capped at the buffer's size while output may fill all of it: a 4096-byte buffer with
  // input_size 64 sends 64 bytes and can receive 4096.
  return SendControl(a->fdo, IOCTL_SCSI_MINIPORT, buffer, std::min(input_size, bytes), bytes,
                     kernel_mode ? KernelMode : UserMode, &information);
}

bool ResetBus(std::string_view instance_id, uint32_t path_id) {
  Adapter* a = FindStarted(instance_id);
  // HwResetBus is optional: StorPortInitialize does not insist on it, so it is tested here.
  return a && a->init.HwResetBus && a->init.HwResetBus(a->extension, path_id);
}

bool RestartAdapter(std::string_view instance_id) {
  Adapter* a = FindStarted(instance_id);
  return a && a->init.HwAdapterControl(a->extension, ScsiRestartAdapter, nullptr) ==
                  ScsiAdapterControlSuccess;
}

}  // namespace sim::storport

using sim::storport::Adapter;

extern "C" {

ULONG StorPortInitialize(PVOID driver_object, PVOID, HW_INITIALIZATION_DATA* init, PVOID) {
  // The callbacks checked here are later called without a null test, so a miniport lacking one
  // must be refused now.
  if (!driver_object || !init || init->HwInitializationDataSize < sizeof(HW_INITIALIZATION_DATA) ||
      !init->HwFindAdapter || !init->HwInitialize || !init->HwStartIo || !init->HwBuildIo ||
      !init->HwAdapterControl) {
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  auto* driver = static_cast<PDRIVER_OBJECT>(driver_object);
  {
    std::lock_guard<std::mutex> lock(sim::storport::Port().mu);
    sim::storport::Port().drivers[driver] = *init;
  }
  driver->DriverExtension->AddDevice = sim::storport::AddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = sim::storport::DispatchPnp;
  driver->MajorFunction[IRP_MJ_CREATE] = sim::storport::DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = sim::storport::DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = sim::storport::DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = sim::storport::DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = sim::storport::DispatchInternalControl;
  return 0;
}

// Each type fixes the number, order and types of the variable arguments, so every case must read
// them exactly as the miniport passes them. Outcomes go back through the pointer arguments; the
// return value is success for every type.
ULONG StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID extension, ...) {
  va_list args;
  va_start(args, extension);
  ULONG result = STOR_STATUS_SUCCESS;
  switch (type) {
    case RequestComplete: {
      auto* srb = va_arg(args, PVOID);
      auto* record =
          reinterpret_cast<sim::storport::SrbRecord*>(srb);  // the block starts the record
      uint8_t status = static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbStatus;
      // Copied out first, because the callback may free the record and with it the function object
      // being run.
      auto done = record->done;
      if (done) done(record, status);
      break;
    }
    case EnablePassiveInitialization: {
      auto routine = va_arg(args, PHW_PASSIVE_INITIALIZE_ROUTINE);
      auto* ok = va_arg(args, PBOOLEAN);
      if (ok) *ok = StorPortEnablePassiveInitialization(extension, routine);
      break;
    }
    case InitializeDpc: {
      auto dpc = va_arg(args, PSTOR_DPC);
      auto routine = va_arg(args, PHW_DPC_ROUTINE);
      StorPortInitializeDpc(extension, dpc, routine);
      break;
    }
    case IssueDpc: {
      auto dpc = va_arg(args, PSTOR_DPC);
      auto a1 = va_arg(args, PVOID);
      auto a2 = va_arg(args, PVOID);
      auto* queued = va_arg(args, PBOOLEAN);
      BOOLEAN q = StorPortIssueDpc(extension, dpc, a1, a2);
      if (queued) *queued = q;
      break;
    }
    default:
      break;
  }
  va_end(args);
  return result;
}

BOOLEAN StorPortEnablePassiveInitialization(PVOID extension,
                                            PHW_PASSIVE_INITIALIZE_ROUTINE routine) {
  Adapter* a = sim::storport::AdapterOf(extension);
  if (!a || !routine) return FALSE;
  // Only remembered here; StartAdapter runs it once HwInitialize has returned TRUE.
  a->passive = routine;
  return TRUE;
}

ULONG StorPortGetOriginalMdl(PVOID, PVOID srb, PVOID* mdl) {
  auto* record = reinterpret_cast<sim::storport::SrbRecord*>(srb);
  if (!record->data) return STOR_STATUS_INVALID_PARAMETER;
  // Built on first request and kept in the record, so repeated calls return the same MDL. It
  // belongs to the record and FreeRecord releases it; the miniport must not.
  if (!record->mdl) {
    record->mdl = IoAllocateMdl(record->data, record->data_bytes, FALSE, FALSE, nullptr);
    if (!record->mdl) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(record->mdl);
  }
  *mdl = record->mdl;
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"
