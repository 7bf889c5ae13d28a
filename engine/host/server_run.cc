#include "engine/host/server_run.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cuda/nvml.h>
#include <spdlog/spdlog.h>

#include "common/release_version.h"
#include "engine/api/async_api_service.h"
#include "engine/api/private_service.h"
#include "engine/api/public_service.h"
#include "engine/gpu/device_tables.h"
#include "engine/host/config_store.h"
#include "engine/host/device_events.h"
#include "engine/host/engine_instance.h"
#include "engine/host/run_state.h"
#include "engine/host/service_status.h"
#include "engine/host/shutdown_cleaner.h"
#include "engine/host/tolva_service.h"
#include "engine/notifier/resource_update_notifier.h"
#include "engine/platform/kernel_channel.h"
#include "engine/platform/kernel_requests.h"
#include "engine/platform/nvme_binding.h"
#include "proto/control_server.h"

namespace tolva {
namespace {

constexpr int32_t kMaxCpuCount = 128;
// Win32 exit codes of a service run that ends early.
constexpr DWORD kExitNoKernelChannel = 55;       // ERROR_DEV_NOT_EXIST
constexpr DWORD kExitNoConfiguration = 6;        // ERROR_INVALID_HANDLE
constexpr DWORD kExitNoDeviceNotifications = 6;  // ERROR_INVALID_HANDLE
constexpr DWORD kExitServerNotStarted = 10048;   // WSAEADDRINUSE
constexpr char kAnotherEngine[] = "Another TolvaServer is running on this machine";

int32_t LimitCpuCount(int32_t reported) {
  // Read as unsigned: a negative report is far above the limit too.
  return static_cast<uint32_t>(reported) > static_cast<uint32_t>(kMaxCpuCount) ? kMaxCpuCount
                                                                               : reported;
}

// Controllers still bound to the product's driver that no configured drive
// names (a crash between the bind and the save, an older or restored
// configuration) go back to the inbox driver, where they can be taken over.
void BindConfiguredDrives(const TolvaConfig& config) {
  std::vector<std::string> guids;
  for (const auto& [id, record] : config.message().pd_map_v3()) guids.push_back(record.guid());
  build_bind_map(guids);
}

}  // namespace

int RunServer(int argc, wchar_t** argv) {
  // Held for the whole run, so declared before everything the run acquires.
  EngineInstance instance;
  if (!instance.held()) {
    spdlog::error(kAnotherEngine);
    std::fprintf(stderr, "%s\n", kAnotherEngine);
    SetServiceState(SERVICE_STOPPED, ERROR_SERVICE_ALREADY_RUNNING, 0);
    return kRunAnotherEngine;
  }

  // What the run acquires, declared before its clean-up list so that every
  // object outlives the clean-up that releases it, however the run ends. The
  // public and private services go last, after the list has run.
  std::unique_ptr<TolvaPublicService> public_service;
  std::unique_ptr<TolvaPrivateAPIService> private_service;
  std::shared_ptr<TolvaHandle> kernel;
  std::shared_ptr<TolvaService> service;
  std::unique_ptr<TolvaAsyncAPIService> async_service;
  std::unique_ptr<ConsoleDeviceEventWindow> event_window;
  tvapi::ControlServer server;
  auto cleaner = std::make_unique<ShutdownCleaner>();

  // Every run starts with no queue pair in use; NVML answers the GPU steps
  // of the service's Init.
  reset_nvme_qps_mirror();
  nvmlInit();

  kernel = open_kernel_interface();
  if (!kernel) {
    spdlog::error("Failed to open tolva kernel interface");
    cleaner.reset();
    SetServiceState(SERVICE_STOPPED, kExitNoKernelChannel, 0);
    return kRunNoKernelChannel;
  }
  cleaner->Add([&kernel] { kernel.reset(); });

  spdlog::info("Tolva Server starting v{}... (PID: {})", ReleaseVersionText(),
               GetCurrentProcessId());
  std::string driver_version;
  if (ioctl_get_version(kernel, &driver_version) == 0)
    spdlog::info("tolva kernel driver version: {}", driver_version);

  std::shared_ptr<TolvaConfig> config = TolvaConfig::Instance();
  if (!config) {
    spdlog::error("Failed to initialize tolva config");
    cleaner.reset();
    SetServiceState(SERVICE_STOPPED, kExitNoConfiguration, 0);
    return kRunNoConfiguration;
  }

  int32_t cpus = ioctl_get_cpu_nr(kernel);
  spdlog::info("System have {} cpus", cpus);

  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::Instance();

  service = std::make_shared<TolvaService>(kernel, config, notifier, LimitCpuCount(cpus));
  PublishService(service);
  cleaner->Add([&service] {
    PublishService(nullptr);
    service.reset();
  });

  public_service = std::make_unique<TolvaPublicService>(service);
  private_service = std::make_unique<TolvaPrivateAPIService>(service);
  async_service = std::make_unique<TolvaAsyncAPIService>(notifier, service);
  async_service->Initialize();
  cleaner->Add([&async_service] {
    async_service->Shutdown();
    async_service.reset();
  });

  // In a console run the hidden window receives the device notices; it is
  // there before Init, so notices that come during Init wait for it.
  if (IsConsoleRun()) event_window = std::make_unique<ConsoleDeviceEventWindow>(kernel->native());

  // A failed Init leaves the server answering "Service not activated".
  service->Init();
  cleaner->Add([&service] { service->Stop(); });

  if (!IsConsoleRun() && RegisterDeviceEvents(ServiceStatusHandle(), true, kernel->native()) == 0) {
    spdlog::error("Failed to register device interface notify {}", GetLastError());
    UnregisterDeviceEvents();
    cleaner.reset();
    SetServiceState(SERVICE_STOPPED, kExitNoDeviceNotifications, 0);
    return kRunNoDeviceNotifications;
  }
  cleaner->Add([] { UnregisterDeviceEvents(); });

  BindConfiguredDrives(*config);

  server = tvapi::StartControlServer(GrpcPort(), public_service.get(), private_service.get(),
                                     async_service.get());
  std::string address = "127.0.0.1:" + std::to_string(GrpcPort());
  if (!server.server) {
    spdlog::error("Failed to start the gRPC server on {}", address);
    cleaner.reset();
    SetServiceState(SERVICE_STOPPED, kExitServerNotStarted, 0);
    return kRunServerNotStarted;
  }
  PublishServer(server.server.get(), async_service.get());
  cleaner->Add([&server] {
    // Already shut down by a stop request, or ended here when a stop request
    // came before the server was published.
    ShutdownPublishedServer(kShutdownDeadline);
    PublishServer(nullptr, nullptr);
    server.server.reset();
  });
  spdlog::info("Server listening on {}", address);

  // A stop request during start-up has recorded stop pending already: then
  // the run does not wait.
  if (ReplaceServiceState(SERVICE_START_PENDING, SERVICE_RUNNING, NO_ERROR, 0))
    server.server->Wait();

  // The window's thread unregisters its notices as its loop ends.
  event_window.reset();
  spdlog::info("Shutting down...");
  cleaner.reset();
  SetServiceState(SERVICE_STOPPED, NO_ERROR, 0);
  return kRunOk;
}

}  // namespace tolva
