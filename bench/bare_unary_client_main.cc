// bare_unary_client PORT: one unary call (Ping) to the engine from a fresh process, the floor
// of a tolvactl command. Exits 0 when the call succeeds.
#include <cstdlib>
#include <string>

#include <grpcpp/grpcpp.h>

#include "tolvaapi_public_service.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto channel =
      grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials());
  auto stub = tvapi::TolvaAPIPublic::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  tvapi::PingRequest request;
  request.set_seed(1);
  tvapi::PingReply reply;
  return stub->Ping(&context, request, &reply).ok() ? 0 : 1;
}
