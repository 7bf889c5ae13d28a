// The methods of the public and private control services, each listed once:
//
//   X(method, request, reply, prologue, answer)
//
// `request` and `reply` are the message types (namespace tvapi). `prologue`
// is the part of the common prologue that runs before the answer:
//   kNone        neither the service mutex nor the activation guard; answers
//                also while the service is not active
//   kMutex       the service mutex alone
//   kFull        the service mutex, then the activation guard
//   kGuardFirst  the activation guard, then the service mutex
//   kUnserved    answered without the service object, also once it is gone
// `answer` is the expression that answers, over `views` (ServiceViews),
// `*request` and `reply`. Every method but the kUnserved ones answers 14
// "server is closing" once the service is gone. The mutex stays held until
// the answer is built.
//
// Only the facades expand these tables; the expressions name the operations
// of engine/api/<area>_operations.h, the fixed answers and the adapters.

#ifndef TOLVA_ENGINE_API_CONTROL_METHODS_H_
#define TOLVA_ENGINE_API_CONTROL_METHODS_H_

// TolvaAPIPublic, in declaration order.
#define TOLVA_PUBLIC_METHODS(X)                                                                    \
  X(Version, VersionRequest, VersionReply, kNone,                                                  \
    IdentityOperations(views).Version(*request, reply))                                            \
  X(Ping, PingRequest, PingReply, kNone, IdentityOperations(views).Ping(*request, reply))          \
  X(ServiceStatus, ServiceStatusRequest, ServiceStatusReply, kNone,                                \
    IdentityOperations(views).ServiceStatus(*request, reply))                                      \
  X(ConfigEdit, ConfigEditRequest, ConfigEditReply, kFull,                                         \
    ConfigOperations(views).ConfigEdit(*request, reply))                                           \
  X(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply, kFull,                             \
    ConfigOperations(views).ConfigDescribe(*request, reply))                                       \
  X(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply, kFull,                                   \
    ConfigOperations(views).ConfigDelete(*request, reply))                                         \
  X(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply, kMutex,                               \
    NvmeDriveListOperations(views).NVMeDriveList(*request, reply))                                 \
  X(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply, kMutex,                   \
    NvmeDriveListOperations(views).NVMeDriveListPath(*request, reply))                             \
  X(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply, kMutex,                               \
    NvmeDriveListOperations(views).SCSIDriveList(*request, reply))                                 \
  X(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply, kFull,              \
    PhysicalDriveOperations(views).PhysicalDriveCreate(PhysicalDriveCreateParameterOf(*request),   \
                                                       reply))                                     \
  X(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply, kFull,                    \
    PhysicalDriveOperations(views).PhysicalDriveList(*request, reply))                             \
  X(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply, kFull,              \
    PhysicalDriveOperations(views).PhysicalDriveListID(*request, reply))                           \
  X(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply, kFull,        \
    PhysicalDriveOperations(views).PhysicalDriveDescribe(*request, reply))                         \
  X(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply, kFull,              \
    PhysicalDriveOperations(views).PhysicalDriveDelete(PhysicalDriveDeleteParameterOf(*request),   \
                                                       reply))                                     \
  X(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply, kGuardFirst,     \
    PhysicalDriveOperations(views).PhysicalDriveReplace(*request, reply))                          \
  X(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply, kFull,                    \
    PhysicalDriveOperations(views).PhysicalDriveEdit(*request, reply))                             \
  X(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply, kFull,                       \
    DriveGroupOperations(views).DriveGroupCreate(*request, reply))                                 \
  X(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply, kFull,                             \
    DriveGroupOperations(views).DriveGroupEdit(*request, reply))                                   \
  X(DriveGroupList, DriveGroupListRequest, DriveGroupListReply, kFull,                             \
    DriveGroupOperations(views).DriveGroupList(*request, reply))                                   \
  X(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply, kFull,                       \
    DriveGroupOperations(views).DriveGroupListID(*request, reply))                                 \
  X(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply, kFull,                 \
    DriveGroupOperations(views).DriveGroupDescribe(*request, reply))                               \
  X(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply, kFull,                       \
    DriveGroupOperations(views).DriveGroupDelete(*request, reply))                                 \
  X(DGStartCopyback, DGCopybackRequest, DGCopybackReply, kUnserved, NotImplementedYet())           \
  X(DGStopCopyback, DGCopybackRequest, DGCopybackReply, kUnserved, NotImplementedYet())            \
  X(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply, kFull,                 \
    VirtualDriveOperations(views).VirtualDriveCreate(*request, reply, /*force_clean=*/false))      \
  X(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply, kFull,                       \
    VirtualDriveOperations(views).VirtualDriveEdit(*request, reply))                               \
  X(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply, kFull,                       \
    VirtualDriveOperations(views).VirtualDriveList(*request, reply))                               \
  X(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply, kFull,                 \
    VirtualDriveOperations(views).VirtualDriveListID(*request, reply))                             \
  X(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply, kFull,           \
    VirtualDriveOperations(views).VirtualDriveDescribe(*request, reply))                           \
  X(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply, kFull,                 \
    VirtualDriveOperations(views).VirtualDriveDelete(*request, reply))                             \
  X(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply, kNone, Status())       \
  X(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply, kNone, Status())       \
  X(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply, kNone,              \
    NotSupportedOnWindows())                                                                       \
  X(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply, kNone,     \
    NotSupportedOnWindows())                                                                       \
  X(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply, kNone,                       \
    NotSupportedOnWindows())                                                                       \
  X(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply, kNone, Status())       \
  X(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply, kNone, Status()) \
  X(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply, kNone, Status())             \
  X(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply, kNone, Status()) \
  X(ControllerList, ControllerListRequest, ControllerListReply, kUnserved, NotImplementedYet())    \
  X(ControllerEnable, ControllerEnableRequest, ControllerEnableReply, kUnserved,                   \
    NotImplementedYet())                                                                           \
  X(ControllerDisable, ControllerDisableRequest, ControllerDisableReply, kUnserved,                \
    NotImplementedYet())                                                                           \
  X(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply, kUnserved,                \
    NotImplementedYet())                                                                           \
  X(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply, kUnserved,                   \
    NotImplementedYet())                                                                           \
  X(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply, kUnserved,             \
    NotImplementedYet())                                                                           \
  X(ControllerScan, ControllerScanRequest, ControllerScanReply, kUnserved, NotImplementedYet())    \
  X(MDDriveImport, MDDriveImportRequest, MDDriveImportReply, kUnserved, NotImplementedYet())       \
  X(EventList, EventListRequest, EventListReply, kFull,                                            \
    EventOperations(views).EventList(*request, reply))                                             \
  X(EventDelete, EventDeleteRequest, Void, kFull,                                                  \
    EventOperations(views).EventDelete(*request, reply))                                           \
  X(EventJson, EventJsonRequest, EventJsonReply, kMutex,                                           \
    EventOperations(views).EventJson(*request, reply))                                             \
  X(CCSetScheduleMode, CCSetScheduleModeRequest, Void, kFull,                                      \
    CCOperations(views).CCSetScheduleMode(*request, reply))                                        \
  X(CCSetPolicy, CCSetPolicyRequest, Void, kFull,                                                  \
    CCOperations(views).CCSetPolicy(*request, reply))                                              \
  X(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void, kFull,                                        \
    CCOperations(views).CCSetExcludedDGs(*request, reply))                                         \
  X(CCDescribe, Void, CCDescribeReply, kFull, CCOperations(views).CCDescribe(*request, reply))     \
  X(CCStartManualTask, CCStartManualTaskRequest, Void, kFull,                                      \
    CCOperations(views).CCStartManualTask(*request, reply))                                        \
  X(CCStopCurrentTask, Void, Void, kFull, CCOperations(views).CCStopCurrentTask(*request, reply))

// TolvaAPIPrivate, in declaration order.
#define TOLVA_PRIVATE_METHODS(X)                                                                   \
  X(Test, TestRequest, TestReply, kNone, IdentityOperations(views).Test(*request, reply))          \
  X(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply, kNone,                          \
    IdentityOperations(views).ExtendedVersion(*request, reply))                                    \
  X(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest,                                 \
    ExtendedVirtualDriveCreateReply, kFull,                                                        \
    VirtualDriveOperations(views).VirtualDriveCreate(VirtualDriveCreateRequestOf(*request), reply, \
                                                     request->force_clean()))

#endif  // TOLVA_ENGINE_API_CONTROL_METHODS_H_
