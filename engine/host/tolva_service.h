// The engine's central object: one per server run, held by shared
// ownership (the public and private facades keep weak references). It owns
// the runtime drives, drive groups and virtual drives and the handles of the
// configuration, event database, consistency-check manager, GPU device and
// DMA space; `Init` brings the configuration back up and `Stop` takes it
// down again. Every control operation runs as one of its members.

#ifndef TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_
#define TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "engine/host/shutdown_cleaner.h"
#include "tolvaapi_async.pb.h"
#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

class TolvaHandle;

namespace tolva {

class CCManager;
class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class TolvaConfig;
class TolvaDriveGroup;
class TolvaEventDB;
class TolvaLedManager;
class TolvaPhysicalDrive;
class TolvaVirtualDrive;

// The GPU IPC page as the DMA space describes it.
struct IpcPageEntry {
  uint64_t host_address = 0;
  uint64_t device_address = 0;
  uint64_t length = 0;
};

class TolvaService {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  TolvaService(std::shared_ptr<TolvaHandle> kernel, std::shared_ptr<TolvaConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count);
  TolvaService(const TolvaService&) = delete;
  TolvaService& operator=(const TolvaService&) = delete;
  // Runs what is left on the service clean-up list, newest first.
  ~TolvaService();

  // Brings the service up under the service mutex. 0 and active, or a
  // negative errno-style result with every step that succeeded undone.
  // -103 when already active.
  int Init();
  // True when the service may stop now (always while it is not active).
  bool PrepareShutdown();
  // Stops everything Init started; nothing when not active or after a GPU
  // assertion.
  void Stop();

  // Replaces the pauses Init takes (tests).
  void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }

  // Control operations. Identity operations (Version, Ping, ServiceStatus,
  // Test, ExtendedVersion) take no lock; the others hold the service mutex
  // for their whole run and most first pass the activation guard.
  grpc::Status Version(grpc::ServerContext* context, const tvapi::VersionRequest* request,
                       tvapi::VersionReply* reply);
  grpc::Status Ping(grpc::ServerContext* context, const tvapi::PingRequest* request,
                    tvapi::PingReply* reply);
  grpc::Status ServiceStatus(grpc::ServerContext* context,
                             const tvapi::ServiceStatusRequest* request,
                             tvapi::ServiceStatusReply* reply);
  grpc::Status ConfigEdit(grpc::ServerContext* context, const tvapi::ConfigEditRequest* request,
                          tvapi::ConfigEditReply* reply);
  grpc::Status ConfigDescribe(grpc::ServerContext* context,
                              const tvapi::ConfigDescribeRequest* request,
                              tvapi::ConfigDescribeReply* reply);
  grpc::Status ConfigDelete(grpc::ServerContext* context, const tvapi::ConfigDeleteRequest* request,
                            tvapi::ConfigDeleteReply* reply);
  grpc::Status NVMeDriveList(grpc::ServerContext* context,
                             const tvapi::NVMeDriveListRequest* request,
                             tvapi::NVMeDriveListReply* reply);
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context,
                                 const tvapi::NVMeDriveListPathRequest* request,
                                 tvapi::NVMeDriveListPathReply* reply);
  grpc::Status SCSIDriveList(grpc::ServerContext* context,
                             const tvapi::SCSIDriveListRequest* request,
                             tvapi::SCSIDriveListReply* reply);
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context,
                                   const tvapi::PhysicalDriveCreateParameter* request,
                                   tvapi::PhysicalDriveCreateReply* reply);
  grpc::Status PhysicalDriveList(grpc::ServerContext* context,
                                 const tvapi::PhysicalDriveListRequest* request,
                                 tvapi::PhysicalDriveListReply* reply);
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context,
                                   const tvapi::PhysicalDriveListIDRequest* request,
                                   tvapi::PhysicalDriveListIDReply* reply);
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context,
                                     const tvapi::PhysicalDriveDescribeRequest* request,
                                     tvapi::PhysicalDriveDescribeReply* reply);
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context,
                                   const tvapi::PhysicalDriveDeleteParameter* request,
                                   tvapi::PhysicalDriveDeleteReply* reply);
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context,
                                    const tvapi::PhysicalDriveReplaceRequest* request,
                                    tvapi::PhysicalDriveReplaceReply* reply);
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context,
                                 const tvapi::PhysicalDriveEditRequest* request,
                                 tvapi::PhysicalDriveEditReply* reply);
  grpc::Status DriveGroupCreate(grpc::ServerContext* context,
                                const tvapi::DriveGroupCreateRequest* request,
                                tvapi::DriveGroupCreateReply* reply);
  grpc::Status DriveGroupEdit(grpc::ServerContext* context,
                              const tvapi::DriveGroupEditRequest* request,
                              tvapi::DriveGroupEditReply* reply);
  grpc::Status DriveGroupList(grpc::ServerContext* context,
                              const tvapi::DriveGroupListRequest* request,
                              tvapi::DriveGroupListReply* reply);
  grpc::Status DriveGroupListID(grpc::ServerContext* context,
                                const tvapi::DriveGroupListIDRequest* request,
                                tvapi::DriveGroupListIDReply* reply);
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context,
                                  const tvapi::DriveGroupDescribeRequest* request,
                                  tvapi::DriveGroupDescribeReply* reply);
  grpc::Status DriveGroupDelete(grpc::ServerContext* context,
                                const tvapi::DriveGroupDeleteRequest* request,
                                tvapi::DriveGroupDeleteReply* reply);
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context,
                                  const tvapi::VirtualDriveCreateRequest* request,
                                  tvapi::VirtualDriveCreateReply* reply, bool force_clean);
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context,
                                const tvapi::VirtualDriveEditRequest* request,
                                tvapi::VirtualDriveEditReply* reply);
  grpc::Status VirtualDriveList(grpc::ServerContext* context,
                                const tvapi::VirtualDriveListRequest* request,
                                tvapi::VirtualDriveListReply* reply);
  grpc::Status VirtualDriveListID(grpc::ServerContext* context,
                                  const tvapi::VirtualDriveListIDRequest* request,
                                  tvapi::VirtualDriveListIDReply* reply);
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context,
                                    const tvapi::VirtualDriveDescribeRequest* request,
                                    tvapi::VirtualDriveDescribeReply* reply);
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context,
                                  const tvapi::VirtualDriveDeleteRequest* request,
                                  tvapi::VirtualDriveDeleteReply* reply);
  grpc::Status EventList(grpc::ServerContext* context, const tvapi::EventListRequest* request,
                         tvapi::EventListReply* reply);
  grpc::Status EventDelete(grpc::ServerContext* context, const tvapi::EventDeleteRequest* request,
                           tvapi::Void* reply);
  grpc::Status EventJson(grpc::ServerContext* context, const tvapi::EventJsonRequest* request,
                         tvapi::EventJsonReply* reply);
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context,
                                 const tvapi::CCSetScheduleModeRequest* request,
                                 tvapi::Void* reply);
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const tvapi::CCSetPolicyRequest* request,
                           tvapi::Void* reply);
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context,
                                const tvapi::CCSetExcludedDGsRequest* request, tvapi::Void* reply);
  grpc::Status CCDescribe(grpc::ServerContext* context, const tvapi::Void* request,
                          tvapi::CCDescribeReply* reply);
  grpc::Status CCStartManualTask(grpc::ServerContext* context,
                                 const tvapi::CCStartManualTaskRequest* request,
                                 tvapi::Void* reply);
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const tvapi::Void* request,
                                 tvapi::Void* reply);
  grpc::Status Test(grpc::ServerContext* context, const tvapi::TestRequest* request,
                    tvapi::TestReply* reply);
  grpc::Status ExtendedVersion(grpc::ServerContext* context,
                               const tvapi::ExtendedVersionRequest* request,
                               tvapi::ExtendedVersionReply* reply);
  // Fixed answers shared by the NVMe-oF target and remote-target methods.
  grpc::Status NVMeoFTargetAnswer();
  grpc::Status RemoteTargetAnswer();
  // The snapshot of every managed resource, under the mutex, without the
  // activation guard.
  grpc::Status ManagedResources(tvapi::ManagedResourcesInfo* reply);

  // The refusal of the activation guard, or OK when the service may work.
  grpc::Status ActivationGuard() const;

  // State shared with the GPU thread, the worker thread and the device-event
  // handlers; changed only under `mutex` unless noted. The reboot and active
  // flags are also read without the mutex (status calls), hence atomic.
  std::mutex mutex;                              // not recursive
  std::atomic<bool> mcdm_switch_pending{false};  // GPU switched to a compute driver model
  std::atomic<bool> service_active{false};
  std::atomic<bool> hags_switch_pending{false};    // GPU scheduling switched on
  const std::unique_ptr<ShutdownCleaner> cleaner;  // undo steps of Init, run by Stop
  std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>> physical_drives;  // by guid
  std::map<int32_t, std::shared_ptr<TolvaDriveGroup>> drive_groups;            // by id
  // The hot-spare pool joins here with the drive model.
  std::shared_ptr<TolvaLedManager> led_manager;
  const std::shared_ptr<TolvaHandle> kernel;
  const std::shared_ptr<TolvaConfig> config;
  const std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<DMASpace> dma_space;
  const int32_t cpu_count;   // at most 128
  int32_t queue_count = 65;  // lowered by the GPU thread to the members' smallest
  IpcPageEntry ipc_entry;
  uint8_t* ipc_page = nullptr;  // 4096 bytes, host view
  std::thread gpu_thread;
  bool gpu_thread_running = false;
  std::mutex gpu_thread_mutex;
  std::condition_variable gpu_thread_request;
  std::condition_variable gpu_thread_ack;
  std::thread worker_thread;
  bool worker_running = false;
  uint64_t worker_cycles = 0;
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> pending_doorbell_setup;
  std::vector<std::shared_ptr<TolvaPhysicalDrive>> pending_doorbell_clear;
  // Key: drive-group id << 16 | virtual-drive id.
  std::map<int32_t, TolvaVirtualDrive*> caches_by_cache_drive;
  std::map<int32_t, TolvaVirtualDrive*> caches_by_data_drive;
  std::shared_ptr<TolvaEventDB> event_db;
  std::shared_ptr<CCManager> cc_manager;

 private:
  // Init's steps after the guard and before activation; the undo of each is
  // on `cleaner`.
  int InitSteps();
  // Saves the configuration and marks drives, groups, virtual drives and the
  // consistency check as changed.
  void SaveConfigAndNotify();
  // True after a GPU assertion (or a diagnostic stop) in the IPC page.
  bool GpuAsserted() const;

  Sleep sleep_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_TOLVA_SERVICE_H_
