// A stand-in engine for the tool's tests: a real gRPC server on 127.0.0.1 with the public and
// private services, scripted answers and the requests it received.
#ifndef TOLVA_CTL_CMD_FAKE_ENGINE_H_
#define TOLVA_CTL_CMD_FAKE_ENGINE_H_

#include <chrono>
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

// Plays the engine's side of gRPC for tests of the built tool. A test sets outcomes by method
// name, runs the tool against port(), then reads back what arrived through Requests and Calls. The
// overrides are typed entry points, while Serve is the shared path that works on plain protobuf
// messages, with the method name as its key. gRPC runs handlers on its own threads while the test
// thread scripts and reads, hence the mutex. Both bases derive from grpc::Service, so a pointer to
// this object converts to that type only through one base or the other.
class FakeEngine final : public tvapi::TolvaAPIPublic::Service,
                         public tvapi::TolvaAPIPrivate::Service {
 public:
  // The server must be listening when construction ends: there is no start call, and tests pass
  // port() to the tool straight away.
  FakeEngine();
  // Ends the server with the object, which lets a test play an absent engine: it copies port()
  // first, resets the fixture's pointer, then runs the tool against the old port and expects no
  // candidates from the engine.
  ~FakeEngine() override;

  int port() const { return port_; }

  // When set, Ping echoes the seed unchanged, as a program that is not the engine would.
  void set_echo_ping(bool echo) { echo_ping_ = echo; }

  // The reply (text format of the reply message) or the failure of one method by name.
  void Answer(const std::string& method, const std::string& reply_text);
  // The name has to match the one the handler uses for its method. It is a plain string, so the
  // compiler cannot catch a misspelt one.
  void Fail(const std::string& method, grpc::StatusCode code, const std::string& message);
  // Fails the calls of `method` whose request, in text format, contains `request_part`; the
  // others are answered by the method's script.
  void FailWhen(const std::string& method, const std::string& request_part, grpc::StatusCode code,
                const std::string& message);

  // Each call of `method` is answered only after `delay`, as a slow engine call would be.
  void Delay(const std::string& method, std::chrono::milliseconds delay);

  // The requests of one method, in text format, oldest first.
  std::vector<std::string> Requests(const std::string& method) const;
  // The methods called, in order (Ping included).
  std::vector<std::string> Calls() const;

  // The override keyword ties the signature to the generated services: if the API definition
  // renames the method or changes its messages, this fails to compile. A service method with no
  // override gets gRPC's generated default, which answers UNIMPLEMENTED (12).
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
  // The script "pd_ids: 0 pd_ids: 1 pd_ids: 2" fills a repeated field in text format, one entry
  // for each mention, so the reply lists three ids.
  grpc::Status PhysicalDriveListID(grpc::ServerContext*, const tvapi::PhysicalDriveListIDRequest*,
                                   tvapi::PhysicalDriveListIDReply*) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext*, const tvapi::PhysicalDriveReplaceRequest*,
                                    tvapi::PhysicalDriveReplaceReply*) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext*, const tvapi::PhysicalDriveEditRequest*,
                                 tvapi::PhysicalDriveEditReply*) override;
  grpc::Status DriveGroupListID(grpc::ServerContext*, const tvapi::DriveGroupListIDRequest*,
                                tvapi::DriveGroupListIDReply*) override;
  // The request names a group, so a test can check which one the tool asked about: completing the
  // word after "delete vd 1 0" must leave a recorded request that contains "dg_id: 1".
  grpc::Status VirtualDriveListID(grpc::ServerContext*, const tvapi::VirtualDriveListIDRequest*,
                                  tvapi::VirtualDriveListIDReply*) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext*, const tvapi::NVMeDriveListPathRequest*,
                                 tvapi::NVMeDriveListPathReply*) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext*, const tvapi::DriveGroupEditRequest*,
                              tvapi::DriveGroupEditReply*) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const tvapi::VirtualDriveCreateRequest*,
                                  tvapi::VirtualDriveCreateReply*) override;
  grpc::Status ConfigEdit(grpc::ServerContext*, const tvapi::ConfigEditRequest*,
                          tvapi::ConfigEditReply*) override;
  grpc::Status CCSetScheduleMode(grpc::ServerContext*, const tvapi::CCSetScheduleModeRequest*,
                                 tvapi::Void*) override;
  grpc::Status CCSetPolicy(grpc::ServerContext*, const tvapi::CCSetPolicyRequest*,
                           tvapi::Void*) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext*, const tvapi::CCSetExcludedDGsRequest*,
                                tvapi::Void*) override;
  grpc::Status CCStartManualTask(grpc::ServerContext*, const tvapi::CCStartManualTaskRequest*,
                                 tvapi::Void*) override;
  grpc::Status CCStopCurrentTask(grpc::ServerContext*, const tvapi::Void*, tvapi::Void*) override;
  grpc::Status Test(grpc::ServerContext*, const tvapi::TestRequest*, tvapi::TestReply*) override;
  grpc::Status ExtendedVersion(grpc::ServerContext*, const tvapi::ExtendedVersionRequest*,
                               tvapi::ExtendedVersionReply*) override;
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext*,
                                          const tvapi::ExtendedVirtualDriveCreateRequest*,
                                          tvapi::ExtendedVirtualDriveCreateReply*) override;

 private:
  struct Script {
    std::string reply_text;
    // The default makes a Script that sets only reply_text a success; a failure has to name its
    // code.
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
  };

  // Records the request and fills the reply from the script.
  grpc::Status Serve(const std::string& method, const google::protobuf::Message& request,
                     google::protobuf::Message* reply);

  // Mutable because Requests and Calls are const yet have to lock it while handlers may be adding
  // entries.
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  // Keyed by method; each pair holds the text to look for in the request and the outcome to give
  // when it is there. The vector lets one method carry several conditions, such as failures for
  // two different drive ids, beside its general answer in scripts_.
  std::map<std::string, std::vector<std::pair<std::string, Script>>> conditional_;
  // Grouped by method, so the order between two different methods is lost here; calls_ keeps that.
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> calls_;
  bool echo_ping_ = false;
  int port_ = 0;
  // Declared last, so it is destroyed first: members go in reverse order, and the handlers of a
  // live server may still need the maps and the mutex above.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_FAKE_ENGINE_H_
