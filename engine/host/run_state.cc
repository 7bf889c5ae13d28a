#include "engine/host/run_state.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "engine/api/async_api_service.h"
#include "engine/host/tolva_service.h"

namespace tolva {
namespace {

std::atomic<int> g_port{kDefaultGrpcPort};

std::mutex g_service_mutex;
std::shared_ptr<TolvaService> g_service;

// Held across a shut-down, so the run cannot destroy the server meanwhile.
std::mutex g_server_mutex;
grpc::Server* g_server = nullptr;
TolvaAsyncAPIService* g_async_service = nullptr;

}  // namespace

void SetGrpcPort(int port) {
  g_port = port;
}
int GrpcPort() {
  return g_port;
}

void PublishService(std::shared_ptr<TolvaService> service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

std::shared_ptr<TolvaService> PublishedService() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

void PublishServer(grpc::Server* server, TolvaAsyncAPIService* async_service) {
  std::lock_guard lock(g_server_mutex);
  g_server = server;
  g_async_service = async_service;
}

bool ServiceAgreesToStop() {
  std::shared_ptr<TolvaService> service = PublishedService();
  return !service || service->PrepareShutdown();
}

void ShutdownPublishedServer(std::chrono::milliseconds deadline) {
  std::lock_guard lock(g_server_mutex);
  if (g_server == nullptr) return;
  // A change stream never ends by itself: finish it, or the shut-down would
  // wait for it until the deadline.
  if (g_async_service != nullptr) g_async_service->CloseStreams();
  g_server->Shutdown(std::chrono::system_clock::now() + deadline);
}

}  // namespace tolva
