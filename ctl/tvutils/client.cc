/*
 * Holds one engine address and one connected client for the process and sends the calls below
 * through them. The address has to be set before the first successful dial, because a kept client
 * is returned without looking at it again. Commands use CallEngine, which turns a missing client
 * or a refused call into the command's output, while the list queries answer an empty vector
 * instead.
 */
#include "ctl/tvutils/client.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "common/ping.h"
#include "ctl/tvoutput/result.h"

namespace tolvactl {

namespace {

// Empty until a port is accepted; GetAPIClient takes empty as the sign to use the default port.
std::string engine_address;
std::unique_ptr<TolvaAPIClient> kept_client;

std::chrono::system_clock::time_point DeadlineAfter(std::chrono::seconds limit) {
  return std::chrono::system_clock::now() + limit;
}

template <typename Ids>
std::vector<std::string> IdTexts(const Ids& ids) {
  std::vector<std::string> texts;
  for (auto id : ids) texts.push_back(std::to_string(id));
  return texts;
}

// Connected within the limit; a refused connection (nothing listens on the port) ends the wait
// at once instead of retrying until the limit.
bool WaitForEngine(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  while (true) {
    // Passing true makes an idle channel start connecting; without it the state would stay idle
    // until the deadline.
    grpc_connectivity_state state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    // Waits for a change from the state just read, so a change in between is not missed; false
    // means the deadline passed.
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

}  // namespace

// The stubs are built from channel_, not from the parameter, which is already moved from; this
// relies on channel_ being declared first in the class.
TolvaAPIClient::TolvaAPIClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      public_(tvapi::TolvaAPIPublic::NewStub(channel_)),
      private_(tvapi::TolvaAPIPrivate::NewStub(channel_)) {}

Status SetPort(int32_t port) {
  if (port < 1 || port > 65535) return Status::Plain(fmt::format("invalid port {}", port));
  engine_address = fmt::format("127.0.0.1:{}", port);
  return Status();
}

std::string EngineAddress() {
  return engine_address;
}

TolvaAPIClient* GetAPIClient(Status* error) {
  if (kept_client) return kept_client.get();
  if (engine_address.empty()) SetPort(kDefaultDaemonPort);
  grpc::ChannelArguments arguments;
  // gRPC refuses received messages over 4 MB by default, less than a full event list needs.
  arguments.SetMaxReceiveMessageSize(kMaxReplyBytes);
  auto channel =
      grpc::CreateCustomChannel(engine_address, grpc::InsecureChannelCredentials(), arguments);
  if (!WaitForEngine(*channel, DeadlineAfter(kDialLimit))) {
    if (error)
      *error = Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to " + engine_address);
    return nullptr;
  }
  kept_client = std::make_unique<TolvaAPIClient>(std::move(channel));
  return kept_client.get();
}

// Unlike in GetAPIClient, `error` must not be null here. The dial's own reason is dropped for the
// fixed text.
TolvaAPIClient* ClientForCommand(const Command& command, Status* error) {
  TolvaAPIClient* client = GetAPIClient();
  if (client == nullptr) {
    *error = GeneralError("TOLVA service is not running");
    OutputCommandResult(command, *error);
  }
  return client;
}

// Pointers handed out by GetAPIClient dangle after this; the address stays, so the next call dials
// the same one.
void CloseAPIClient() {
  kept_client.reset();
}

std::unique_ptr<grpc::ClientContext> CallContext() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(DeadlineAfter(kCallDeadline));
  return context;
}

Status FromGrpc(const grpc::Status& status) {
  if (status.ok()) return Status();
  return Status(static_cast<uint32_t>(status.error_code()), status.error_message());
}

Status CallEngine(const Command& command,
                  const std::function<grpc::Status(TolvaAPIClient&)>& call) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  // ClientForCommand has already written the failure, so a second output here would report it
  // twice.
  if (client == nullptr) return status;
  status = FromGrpc(call(*client));
  if (!status.ok()) return OutputFailure(command, status);
  return Status();
}

// The reply must carry PingAnswer of the seed sent, so another server on the port that merely
// returns OK does not pass. The short deadline keeps a hung engine from holding the command for
// CallContext's 300 seconds.
bool CheckTolvaServer() {
  TolvaAPIClient* client = GetAPIClient();
  if (client == nullptr) return false;
  std::mt19937 random(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
  tvapi::PingRequest request;
  request.set_seed(static_cast<uint32_t>(random()));
  tvapi::PingReply reply;
  grpc::ClientContext context;
  context.set_deadline(DeadlineAfter(kPingDeadline));
  grpc::Status status = client->Public().Ping(&context, request, &reply);
  return status.ok() && reply.seed() == tolva::PingAnswer(request.seed());
}

// Stops at the first failure. An error from the root's hook is returned without being written
// here, while the two later ones are written. With the engine down, a bad format goes unreported.
Status CommonCheck(Command& command, const Words& args) {
  Command& root = command.Root();
  if (root.check) {
    Status status = root.check(command, args);
    if (!status.ok()) return status;
  }
  if (!CheckTolvaServer()) {
    Status error = GeneralError("TOLVA service is not running");
    OutputCommandResult(command, error);
    return error;
  }
  std::string format = command.TextFlag("format");
  if (format != "json" && format != "default") {
    Status error = GeneralError(fmt::format("output format '{}' not supported", format));
    OutputCommandResult(command, error);
    return error;
  }
  return Status();
}

// An empty result stands for a failed call as well as for no drives. The temporary context lives
// until the blocking call has returned.
std::vector<std::string> GetExistPDIDs() {
  TolvaAPIClient* client = GetAPIClient();
  if (client == nullptr) return {};
  tvapi::PhysicalDriveListIDReply reply;
  if (!client->Public().PhysicalDriveListID(CallContext().get(), {}, &reply).ok()) return {};
  return IdTexts(reply.pd_ids());
}

std::vector<std::string> GetExistDGIDs() {
  TolvaAPIClient* client = GetAPIClient();
  if (client == nullptr) return {};
  tvapi::DriveGroupListIDReply reply;
  if (!client->Public().DriveGroupListID(CallContext().get(), {}, &reply).ok()) return {};
  return IdTexts(reply.dg_ids());
}

std::vector<std::string> GetExistVDIDs(uint32_t dg_id) {
  TolvaAPIClient* client = GetAPIClient();
  if (client == nullptr) return {};
  tvapi::VirtualDriveListIDRequest request;
  request.set_dg_id(dg_id);
  tvapi::VirtualDriveListIDReply reply;
  if (!client->Public().VirtualDriveListID(CallContext().get(), request, &reply).ok()) return {};
  return IdTexts(reply.vd_ids());
}

std::vector<std::string> GetAvailableNVMes() {
  TolvaAPIClient* client = GetAPIClient();
  if (client == nullptr) return {};
  tvapi::NVMeDriveListPathReply reply;
  if (!client->Public().NVMeDriveListPath(CallContext().get(), {}, &reply).ok()) return {};
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

// Ids {1, 2, 3, 2} with 2 failed give {1, 3}; failed ids that are not in the list have no effect.
std::vector<uint32_t> FilterFailedIds(
    const std::vector<uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus>& failed) {
  std::vector<uint32_t> kept;
  for (uint32_t id : ids) {
    bool is_failed =
        std::any_of(failed.begin(), failed.end(),
                    [id](const tvapi::FailedIDStatus& item) { return item.id() == id; });
    if (!is_failed) kept.push_back(id);
  }
  return kept;
}

}  // namespace tolvactl
