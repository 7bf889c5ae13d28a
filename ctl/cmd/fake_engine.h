// A stand-in engine for the tool's tests: a real gRPC server on 127.0.0.1 with the public and
// private services, scripted answers and the requests it received.
#ifndef TOLVA_CTL_CMD_FAKE_ENGINE_H_
#define TOLVA_CTL_CMD_FAKE_ENGINE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/ping.h"
#include "tolvaapi_private_service.grpc.pb.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolvactl {

class FakeEngine final : public tvapi::TolvaAPIPublic::Service,
                         public tvapi::TolvaAPIPrivate::Service {
 public:
  FakeEngine();
  ~FakeEngine() override;

  int port() const { return port_; }

  // When set, Ping echoes the seed unchanged, as a program that is not the engine would.
  void set_echo_ping(bool echo) { echo_ping_ = echo; }

  // The reply (text format of the reply message) or the failure of one method by name.
  void Answer(const std::string& method, const std::string& reply_text);
  void Fail(const std::string& method, grpc::StatusCode code, const std::string& message);

  // The requests of one method, in text format, oldest first.
  std::vector<std::string> Requests(const std::string& method) const;
  // The methods called, in order (Ping included).
  std::vector<std::string> Calls() const;

  grpc::Status Ping(grpc::ServerContext*, const tvapi::PingRequest*, tvapi::PingReply*) override;
  grpc::Status Version(grpc::ServerContext*, const tvapi::VersionRequest*,
                       tvapi::VersionReply*) override;
  grpc::Status NVMeDriveList(grpc::ServerContext*, const tvapi::NVMeDriveListRequest*,
                             tvapi::NVMeDriveListReply*) override;
  grpc::Status PhysicalDriveCreate(grpc::ServerContext*, const tvapi::PhysicalDriveCreateRequest*,
                                   tvapi::PhysicalDriveCreateReply*) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext*, const tvapi::PhysicalDriveListRequest*,
                                 tvapi::PhysicalDriveListReply*) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext*,
                                     const tvapi::PhysicalDriveDescribeRequest*,
                                     tvapi::PhysicalDriveDescribeReply*) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext*, const tvapi::PhysicalDriveDeleteRequest*,
                                   tvapi::PhysicalDriveDeleteReply*) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const tvapi::DriveGroupCreateRequest*,
                                tvapi::DriveGroupCreateReply*) override;
  grpc::Status DriveGroupList(grpc::ServerContext*, const tvapi::DriveGroupListRequest*,
                              tvapi::DriveGroupListReply*) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext*, const tvapi::DriveGroupDescribeRequest*,
                                  tvapi::DriveGroupDescribeReply*) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext*, const tvapi::DriveGroupDeleteRequest*,
                                tvapi::DriveGroupDeleteReply*) override;
  grpc::Status VirtualDriveList(grpc::ServerContext*, const tvapi::VirtualDriveListRequest*,
                                tvapi::VirtualDriveListReply*) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext*, const tvapi::VirtualDriveDescribeRequest*,
                                    tvapi::VirtualDriveDescribeReply*) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext*, const tvapi::VirtualDriveDeleteRequest*,
                                  tvapi::VirtualDriveDeleteReply*) override;
  grpc::Status ConfigDescribe(grpc::ServerContext*, const tvapi::ConfigDescribeRequest*,
                              tvapi::ConfigDescribeReply*) override;
  grpc::Status ConfigDelete(grpc::ServerContext*, const tvapi::ConfigDeleteRequest*,
                            tvapi::ConfigDeleteReply*) override;
  grpc::Status EventList(grpc::ServerContext*, const tvapi::EventListRequest*,
                         tvapi::EventListReply*) override;
  grpc::Status EventDelete(grpc::ServerContext*, const tvapi::EventDeleteRequest*,
                           tvapi::Void*) override;
  grpc::Status CCDescribe(grpc::ServerContext*, const tvapi::Void*,
                          tvapi::CCDescribeReply*) override;
  grpc::Status Test(grpc::ServerContext*, const tvapi::TestRequest*, tvapi::TestReply*) override;
  grpc::Status ExtendedVersion(grpc::ServerContext*, const tvapi::ExtendedVersionRequest*,
                               tvapi::ExtendedVersionReply*) override;
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext*,
                                          const tvapi::ExtendedVirtualDriveCreateRequest*,
                                          tvapi::ExtendedVirtualDriveCreateReply*) override;

 private:
  struct Script {
    std::string reply_text;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
  };

  // Records the request and fills the reply from the script.
  grpc::Status Serve(const std::string& method, const google::protobuf::Message& request,
                     google::protobuf::Message* reply);

  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::vector<std::string> calls_;
  bool echo_ping_ = false;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_FAKE_ENGINE_H_
