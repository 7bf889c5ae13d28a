#include "kernel/tolvanvme/adapter.h"

#include <cstring>

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "kernel/tolvanvme/controller.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/queue_users.h"
#include "kernel/tolvanvme/registers.h"
#include "kernel/tolvanvme/registration.h"

namespace tolvanvme {
namespace {

constexpr ULONG kBufferTag = Tag("NBUF");
constexpr ULONG kPciConfigBytes = 256;
constexpr uint32_t kCapabilityPointer = 0x34;

// Copies the capability `id` from the configuration space, if listed.
void CopyCapability(TolvaNvmeHbaExt* a, uint8_t id, uint8_t* dest, uint32_t size) {
  uint32_t at = a->pci_config[kCapabilityPointer];
  for (int guard = 0; guard < 48 && at != 0 && at + 1 < kPciConfigBytes; ++guard) {
    uint8_t cap_id = a->pci_config[at];
    if (cap_id == 0 || cap_id == 0xFF) return;
    if (cap_id == id) {
      uint32_t n = at + size <= kPciConfigBytes ? size : kPciConfigBytes - at;
      memcpy(dest, a->pci_config + at, n);
      return;
    }
    at = a->pci_config[at + 1];
  }
}

ULONG ReadDword(TolvaNvmeHbaExt* a, const char* name, ULONG fallback) {
  ULONG length = sizeof(ULONG);
  PUCHAR buffer = StorPortAllocateRegistryBuffer(a, &length);
  if (!buffer) return fallback;
  ULONG value = fallback;
  length = sizeof(ULONG);
  if (StorPortRegistryRead(a, reinterpret_cast<PUCHAR>(const_cast<char*>(name)), 1,
                           MINIPORT_REG_DWORD, buffer, &length) &&
      length >= sizeof(ULONG)) {
    memcpy(&value, buffer, sizeof(ULONG));
  }
  StorPortFreeRegistryBuffer(a, buffer);
  return value;
}

void ReadRegistry(TolvaNvmeHbaExt* a) {
  a->test_lu = ReadDword(a, "TEST_LU", 0) != 0 ? 1 : 0;
  a->int_coalescing_time = clamp_coalescing_time(ReadDword(a, "IntCoalescingTime", 0));
  a->int_coalescing_entries = clamp_coalescing_entries(ReadDword(a, "IntCoalescingEntries", 0));
}

void FillPortConfiguration(TolvaNvmeHbaExt* a, PPORT_CONFIGURATION_INFORMATION c) {
  c->MaximumTransferLength = a->max_bytes;
  c->NumberOfPhysicalBreaks = a->max_pages;
  c->AlignmentMask = 3;
  c->NumberOfBuses = 1;
  c->ScatterGather = TRUE;
  c->Master = TRUE;
  c->CachesData = FALSE;
  c->MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
  c->MaximumNumberOfTargets = 1;
  c->MaximumNumberOfLogicalUnits = 1;
  c->ResetTargetSupported = TRUE;
  c->SrbType = SRB_TYPE_STORAGE_REQUEST_BLOCK;
  c->AddressType = STORAGE_ADDRESS_TYPE_BTL8;
  c->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
  c->SynchronizationModel = StorSynchronizeFullDuplex;
  c->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
  c->HwMSInterruptRoutine = message_interrupt;
  c->WmiDataProvider = TRUE;
  c->VirtualDevice = FALSE;
  c->RequestedDumpBufferSize = 0;
  c->MaxNumberOfIO = 256;
  c->MaxIOsPerLun = 256;
  c->InitialLunQueueDepth = 256;
  c->FeatureSupport = STOR_ADAPTER_UNCACHED_EXTENSION_NUMA_NODE_PREFERRED;
  c->SrbExtensionSize = sizeof(Srbext);
}

void ReleaseQueuesAndId(TolvaNvmeHbaExt* a) {
  close_queues(a);
  destroy_all_queues(a);
  open_queues(a);
  // A start after a PnP stop takes a fresh id: the registration made before
  // the stop goes with the old one.
  if (a->registered) {
    tolva_unregister_pci_nvme(a->pd_qp_id, 1);
    a->registered = 0;
  }
  if (a->pd_qp_id >= 0) tolva_free_pd_qp_id(a->pd_qp_id);
  a->pd_qp_id = -1;
  free_message_targets(a);
}

// Queues the restart worker; false when the restart was abandoned.
bool QueueRestart(TolvaNvmeHbaExt* a) {
  if (Removing(a)) {
    Report("[RestartAdapter] miniport adapter removing, abort restart...\n");
    return false;
  }
  if (!DevicePresent(a)) {
    Report("[RestartAdapter] nvme device missing, abort restart...\n");
    return false;
  }
  PVOID item = nullptr;
  if (StorPortInitializeWorkItem(a, &item) != STOR_STATUS_SUCCESS || !item) {
    Report("[RestartAdapter] StorPortQueueWorkItem() failed. status=%X\n",
           STOR_STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  // One restart at a time: the one running ends the resetting state.
  if (InterlockedCompareExchangePointer(&a->restart_work_item, item, nullptr) != nullptr) {
    StorPortFreeWorkItem(a, item);
    return true;
  }
  ULONG st = StorPortQueueWorkItem(a, restart_worker, item, nullptr);
  if (st != STOR_STATUS_SUCCESS) {
    Report("[RestartAdapter] StorPortQueueWorkItem() failed. status=%X\n", st);
    InterlockedExchangePointer(&a->restart_work_item, nullptr);
    StorPortFreeWorkItem(a, item);
    return false;
  }
  return true;
}

// An abandoned restart ends the resetting state as the worker would have;
// the adapter stays restarting, so requests keep failing.
void RestartDpc(PSTOR_DPC, PVOID device_extension, PVOID, PVOID) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  if (!QueueRestart(a)) SetCtrlState(a, CTRL_READY);
}

bool RestartMayGoOn(TolvaNvmeHbaExt* a) {
  if (!Removing(a) && DevicePresent(a)) return true;
  Report(
      "[RestartAdapter] miniport adapter removing or nvme device missing, abort restart "
      "worker...\n");
  return false;
}

bool RunRestart(TolvaNvmeHbaExt* a) {
  if (!RestartMayGoOn(a)) return false;
  // The controller gives its commands up before they are completed.
  disable(a);
  abort_adapter(a, SRB_STATUS_BUS_RESET);
  destroy_all_queues(a);
  if (!NT_SUCCESS(create_admin_queue(a))) return false;
  if (!NT_SUCCESS(reset(a))) return false;
  // The reset took every command from the controller, so the time-out state
  // ends here: the identify and queue creation below must be able to submit.
  InterlockedExchange(&a->timed_out, 0);
  if (!NT_SUCCESS(identify(a, false))) return false;
  if (!RestartMayGoOn(a)) return false;
  if (!NT_SUCCESS(set_features(a))) return false;
  if (!RestartMayGoOn(a)) return false;
  if (!NT_SUCCESS(create_io_path(a, a->pd_qp_id))) return false;
  SetAdapterState(a, ADAPTER_READY);
  return true;
}

}  // namespace

uint8_t clamp_coalescing_time(ULONG value) {
  return static_cast<uint8_t>(value > 8 ? 8 : value);
}
uint8_t clamp_coalescing_entries(ULONG value) {
  return static_cast<uint8_t>(value > 32 ? 32 : value);
}

ULONG find_adapter(PVOID device_extension, PVOID, PVOID, PCHAR,
                   PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  a->self = a;
  bool stopped = AdapterStateOf(a) == ADAPTER_STOPPED;
  if (stopped) {
    ReleaseQueuesAndId(a);
  } else {
    SetAdapterState(a, ADAPTER_INITIALIZING);
  }
  InterlockedExchange(&a->timed_out, 0);
  a->config_info = config;
  memset(a->pci_config, 0, sizeof(a->pci_config));
  if (StorPortGetBusData(a, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber,
                         a->pci_config, kPciConfigBytes) < kPciConfigBytes) {
    return SP_RETURN_ERROR;
  }
  memcpy(&a->vendor_id, a->pci_config, 2);
  memcpy(&a->device_id, a->pci_config + 2, 2);
  memset(a->pcie_cap, 0, sizeof(a->pcie_cap));
  memset(a->msix_cap, 0, sizeof(a->msix_cap));
  CopyCapability(a, 0x10, a->pcie_cap, sizeof(a->pcie_cap));
  CopyCapability(a, 0x11, a->msix_cap, sizeof(a->msix_cap));

  a->max_pages = kDefaultMaxPages;
  a->max_bytes = kDefaultMaxBytes;
  a->cpu_count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
  a->access_range_count = config->NumberOfAccessRanges < 3 ? config->NumberOfAccessRanges : 3;
  for (ULONG i = 0; i < a->access_range_count; ++i)
    a->access_ranges[i] = (*config->AccessRanges)[i];
  if (!stopped) {
    a->pd_qp_id = -1;
    InterlockedExchange(&a->bound_dg, -1);
  }
  a->message_target_count = a->cpu_count > 4 ? a->cpu_count : 4;
  a->message_targets = static_cast<GROUP_AFFINITY*>(ExAllocatePool2(
      POOL_FLAG_NON_PAGED, sizeof(GROUP_AFFINITY) * a->message_target_count, kBufferTag));
  if (!a->message_targets) return SP_RETURN_ERROR;
  StorPortInitializeDpc(a, &a->restart_dpc, RestartDpc);
  PVOID fdo = nullptr, pdo = nullptr, lower = nullptr;
  StorPortGetDeviceObjects(a, &fdo, &pdo, &lower);
  a->adapter_fdo = static_cast<PDEVICE_OBJECT>(fdo);

  ReadRegistry(a);
  if (!NT_SUCCESS(controller_init(a)) || !NT_SUCCESS(identify(a, true))) {
    destroy_all_queues(a);
    free_message_targets(a);
    return SP_RETURN_ERROR;
  }
  FillPortConfiguration(a, config);
  return SP_RETURN_FOUND;
}

BOOLEAN hw_initialize(PVOID device_extension) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  PERF_CONFIGURATION_DATA query{};
  query.Version = STOR_PERF_VERSION_6;
  query.Size = sizeof(query);
  if (StorPortInitializePerfOpts(a, TRUE, &query) == STOR_STATUS_SUCCESS) {
    PERF_CONFIGURATION_DATA set{};
    set.Version = query.Version;
    set.Size = sizeof(set);
    if (query.Flags & STOR_PERF_CONCURRENT_CHANNELS) {
      set.Flags |= STOR_PERF_CONCURRENT_CHANNELS;
      set.ConcurrentChannels = a->cpu_count;
    }
    if (query.Flags & STOR_PERF_DPC_REDIRECTION) {
      set.Flags |= STOR_PERF_DPC_REDIRECTION;
      if (query.Flags & STOR_PERF_INTERRUPT_MESSAGE_RANGES) {
        set.Flags |= STOR_PERF_INTERRUPT_MESSAGE_RANGES;
        set.FirstRedirectionMessageNumber = 0;
        set.LastRedirectionMessageNumber = 3;
      }
      if (query.Flags & STOR_PERF_ADV_CONFIG_LOCALITY) {
        set.Flags |= STOR_PERF_ADV_CONFIG_LOCALITY;
        set.MessageTargets = a->message_targets;
        a->numa_node = query.DeviceNode;
      }
    }
    if (StorPortInitializePerfOpts(a, FALSE, &set) != STOR_STATUS_SUCCESS) return FALSE;
  }
  return StorPortEnablePassiveInitialization(a, passive_initialize);
}

BOOLEAN passive_initialize(PVOID device_extension) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  auto* buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PciNvmeRecord), kBufferTag);
  if (!buffer) return FALSE;
  bool stopped = AdapterStateOf(a) == ADAPTER_STOPPED;
  bool ok = true;
  // Never place queues or register without an id, also after a PnP stop
  // (find-adapter gave the old id back).
  if (a->pd_qp_id < 0) {
    a->pd_qp_id = tolva_alloc_pd_qp_id();
    ok = a->pd_qp_id >= 0;
    if (!ok) a->pd_qp_id = -1;
  }
  ok = ok && NT_SUCCESS(set_features(a));
  ok = ok && NT_SUCCESS(create_io_path(a, a->pd_qp_id));
  if (ok) {
    if (!a->test_lu) register_drive(a, stopped);
    SetCtrlState(a, CTRL_READY);
    SetAdapterState(a, ADAPTER_READY);
  }
  ExFreePoolWithTag(buffer, kBufferTag);
  return ok ? TRUE : FALSE;
}

SCSI_ADAPTER_CONTROL_STATUS adapter_control(PVOID device_extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                            PVOID parameters) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  switch (type) {
    case ScsiQuerySupportedControlTypes: {
      auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(parameters);
      if (list->MaxControlType >= 1) list->SupportedTypeList[ScsiStopAdapter] = TRUE;
      if (list->MaxControlType >= 2) list->SupportedTypeList[ScsiRestartAdapter] = TRUE;
      return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
      if (AdapterStateOf(a) == ADAPTER_STOPPED) {
        disable(a);
      } else {
        SetAdapterState(a, ADAPTER_IDLE);
      }
      return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
      SetAdapterState(a, ADAPTER_RESTARTING);
      // No new command may start on the controller that is about to be reset.
      SetCtrlState(a, CTRL_RESETTING);
      // A DPC not issued is one already queued, whose restart ends the state.
      return StorPortIssueDpc(a, &a->restart_dpc, nullptr, nullptr)
                 ? ScsiAdapterControlSuccess
                 : ScsiAdapterControlUnsuccessful;
    default:
      return ScsiAdapterControlUnsuccessful;
  }
}

BOOLEAN reset_bus(PVOID device_extension, ULONG path_id) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  Report("TolvaNvme ResetBus: PathId: %u\n", static_cast<unsigned>(path_id));
  SetCtrlState(a, CTRL_RESETTING);
  // The controller is not reset, so its commands are waited for rather than
  // completed under it.
  if (NvmeQueuePair* q = a->internal_queue) {
    uint64_t waited = 0;
    while (q->outstanding > 0 && waited <= a->aq_timeout_us && DevicePresent(a)) {
      reap(q, 0);
      waited += poll_step(a);
      if (dpc_watchdog_near(a)) break;
    }
    if (!DevicePresent(a)) abort_outstanding(q, SRB_STATUS_BUS_RESET);
  }
  SetCtrlState(a, CTRL_READY);
  return TRUE;
}

void restart_worker(PVOID device_extension, PVOID request, PVOID work_item) {
  auto* a = static_cast<TolvaNvmeHbaExt*>(device_extension);
  // The request paths that are placing commands finish before the queues are
  // swept and freed; those that come later are refused until the new queues
  // are there.
  close_queues(a);
  bool ok = RunRestart(a);
  open_queues(a);
  SetCtrlState(a, CTRL_READY);
  // The worker frees the item it was queued with; the stored one is cleared
  // only when it is that item.
  InterlockedCompareExchangePointer(&a->restart_work_item, nullptr, work_item);
  if (work_item) StorPortFreeWorkItem(a, work_item);
  // The requests held by the pause and the requester's next one must find
  // the adapter open, so the request is answered last, once all of it is.
  InterlockedCompareExchange(&a->busy, 0, 1);
  StorPortResume(a);
  if (request)
    complete_request(static_cast<Srbext*>(request), ok ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
}

uint8_t adapter_pnp(TolvaNvmeHbaExt* a, STOR_PNP_ACTION action) {
  switch (action) {
    case StorRemoveDevice:
      SetAdapterState(a, ADAPTER_REMOVING);
      StorPortStallExecution(50'000);
      shutdown(a);
      teardown_drive(a);
      return SRB_STATUS_SUCCESS;
    case StorStopDevice:
      SetAdapterState(a, ADAPTER_STOPPED);
      StorPortStallExecution(50'000);
      return SRB_STATUS_SUCCESS;
    case StorSurpriseRemoval:
      SetAdapterState(a, ADAPTER_SURPRISE_REMOVED);
      teardown_drive(a);
      return SRB_STATUS_SUCCESS;
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}

}  // namespace tolvanvme
