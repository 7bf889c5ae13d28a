// Storport as a miniport sees it: initialisation data and callbacks, the port
// configuration of find-adapter, request blocks (classic and extended SRBs),
// register and configuration-space access, physical addresses, notifications,
// DPCs and DPC spin locks, timers, work items, performance options, registry
// reads, pause and resume. Written from the public description of the
// interface; layouts are this simulation's own.

#ifndef TOLVA_SIM_INCLUDE_WDK_STORPORT_H_
#define TOLVA_SIM_INCLUDE_WDK_STORPORT_H_

#include "wdk/wdm.h"

// Defines the contract between a miniport and the port. The miniport fills HW_INITIALIZATION_DATA
// and passes it to StorPortInitialize; its find-adapter callback then completes a
// PORT_CONFIGURATION_INFORMATION. Requests reach the build and start callbacks as
// SCSI_REQUEST_BLOCK pointers that may really address a STORAGE_REQUEST_BLOCK, and the Function
// byte, at the same offset in both, tells them apart. Finished requests go back through
// StorPortNotification. The device extension pointer ties callbacks and port calls to one adapter.
// DPCs, timers and work items must be initialised before they are issued, requested or queued.
typedef LONGLONG* PLONGLONG;

#ifndef IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#endif
#ifndef IRP_MN_STOP_DEVICE
#define IRP_MN_STOP_DEVICE 0x04
#endif
#ifndef IRP_MN_SURPRISE_REMOVAL
#define IRP_MN_SURPRISE_REMOVAL 0x17
#endif

#ifndef STATUS_DEVICE_REMOVED
#define STATUS_DEVICE_REMOVED static_cast<NTSTATUS>(0xC00002B6)
#endif
#ifndef STATUS_INVALID_DEVICE_STATE
#define STATUS_INVALID_DEVICE_STATE static_cast<NTSTATUS>(0xC0000184)
#endif
#ifndef STATUS_INTERNAL_ERROR
#define STATUS_INTERNAL_ERROR static_cast<NTSTATUS>(0xC00000E5)
#endif
#ifndef STATUS_REQUEST_ABORTED
#define STATUS_REQUEST_ABORTED static_cast<NTSTATUS>(0xC0000240)
#endif
#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR static_cast<NTSTATUS>(0xC0000182)
#endif
#ifndef STATUS_ALREADY_INITIALIZED
#define STATUS_ALREADY_INITIALIZED static_cast<NTSTATUS>(0xC0000510)
#endif

// Results of StorPort* calls.
#define STOR_STATUS_SUCCESS 0x00000000u
// These codes are unsigned and the calls return ULONG, so a raw `status < 0` test is never true.
// Compare with STOR_STATUS_SUCCESS instead.
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001u
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002u
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003u
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004u
#define STOR_STATUS_INVALID_PARAMETER 0xC100000Du
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000012u

// Find-adapter results.
#define SP_RETURN_NOT_FOUND 0
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

#define IOCTL_SCSI_BASE 0x00000004
// CTL_CODE packs device type, access, function and method: (4 << 16) | (3 << 14) | (0x402 << 2) |
// 0 = 0x40000 + 0xC000 + 0x1008 = 0x4D008.
#define IOCTL_SCSI_MINIPORT CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, 0x3)  // 0x4D008

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, Isa = 1, PCIBus = 5 };
enum BUS_DATA_TYPE { PCIConfiguration = 4 };
enum STOR_SYNCHRONIZATION_MODEL { StorSynchronizeHalfDuplex = 0, StorSynchronizeFullDuplex = 1 };
enum INTERRUPT_SYNCHRONIZATION_MODE {
  InterruptSupportNone = 0,
  InterruptSynchronizeAll = 1,
  InterruptSynchronizePerMessage = 2
};

typedef PHYSICAL_ADDRESS STOR_PHYSICAL_ADDRESS;

// RangeInMemory is TRUE for memory space, the opposite sense of the in_io_space argument of
// StorPortGetDeviceBase, so it has to be negated when a range is mapped.
struct ACCESS_RANGE {
  STOR_PHYSICAL_ADDRESS RangeStart;
  ULONG RangeLength;
  BOOLEAN RangeInMemory;
};
typedef ACCESS_RANGE* PACCESS_RANGE;

// The four MapBuffers values are alternatives, not bits to combine: 1 | 2 gives 3, which is a
// choice of its own.
#define STOR_MAP_NO_BUFFERS 0
#define STOR_MAP_ALL_BUFFERS 1
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2
#define STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE 3

#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
#define SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED 0x02

// The plain SRB_TYPE values name one format and go into SrbType of the port configuration; the
// FLAG values are a mask for SrbTypeFlags of the initialisation data. They are not
// interchangeable: 1 means the extended block as a type but the classic block as a flag.
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
#define SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK 0x1
#define SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK 0x2
#define STORAGE_ADDRESS_TYPE_BTL8 0
#define ADDRESS_TYPE_FLAG_BTL8 0x1

// Both constants are 0x4 but belong to different fields named FeatureSupport: this one to
// HW_INITIALIZATION_DATA, the next to PORT_CONFIGURATION_INFORMATION. The compiler can't notice a
// mix-up.
#define STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES 0x00000004
#define STOR_ADAPTER_UNCACHED_EXTENSION_NUMA_NODE_PREFERRED 0x00000004

typedef BOOLEAN (*PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE)(PVOID device_extension, ULONG message_id);

struct PORT_CONFIGURATION_INFORMATION {
  ULONG Length;
  ULONG SystemIoBusNumber;
  INTERFACE_TYPE AdapterInterfaceType;
  // Device 3, function 1 is 3 | (1 << 5) = 0x23. The same encoding serves as the slot argument of
  // the bus-data calls.
  ULONG SlotNumber;  // PCI: device number in bits 4:0, function in bits 7:5
  // The page count of a transfer depends on where its buffer starts: 0x20000 bytes span 32 pages
  // when page-aligned but 33 at any other offset. Weigh this field together with
  // NumberOfPhysicalBreaks.
  ULONG MaximumTransferLength;
  ULONG NumberOfPhysicalBreaks;
  ULONG NumberOfAccessRanges;
  // A pointer to an array of unknown bound, so an element is (*config->AccessRanges)[i]. The type
  // carries no length; i must stay below NumberOfAccessRanges.
  ACCESS_RANGE (*AccessRanges)[];
  ULONG AlignmentMask;
  UCHAR NumberOfBuses;
  BOOLEAN ScatterGather;
  BOOLEAN Master;
  BOOLEAN CachesData;
  UCHAR MapBuffers;
  UCHAR MaximumNumberOfTargets;
  UCHAR MaximumNumberOfLogicalUnits;
  BOOLEAN ResetTargetSupported;
  UCHAR Dma64BitAddresses;
  BOOLEAN WmiDataProvider;
  BOOLEAN VirtualDevice;
  STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
  // With InterruptSynchronizePerMessage, handlers of different messages can run at the same time,
  // so state they share needs its own lock. InterruptSynchronizeAll serialises them.
  INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
  PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
  ULONG RequestedDumpBufferSize;
  ULONG MaxNumberOfIO;
  ULONG MaxIOsPerLun;
  ULONG InitialLunQueueDepth;
  ULONG FeatureSupport;
  ULONG SrbType;
  ULONG AddressType;
  ULONG SrbExtensionSize;
};
typedef PORT_CONFIGURATION_INFORMATION* PPORT_CONFIGURATION_INFORMATION;

// ---- Request blocks ----

#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_PNP 0x24
// Marks an extended block. The operation itself is then in SrbFunction, so a dispatcher that
// switches on Function alone sees this value for all extended requests.
#define SRB_FUNCTION_STORAGE_REQUEST_BLOCK 0x28

#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_INSUFFICIENT_RESOURCES 0x26
#define SRB_STATUS_INVALID_PARAMETER 0x28
#define SRB_STATUS_INTERNAL_ERROR 0x30
// A flag added to another status, not a status of its own: SRB_STATUS_ERROR with sense data is
// 0x04 | 0x80 = 0x84. Mask this bit off before comparing with the codes above.
#define SRB_STATUS_AUTOSENSE_VALID 0x80

#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_BUSY 0x08

// Directions are seen from the host: DATA_IN moves data from device to memory. A request without a
// data phase has neither bit set.
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080

// The classic request block.
struct SCSI_REQUEST_BLOCK {
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR QueueTag;
  UCHAR QueueAction;
  // Valid bytes in Cdb, at most 16 here; longer commands need an extended block with 32-byte or
  // variable CDB data.
  UCHAR CdbLength;
  UCHAR SenseInfoBufferLength;
  ULONG SrbFlags;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  PVOID SenseInfoBuffer;
  SCSI_REQUEST_BLOCK* NextSrb;
  PVOID OriginalRequest;  // the IRP
  // Per-request storage for the miniport, of SrbExtensionSize bytes. In an extended block its
  // counterpart is MiniportContext.
  PVOID SrbExtension;
  ULONG QueueSortKey;
  UCHAR Cdb[16];
};
typedef SCSI_REQUEST_BLOCK* PSCSI_REQUEST_BLOCK;

// The letters read from the high byte down; on a little-endian machine the bytes in memory are 58
// 42 52 53, so compare it as a ULONG and not as text.
#define SRB_SIGNATURE 0x53524258u  // "SRBX"
#define STORAGE_REQUEST_BLOCK_VERSION_1 0x10

#define STOR_ADDRESS_TYPE_BTL8 0x0001
// Found at AddressOffset in an extended block. Check Type against STOR_ADDRESS_TYPE_BTL8 (1)
// before reading Path, Target and Lun; STORAGE_ADDRESS_TYPE_BTL8, the configuration's value, is 0.
struct STOR_ADDR_BTL8 {
  USHORT Type;
  USHORT Port;
  ULONG AddressLength;
  UCHAR Path;
  UCHAR Target;
  UCHAR Lun;
  UCHAR Reserved;
};

enum SRBEXDATATYPE {
  SrbExDataTypeUnknown = 0,
  SrbExDataTypeBidirectional = 1,
  SrbExDataTypeScsiCdb16 = 0x40,
  SrbExDataTypeScsiCdb32 = 0x41,
  SrbExDataTypeScsiCdbVar = 0x42,
  SrbExDataTypeWmi = 0x60,
  SrbExDataTypePower = 0x61,
  SrbExDataTypePnP = 0x62,
};

// The common start of the extended data structures. Read Type through this view first, then cast
// to the matching structure. For SRBEX_DATA_SCSI_CDB16, which takes 40 bytes, Length is 40 - 8 =
// 32.
struct SRBEX_DATA {
  SRBEXDATATYPE Type;
  ULONG Length;  // bytes after Type and Length
};

struct SRBEX_DATA_SCSI_CDB16 {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[16];
};
struct SRBEX_DATA_SCSI_CDB32 {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR CdbLength;
  UCHAR Reserved;
  ULONG Reserved1;
  PVOID SenseInfoBuffer;
  UCHAR Cdb[32];
};
// Not a longer CDB32: CdbLength is a ULONG at offset 12 instead of a byte at 10, SenseInfoBuffer
// moves from 16 to 24 and Cdb from 24 to 32. ScsiStatus and SenseInfoBufferLength alone keep their
// offsets after the header. Cdb runs on past its declared byte, so a 64-byte CDB needs 32 + 64 =
// 96 bytes.
struct SRBEX_DATA_SCSI_CDB_VAR {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR ScsiStatus;
  UCHAR SenseInfoBufferLength;
  UCHAR Reserved[2];
  ULONG CdbLength;
  ULONG Reserved1[2];
  PVOID SenseInfoBuffer;
  UCHAR Cdb[1];
};

// The values equal the minor codes of the corresponding PnP IRPs, such as IRP_MN_STOP_DEVICE
// (0x04) and IRP_MN_SURPRISE_REMOVAL (0x17), so they must not be renumbered.
enum STOR_PNP_ACTION {
  StorStartDevice = 0x0,
  StorRemoveDevice = 0x2,
  StorStopDevice = 0x4,
  StorQueryCapabilities = 0x9,
  StorQueryResourceRequirements = 0xB,
  StorFilterResourceRequirements = 0xD,
  StorSurpriseRemoval = 0x17,
};
// Set when the request concerns the adapter itself. The path, target and LUN then don't select a
// unit, so test this flag before looking one up.
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x00000001

struct SRBEX_DATA_PNP {
  SRBEXDATATYPE Type;
  ULONG Length;
  UCHAR PnPSubFunction;
  UCHAR Reserved[3];
  STOR_PNP_ACTION PnPAction;
  ULONG SrbPnPFlags;
  ULONG Reserved1[4];
};

// The extended request block: the address and the extended data lie at
// offsets from the block's start (AddressOffset, SrbExDataOffset[]).
struct STORAGE_REQUEST_BLOCK {
  // Length, Function and SrbStatus sit at offsets 0, 2 and 3, as in the classic block, so these
  // can be read before the format is known. Nothing after them may be read through the wrong type.
  USHORT Length;
  UCHAR Function;  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
  UCHAR SrbStatus;
  ULONG ReservedUlong1;
  ULONG Signature;
  ULONG Version;
  ULONG SrbLength;  // the whole block with address and extended data
  ULONG SrbFunction;
  ULONG SrbFlags;
  ULONG ReservedUlong2;
  ULONG RequestTag;
  USHORT RequestPriority;
  USHORT RequestAttribute;
  ULONG TimeOutValue;
  ULONG SystemStatus;
  ULONG ZeroGuard1;
  // Counted in bytes from the start of this block. With one extended-data entry, a layout that
  // fits is the 12-byte BTL8 address at 128, 16-byte CDB data at 144 (rounded up from 140 for its
  // pointer) and SrbLength 144 + 40 = 184.
  ULONG AddressOffset;
  ULONG NumSrbExData;
  ULONG DataTransferLength;
  PVOID DataBuffer;
  PVOID ZeroGuard2;
  PVOID OriginalRequest;
  PVOID ClassContext;
  PVOID PortContext;
  PVOID MiniportContext;  // the miniport's per-request extension
  STORAGE_REQUEST_BLOCK* NextSrb;
  // Declared with one entry but holds NumSrbExData of them; the block is allocated larger when
  // there are more. Don't index at or beyond that count.
  ULONG SrbExDataOffset[1];
};
typedef STORAGE_REQUEST_BLOCK* PSTORAGE_REQUEST_BLOCK;

// Legacy PnP request (classic SRB, function PNP).
struct SCSI_PNP_REQUEST_BLOCK {
  // The first eight bytes line up with the classic block, including PathId, TargetId and Lun.
  // After that the layouts part: DataTransferLength is at offset 12 here and at 16 there, so cast
  // before reading it.
  USHORT Length;
  UCHAR Function;
  UCHAR SrbStatus;
  UCHAR Reserved1;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  STOR_PNP_ACTION PnPAction;
  ULONG DataTransferLength;
  ULONG Reserved2;
  ULONG SrbPnPFlags;
};

// Header of an IOCTL_SCSI_MINIPORT buffer (and of SRB_FUNCTION_IO_CONTROL data).
struct SRB_IO_CONTROL {
  // The data follows the header, so a whole buffer takes HeaderLength + Length bytes; both values
  // come from the caller and need checking against the real buffer size. As 28 is not a multiple
  // of 8, data directly behind the header is only 4-byte aligned in an 8-byte aligned buffer.
  ULONG HeaderLength;
  // Eight bytes with no room promised for a terminator; compare with memcmp, not with string
  // functions.
  UCHAR Signature[8];
  ULONG Timeout;
  ULONG ControlCode;
  ULONG ReturnCode;
  ULONG Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// Logical-unit capabilities of StorQueryCapabilities.
struct STOR_DEVICE_CAPABILITIES {
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG NoDisplayInUI : 1;
};
// Differs from the shorter form right after Version, so a handler must know which of the two it
// was given before writing flags. The eleven one-bit fields and the 21 reserved bits fill one
// ULONG, making 4 + 4 + 4 + 4 = 16 bytes.
struct STOR_DEVICE_CAPABILITIES_EX {
  USHORT Version;
  USHORT Size;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG NoDisplayInUI : 1;
  ULONG NoDisplayInUIReserved : 1;
  ULONG Reserved : 21;
  ULONG Address;
  ULONG UINumber;
};
static_assert(sizeof(STOR_DEVICE_CAPABILITIES_EX) <= 24);

// ---- Callbacks and initialisation data ----

enum SCSI_ADAPTER_CONTROL_TYPE {
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter = 1,
  ScsiRestartAdapter = 2,
  ScsiSetBootConfig = 3,
  ScsiSetRunningConfig = 4,
  ScsiAdapterControlMax = 5,
};
enum SCSI_ADAPTER_CONTROL_STATUS {
  ScsiAdapterControlSuccess = 0,
  ScsiAdapterControlUnsuccessful = 1
};
// Argument of ScsiQuerySupportedControlTypes. SupportedTypeList is indexed by control type and
// really has MaxControlType entries, so set an entry only when its type is below that count; a
// write beyond it lands outside the caller's buffer.
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST {
  ULONG MaxControlType;
  BOOLEAN SupportedTypeList[1];
};

// Returns one of the SP_RETURN values. hw_context is the pointer that the driver gave to
// StorPortInitialize.
typedef ULONG (*PHW_FIND_ADAPTER)(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                                  PCHAR argument_string, PPORT_CONFIGURATION_INFORMATION config,
                                  PBOOLEAN reserved);
typedef BOOLEAN (*PHW_INITIALIZE)(PVOID device_extension);
typedef BOOLEAN (*PHW_STARTIO)(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
// Runs ahead of HwStartIo and without the StartIo lock, so it suits per-request preparation but
// must not touch unguarded shared state. FALSE means that the request was already completed here
// and is not to be started.
typedef BOOLEAN (*PHW_BUILDIO)(PVOID device_extension, PSCSI_REQUEST_BLOCK srb);
typedef BOOLEAN (*PHW_INTERRUPT)(PVOID device_extension);
typedef BOOLEAN (*PHW_RESET_BUS)(PVOID device_extension, ULONG path_id);
typedef SCSI_ADAPTER_CONTROL_STATUS (*PHW_ADAPTER_CONTROL)(PVOID device_extension,
                                                           SCSI_ADAPTER_CONTROL_TYPE type,
                                                           PVOID parameters);
typedef BOOLEAN (*PHW_PASSIVE_INITIALIZE_ROUTINE)(PVOID device_extension);

// Zero the whole structure before filling it, so that callbacks the miniport doesn't offer stay
// null, and set HwInitializationDataSize to its sizeof.
struct HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;
  INTERFACE_TYPE AdapterInterfaceType;
  PHW_INITIALIZE HwInitialize;
  PHW_STARTIO HwStartIo;
  PHW_INTERRUPT HwInterrupt;
  PHW_FIND_ADAPTER HwFindAdapter;
  PHW_RESET_BUS HwResetBus;
  PHW_ADAPTER_CONTROL HwAdapterControl;
  PHW_BUILDIO HwBuildIo;
  ULONG DeviceExtensionSize;
  ULONG SpecificLuExtensionSize;
  ULONG SrbExtensionSize;
  ULONG NumberOfAccessRanges;
  UCHAR MapBuffers;
  BOOLEAN NeedPhysicalAddresses;
  BOOLEAN TaggedQueuing;
  BOOLEAN AutoRequestSense;
  BOOLEAN MultipleRequestPerLu;
  ULONG FeatureSupport;
  ULONG SrbTypeFlags;
  ULONG AddressTypeFlags;
};

// DPCs: the routine runs at DISPATCH_LEVEL on a processor of the port.
struct STOR_DPC;
typedef STOR_DPC* PSTOR_DPC;
typedef void (*PHW_DPC_ROUTINE)(PSTOR_DPC dpc, PVOID device_extension, PVOID arg1, PVOID arg2);
// Storage belongs to the miniport and is handed back to the routine as `dpc`, so it must outlive
// any queued or running instance. The arguments of an issue call have no field here.
struct STOR_DPC {
  PHW_DPC_ROUTINE Routine;
  PVOID DeviceExtension;
  volatile LONG Pending;  // the port's: queued or running
  KSPIN_LOCK Lock;
};

// For DpcLock the object passed on acquisition is the STOR_DPC whose lock is meant; the other two
// take null. Storport nests them in rising order: StartIoLock may be taken under DpcLock, but not
// the reverse, which could deadlock.
enum STOR_SPINLOCK { DpcLock = 1, StartIoLock = 2, InterruptLock = 3 };
// Carries what the release needs, including the IRQL to restore. Use a separate handle for each
// nested acquisition and release in reverse order, or the wrong IRQL comes back.
struct STOR_LOCK_HANDLE {
  STOR_SPINLOCK Lock;
  PVOID Object;
  KIRQL OldIrql;
};
typedef STOR_LOCK_HANDLE* PSTOR_LOCK_HANDLE;

typedef void (*PHW_TIMER_EX)(PVOID device_extension, PVOID context);
// Receives its own work item, so the routine can free it with StorPortFreeWorkItem when done.
typedef void (*PHW_WORKITEM)(PVOID device_extension, PVOID context, PVOID work_item);

// StorPortNotification types (those the port serves).
enum SCSI_NOTIFICATION_TYPE {
  // The type decides which variable arguments StorPortNotification reads. The compiler doesn't
  // check them, so a wrong count or type goes unnoticed until run time.
  RequestComplete = 0,
  NextRequest = 1,
  ResetDetected = 4,
  EnablePassiveInitialization = 0x1000,
  InitializeDpc = 0x1001,
  IssueDpc = 0x1002,
};

// Performance options.
#define STOR_PERF_DPC_REDIRECTION 0x00000001
#define STOR_PERF_CONCURRENT_CHANNELS 0x00000002
#define STOR_PERF_INTERRUPT_MESSAGE_RANGES 0x00000004
#define STOR_PERF_ADV_CONFIG_LOCALITY 0x00000008
#define STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO 0x00000010
#define STOR_PERF_VERSION_6 6
struct PERF_CONFIGURATION_DATA {
  ULONG Version;
  ULONG Size;
  ULONG Flags;
  ULONG ConcurrentChannels;
  // First and last are both inside the range: 1 and 8 cover eight messages.
  ULONG FirstRedirectionMessageNumber;
  ULONG LastRedirectionMessageNumber;
  ULONG DeviceNode;
  ULONG Reserved;
  PGROUP_AFFINITY MessageTargets;
};
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40);

// The DPC watchdog's view of the current DPC.
struct KDPC_WATCHDOG_INFORMATION {
  // The first pair concerns the current DPC, the second a run of DPCs. A limit of zero means that
  // the check is off, and its count then says nothing; otherwise the count is the time remaining,
  // in clock ticks.
  ULONG DpcTimeLimit;
  ULONG DpcTimeCount;
  ULONG DpcWatchdogLimit;
  ULONG DpcWatchdogCount;
  ULONG Reserved;
};

#define MINIPORT_REG_DWORD 4

extern "C" {

ULONG StorPortInitialize(PVOID driver_object, PVOID registry_path, HW_INITIALIZATION_DATA* init,
                         PVOID hw_context);

// Notifications: RequestComplete (device extension, SRB);
// EnablePassiveInitialization (device extension, routine, PBOOLEAN result);
// InitializeDpc (device extension, dpc, routine); IssueDpc (device extension,
// dpc, arg1, arg2, PBOOLEAN queued).
ULONG StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID device_extension, ...);
// Does the work of the EnablePassiveInitialization notification with checked argument types, and
// returns the result instead of storing it through a pointer.
BOOLEAN StorPortEnablePassiveInitialization(PVOID device_extension,
                                            PHW_PASSIVE_INITIALIZE_ROUTINE routine);
void StorPortInitializeDpc(PVOID device_extension, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine);
// The DPC must have been initialised first. FALSE means that it was not queued, as when it is
// already waiting, so work described by arg1 and arg2 has to be recorded elsewhere if it must not
// be lost.
BOOLEAN StorPortIssueDpc(PVOID device_extension, PSTOR_DPC dpc, PVOID arg1, PVOID arg2);
void StorPortAcquireSpinLock(PVOID device_extension, STOR_SPINLOCK lock, PVOID object,
                             PSTOR_LOCK_HANDLE handle);
void StorPortReleaseSpinLock(PVOID device_extension, PSTOR_LOCK_HANDLE handle);

// Register window and configuration space.
PVOID StorPortGetDeviceBase(PVOID device_extension, INTERFACE_TYPE bus_type, ULONG bus,
                            STOR_PHYSICAL_ADDRESS address, ULONG length, BOOLEAN in_io_space);
// Returns a byte count, not a STOR_STATUS code; 0 means that nothing was read. Compare it with
// `length`.
ULONG StorPortGetBusData(PVOID device_extension, ULONG bus_data_type, ULONG bus, ULONG slot,
                         PVOID buffer, ULONG length);
ULONG StorPortSetBusDataByOffset(PVOID device_extension, ULONG bus_data_type, ULONG bus, ULONG slot,
                                 PVOID buffer, ULONG offset, ULONG length);
// `reg` points into the window from StorPortGetDeviceBase. Pointer arithmetic counts ULONGs, so
// the register at byte offset 0x14 is base + 5.
ULONG StorPortReadRegisterUlong(PVOID device_extension, volatile ULONG* reg);
void StorPortWriteRegisterUlong(PVOID device_extension, volatile ULONG* reg, ULONG value);
ULONG64 StorPortReadRegisterUlong64(PVOID device_extension, volatile ULONG64* reg);
void StorPortWriteRegisterUlong64(PVOID device_extension, volatile ULONG64* reg, ULONG64 value);

// Memory. Storport's pool and contiguous memory are DMA-able: their
// physical addresses are what StorPortGetPhysicalAddress answers.
ULONG StorPortAllocatePool(PVOID device_extension, ULONG bytes, ULONG tag, PVOID* buffer);
ULONG StorPortFreePool(PVOID device_extension, PVOID buffer);
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(
    PVOID device_extension, SIZE_T bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
    PHYSICAL_ADDRESS boundary, MEMORY_CACHING_TYPE cache, ULONG node, PVOID* buffer);
// Unlike StorPortFreePool, needs the size and caching type again; pass those used for the
// allocation.
ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID device_extension, PVOID buffer, SIZE_T bytes,
                                               MEMORY_CACHING_TYPE cache);
// Physical address of `va` and, in *length, the bytes that follow it
// contiguously; 0 for memory that no device can reach.
STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID device_extension, PSCSI_REQUEST_BLOCK srb,
                                                 PVOID va, PULONG length);
// The MDL that describes an SRB's data buffer.
ULONG StorPortGetOriginalMdl(PVOID device_extension, PVOID srb, PVOID* mdl);

// Timers, stalls and time.
ULONG StorPortInitializeTimer(PVOID device_extension, PVOID* timer);
// Fires `routine` once after `timeout_us` (tolerance `tolerable_delay_us`).
ULONG StorPortRequestTimer(PVOID device_extension, PVOID timer, PHW_TIMER_EX routine, PVOID context,
                           ULONG64 timeout_us, ULONG64 tolerable_delay_us);
// Frees the timer after cancelling it; waits for a running routine unless
// called from that routine.
ULONG StorPortFreeTimer(PVOID device_extension, PVOID timer);
// Busy-waits and keeps the processor, so use it for short delays and a timer for longer ones.
void StorPortStallExecution(ULONG microseconds);
// Elapsed microseconds are the counter difference times 1000000 divided by the frequency: 25000
// counts at 10 MHz make 2500.
ULONG StorPortQueryPerformanceCounter(PVOID device_extension, PLONGLONG frequency,
                                      PLONGLONG counter);
// Wall-clock time, which can be set forwards or backwards; measure intervals with the performance
// counter.
ULONG StorPortQuerySystemTime(PVOID device_extension, PLONGLONG time_100ns_since_1601);
ULONG64 StorPortQueryTickCount(PVOID device_extension);
ULONG StorPortQueryDpcWatchdogInformation(PVOID device_extension, KDPC_WATCHDOG_INFORMATION* info);

// Work items at PASSIVE_LEVEL.
ULONG StorPortInitializeWorkItem(PVOID device_extension, PVOID* work_item);
// Takes the routine before the work item, and both precede the context. Don't free the item while
// it is still queued.
ULONG StorPortQueueWorkItem(PVOID device_extension, PHW_WORKITEM routine, PVOID work_item,
                            PVOID context);
ULONG StorPortFreeWorkItem(PVOID device_extension, PVOID work_item);

// Pause and resume the adapter's request queue.
BOOLEAN StorPortPause(PVOID device_extension, ULONG timeout_seconds);
BOOLEAN StorPortResume(PVOID device_extension);

// Call it with `query` TRUE to learn which options are supported, then with FALSE to apply a
// subset. Version and Size must be set before either call.
ULONG StorPortInitializePerfOpts(PVOID device_extension, BOOLEAN query,
                                 PERF_CONFIGURATION_DATA* data);
ULONG StorPortGetDeviceObjects(PVOID device_extension, PVOID* adapter_device,
                               PVOID* physical_device, PVOID* lower_device);
BOOLEAN StorPortSetDeviceQueueDepth(PVOID device_extension, UCHAR path, UCHAR target, UCHAR lun,
                                    ULONG depth);
ULONG StorPortGetNodeAffinity(PVOID device_extension, ULONG node, PGROUP_AFFINITY affinity);

// Registry parameters of the miniport ("Parameters\Device" under the
// service key when `global` is set).
PUCHAR StorPortAllocateRegistryBuffer(PVOID device_extension, PULONG length);
void StorPortFreeRegistryBuffer(PVOID device_extension, PUCHAR buffer);
// `length` holds the buffer's size on entry and the value's size on return, so reset it before
// each read. The buffer comes from StorPortAllocateRegistryBuffer.
BOOLEAN StorPortRegistryRead(PVOID device_extension, PUCHAR value_name, ULONG global, ULONG type,
                             PUCHAR buffer, PULONG length);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_WDK_STORPORT_H_
