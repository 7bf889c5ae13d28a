// The miniport's driver entry: Storport's initialisation data, and the
// dispatch routines that catch the virtual NVMe controller driver's requests
// before Storport sees them.

#include "kernel/tolvanvme/adapter.h"
#include "kernel/tolvanvme/messages.h"
#include "kernel/tolvanvme/private_requests.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/request_path.h"

// Registers the miniport's callbacks with Storport, then puts two dispatch routines in front of
// Storport's own. A Storport failure returns before the dispatch table is touched.
DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  using namespace tolvanvme;
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.AdapterInterfaceType = PCIBus;
  init.HwFindAdapter = find_adapter;
  init.HwInitialize = hw_initialize;
  init.HwResetBus = reset_bus;
  init.HwAdapterControl = adapter_control;
  init.HwStartIo = start_io;
  init.HwBuildIo = build_io;
  init.HwInterrupt = nullptr;
  // Storport allocates both extensions from these sizes: one TolvaNvmeHbaExt per adapter and one
  // Srbext per request.
  init.DeviceExtensionSize = sizeof(TolvaNvmeHbaExt);
  init.SrbExtensionSize = sizeof(Srbext);
  // Matches the three entries of access_ranges in the adapter extension.
  init.NumberOfAccessRanges = 3;
  init.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
  init.NeedPhysicalAddresses = TRUE;
  init.TaggedQueuing = TRUE;
  init.AutoRequestSense = TRUE;
  init.MultipleRequestPerLu = TRUE;
  init.FeatureSupport = STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES | 0x4000;
  init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
  init.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
  ULONG status = StorPortInitialize(driver, registry_path, &init, nullptr);
  if (status != 0) {
    Report("VirtualNvme initialization failed: 0x%X\n", static_cast<unsigned>(status));
    return static_cast<NTSTATUS>(status);
  }
  // The hooks go in after StorPortInitialize, which fills this table and would overwrite anything
  // set earlier. Each old handler is saved before its replacement, so a request arriving at the
  // new routine finds the saved pointer already set.
  saved_internal_control = driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL];
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = pass_through_dispatch;
  saved_device_control = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = device_control_dispatch;
  return STATUS_SUCCESS;
}
