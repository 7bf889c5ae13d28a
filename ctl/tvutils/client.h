// The process's single link to the engine's control API: the port, the lazily dialled
// channel with the public and private stubs, the seeded Ping liveness check, the check hook of
// the verbs that talk to the engine, and the small queries that feed shell completion.
#ifndef TOLVA_CTL_TVUTILS_CLIENT_H_
#define TOLVA_CTL_TVUTILS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ctl/common/command.h"
#include "ctl/common/status.h"
#include "tolvaapi_private_service.grpc.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolvactl {

inline constexpr int32_t kDefaultDaemonPort = 50056;
inline constexpr auto kDialLimit = std::chrono::seconds(3);
inline constexpr auto kPingDeadline = std::chrono::seconds(1);
inline constexpr auto kCallDeadline = std::chrono::seconds(300);
// A full event list of 100,000 events is about 14 MB.
inline constexpr int kMaxReplyBytes = 64 << 20;

class TolvaAPIClient {
 public:
  explicit TolvaAPIClient(std::shared_ptr<grpc::Channel> channel);

  tvapi::TolvaAPIPublic::Stub& Public() { return *public_; }
  tvapi::TolvaAPIPrivate::Stub& Private() { return *private_; }
  grpc::Channel& channel() { return *channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tvapi::TolvaAPIPublic::Stub> public_;
  std::unique_ptr<tvapi::TolvaAPIPrivate::Stub> private_;
};

// Stores the engine address for 1 <= port <= 65535; otherwise an error, the address unchanged.
Status SetPort(int32_t port);
std::string EngineAddress();

// The kept client; the first call dials (within the dial limit). nullptr when the dial fails,
// with the reason in `error`; a later call dials again.
TolvaAPIClient* GetAPIClient(Status* error = nullptr);
// Closes the kept connection, if any.
void CloseAPIClient();

// The kept client, or nullptr after writing the command's failure line ("TOLVA service is not
// running", status 9) and setting `error`.
TolvaAPIClient* ClientForCommand(const Command& command, Status* error);

// One call to the engine through the kept client; a refused call (or no client) is the
// command's failure result and the returned error.
Status CallEngine(const Command& command, const std::function<grpc::Status(TolvaAPIClient&)>& call);

// A context whose deadline is the control-call deadline from now.
std::unique_ptr<grpc::ClientContext> CallContext();
// The engine's (or the transport's) status and text as the command's error.
Status FromGrpc(const grpc::Status& status);

// True when the engine answers the Ping handshake.
bool CheckTolvaServer();

// The check hook of the verbs that talk to the engine: the root's start hook, the liveness
// check and the format check.
Status CommonCheck(Command& command, const Words& args);

std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes();

// The ids, in their order, that no failed item names.
std::vector<uint32_t> FilterFailedIds(
    const std::vector<uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus>& failed);

}  // namespace tolvactl

#endif  // TOLVA_CTL_TVUTILS_CLIENT_H_
