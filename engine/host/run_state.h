// What one server run publishes for the control handlers: the service (so a
// stop can ask whether it may stop) and the server (so a stop can shut it
// down). The handlers run on other threads, so both are published and read
// under one lock, and the run withdraws each before the object goes away.

#ifndef TOLVA_ENGINE_HOST_RUN_STATE_H_
#define TOLVA_ENGINE_HOST_RUN_STATE_H_

#include <chrono>
#include <memory>

#include <grpcpp/grpcpp.h>

namespace tolva {

class TolvaAsyncAPIService;
class TolvaService;

inline constexpr int kDefaultGrpcPort = 50056;

// The port the run listens on (set by the entry's -p option).
void SetGrpcPort(int port);
int GrpcPort();

void PublishService(std::shared_ptr<TolvaService> service);
std::shared_ptr<TolvaService> PublishedService();

// `server` and `async_service` must stay alive until withdrawn with nullptrs.
void PublishServer(grpc::Server* server, TolvaAsyncAPIService* async_service);

// True when no service is published or the published one agrees to stop.
bool ServiceAgreesToStop();

// When a server is published: finishes its open change streams, then shuts
// it down, giving calls in progress up to `deadline` to end. Returns at
// once when none is published.
void ShutdownPublishedServer(std::chrono::milliseconds deadline);

// How long calls in progress may take to end after a stop request.
inline constexpr std::chrono::milliseconds kShutdownDeadline = std::chrono::seconds(10);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_RUN_STATE_H_
