// tvapi_demo_client <port>: calls Version and Ping once on 127.0.0.1:<port> and prints the
// answers. Exits 1 when a call fails or the Ping answer does not match the handshake mask.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "common/ping.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace {

// The deadline is an absolute point in time, so it starts to run here and not when the call is
// sent. Without one, gRPC would wait for a silent server indefinitely.
void SetDeadline(grpc::ClientContext* context, std::chrono::seconds limit) {
  context->set_deadline(std::chrono::system_clock::now() + limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  std::string address = std::string("127.0.0.1:") + argv[1];
  // Creating the channel does not connect yet. A port nobody listens on therefore shows up as a
  // failed Version call below, not as an error here.
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = tvapi::TolvaAPIPublic::NewStub(channel);

  grpc::ClientContext version_context;
  SetDeadline(&version_context, std::chrono::seconds(10));
  tvapi::VersionReply version;
  grpc::Status status = stub->Version(&version_context, tvapi::VersionRequest(), &version);
  if (!status.ok()) {
    std::fprintf(stderr, "Version failed: %d %s\n", status.error_code(),
                 status.error_message().c_str());
    return 1;
  }
  std::printf("Version: %s %s (gpu_type %d)\n", version.product_line().c_str(),
              version.server_version().c_str(), version.gpu_type());

  tvapi::PingRequest ping;
  ping.set_seed(std::random_device()());
  // A ClientContext serves a single call and can't be reused, so Ping gets its own, with a shorter
  // limit.
  grpc::ClientContext ping_context;
  SetDeadline(&ping_context, std::chrono::seconds(1));
  tvapi::PingReply pong;
  status = stub->Ping(&ping_context, ping, &pong);
  if (!status.ok()) {
    std::fprintf(stderr, "Ping failed: %d %s\n", status.error_code(),
                 status.error_message().c_str());
    return 1;
  }
  // The expected answer is computed locally with the same function the skeleton server uses. An OK
  // status with a wrong seed still counts as a failure.
  bool handshake_ok = pong.seed() == tolva::PingAnswer(ping.seed());
  std::printf("Ping: seed 0x%08x answered 0x%08x (%s)\n", ping.seed(), pong.seed(),
              handshake_ok ? "handshake ok" : "handshake mismatch");
  return handshake_ok ? 0 : 1;
}
