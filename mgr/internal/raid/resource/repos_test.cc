// The repositories over the engine client and a fake engine on 127.0.0.1.
#include <atomic>

#include <gtest/gtest.h>

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "mgr/internal/raid/resource/device_repos.h"
#include "mgr/internal/raid/resource/errors.h"
#include "tolvaapi_public.pb.h"

namespace tolvamgr::raid::resource {
namespace {

using quorvex::TolvaAPIClient;
using quorvex::testing::FakeEngineServer;

// This platform's engine lists no SCSI devices, so the SCSI answers are scripted here; every
// other call goes to the real client.
class ScsiScriptedClient : public TolvaAPIClient {
 public:
  // Every forwarded call dereferences real_ without a check, so the client given here must not be
  // null. This object shares ownership and keeps the real client alive as long as it lives itself.
  explicit ScsiScriptedClient(std::shared_ptr<TolvaAPIClient> real) : real_(std::move(real)) {}

  std::vector<quorvex::SCSIDrive> scsi;
  common::Error scsi_error;
  std::atomic<int> scsi_calls{0};

  // The call is counted before the error is looked at, so a failing call counts too. When
  // scsi_error is set it wins over the scripted list, and the result carries an empty list beside
  // the error.
  Result<std::vector<quorvex::SCSIDrive>> GetSCSiDrives(const Context&) override {
    ++scsi_calls;
    if (scsi_error) return {{}, scsi_error};
    return {scsi, {}};
  }

  // From here on each override hands its arguments to real_ unchanged and returns what comes back.
  // A pure virtual method added to TolvaAPIClient needs a forwarder here as well, or this class
  // becomes abstract and SetUp can no longer construct it.
  Error Ping(const Context& c) override { return real_->Ping(c); }
  Result<quorvex::Status> GetStatus(const Context& c) override { return real_->GetStatus(c); }
  Result<std::string> GetVersion(const Context& c) override { return real_->GetVersion(c); }
  Result<int32_t> GetGPUType(const Context& c) override { return real_->GetGPUType(c); }
  Result<quorvex::EngineUUID> GetUUID(const Context& c) override { return real_->GetUUID(c); }
  Result<std::map<std::string, quorvex::EventJSONEntity>> GetEventTypes(const Context& c) override {
    return real_->GetEventTypes(c);
  }
  Result<std::vector<quorvex::EventInfo>> GetEvents(const Context& c, uint64_t t) override {
    return real_->GetEvents(c, t);
  }
  Result<std::vector<quorvex::NVMeDrive>> GetNVMeDrives(const Context& c) override {
    return real_->GetNVMeDrives(c);
  }
  Result<uint64_t> CreatePhysicalDrive(const Context& c, const std::string& d, bool f,
                                       uint64_t s) override {
    return real_->CreatePhysicalDrive(c, d, f, s);
  }
  Error ReplacePhysicalDrive(const Context& c, int id, const std::string& d) override {
    return real_->ReplacePhysicalDrive(c, id, d);
  }
  Error EditPhysicalDrive(const Context& c, int id, const std::string& a,
                          const std::string& v) override {
    return real_->EditPhysicalDrive(c, id, a, v);
  }
  Error DeletePhysicalDrive(const Context& c, int id) override {
    return real_->DeletePhysicalDrive(c, id);
  }
  Result<uint64_t> CreateDriveGroup(const Context& c, const std::vector<int>& ids,
                                    common::DriveGroupMode m, common::DriveGroupInitType i,
                                    uint64_t s, int cx, bool j) override {
    return real_->CreateDriveGroup(c, ids, m, i, s, cx, j);
  }
  Error EditDriveGroup(const Context& c, int id, const std::string& a,
                       const std::string& v) override {
    return real_->EditDriveGroup(c, id, a, v);
  }
  Error DeleteDriveGroup(const Context& c, int id) override {
    return real_->DeleteDriveGroup(c, id);
  }
  Result<uint64_t> CreateVirtualDrive(const Context& c, int dg, uint64_t s,
                                      const std::string& serial) override {
    return real_->CreateVirtualDrive(c, dg, s, serial);
  }
  Error EditVirtualDrive(const Context& c, int dg, int vd, int cdg, int cvd, uint32_t iu, bool f,
                         const std::string& a, const std::string& v) override {
    return real_->EditVirtualDrive(c, dg, vd, cdg, cvd, iu, f, a, v);
  }
  Error DeleteVirtualDrive(const Context& c, int dg, int vd, bool f) override {
    return real_->DeleteVirtualDrive(c, dg, vd, f);
  }
  Error SetCcSchedule(const Context& c, common::ConsistencyCheckScheduleMode m,
                      uint64_t e) override {
    return real_->SetCcSchedule(c, m, e);
  }
  Error SetCcPolicy(const Context& c, common::ConsistencyCheckPolicy p) override {
    return real_->SetCcPolicy(c, p);
  }
  Error StartCcManualTask(const Context& c, const std::vector<int>& ids,
                          common::ConsistencyCheckPolicy p) override {
    return real_->StartCcManualTask(c, ids, p);
  }
  Error StopCcCurrentTask(const Context& c) override { return real_->StopCcCurrentTask(c); }
  Error SetCcExcludedDGs(const Context& c, const std::vector<int>& ids) override {
    return real_->SetCcExcludedDGs(c, ids);
  }
  Result<bool> HasLedConf(const Context& c) override { return real_->HasLedConf(c); }
  Error DisconnectRemoteTarget(const Context& c, int id) override {
    return real_->DisconnectRemoteTarget(c, id);
  }
  void Close() override { real_->Close(); }
  Error StartCopyback(const Context& c, int s, int d, bool sp) override {
    return real_->StartCopyback(c, s, d, sp);
  }
  Error StopCopyback(const Context& c, int id) override { return real_->StopCopyback(c, id); }
  Error ExportVirtualDrive(const Context& c, int dg, int vd, const std::vector<int>& t) override {
    return real_->ExportVirtualDrive(c, dg, vd, t);
  }
  Error UnexportVirtualDrive(const Context& c, int dg, int vd, const std::vector<int>& t) override {
    return real_->UnexportVirtualDrive(c, dg, vd, t);
  }
  Error AddVirtualDriveCache(const Context& c, int dg, int vd, int cdg, int cvd,
                             uint32_t iu) override {
    return real_->AddVirtualDriveCache(c, dg, vd, cdg, cvd, iu);
  }
  Error RemoveVirtualDriveCache(const Context& c, int dg, int vd, bool f) override {
    return real_->RemoveVirtualDriveCache(c, dg, vd, f);
  }
  Error ReplaceController(const Context& c, int id) override {
    return real_->ReplaceController(c, id);
  }
  Error DeleteController(const Context& c, int id) override {
    return real_->DeleteController(c, id);
  }
  Error EnableController(const Context& c, int id) override {
    return real_->EnableController(c, id);
  }
  Error DisableController(const Context& c, int id, bool f) override {
    return real_->DisableController(c, id, f);
  }
  Result<uint64_t> CreateExportTarget(const Context& c, const std::string& i, const std::string& ip,
                                      common::ETTransType t, common::ETAddrFam a,
                                      const std::string& s) override {
    return real_->CreateExportTarget(c, i, ip, t, a, s);
  }
  Error DeleteExportTarget(const Context& c, int id, bool f) override {
    return real_->DeleteExportTarget(c, id, f);
  }
  Result<uint64_t> ConnectRemoteTarget(const Context& c, common::RTTransType t,
                                       const std::string& addr, common::RTAddrFam a,
                                       const std::string& s) override {
    return real_->ConnectRemoteTarget(c, t, addr, a, s);
  }
  Result<uint64_t> ImportMDDrive(const Context& c, const std::string& a,
                                 const std::string& b) override {
    return real_->ImportMDDrive(c, a, b);
  }

 private:
  std::shared_ptr<TolvaAPIClient> real_;
};

// Gives each TEST_F its own fake engine, a client dialled to it and a context. A test sets what
// the engine replies to a named method, builds a repository over client_ and checks what the
// repository makes of the reply.
class ReposTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine has to be started before its address is dialled. If dialling fails, the ASSERT
    // ends SetUp early and googletest skips the test body, so no test runs with a null client_.
    engine_.Start();
    auto [conn, err] = quorvex::DialEngine(engine_.address(), "");
    ASSERT_FALSE(err);
    client_ = std::make_shared<ScsiScriptedClient>(quorvex::NewTolvaAPIClient(conn));
  }

  // Builds a complete reply on each call, so the devices of one call are not added to those of an
  // earlier one. An empty list is a valid argument and gives a reply with no devices. The model is
  // derived from the NQN, and fields not set here keep their protobuf defaults.
  void ServeNVMe(std::initializer_list<std::pair<std::string, std::string>> nqn_and_path) {
    tvapi::NVMeDriveListReply reply;
    for (const auto& [nqn, path] : nqn_and_path) {
      auto* d = reply.add_nvme_drives();
      d->set_nqn(nqn);
      d->set_dev_path(path);
      d->set_model("model of " + nqn);
    }
    engine_.SetReply("NVMeDriveList", reply);
  }

  Context ctx_ = Context::Background();
  FakeEngineServer engine_;
  // Members are destroyed in reverse order of declaration, so the fixture lets go of the client
  // before the fake engine it talks to is destroyed. Keep client_ below engine_.
  std::shared_ptr<ScsiScriptedClient> client_;
};

// Two devices with one NQN are served first to see which one the map keeps. Then the second is
// taken away so that the fields of the first can be checked one by one.
TEST_F(ReposTest, NVMeDevicesBecomeEntitiesKeyedByNQN) {
  tvapi::NVMeDriveListReply reply;
  auto* d = reply.add_nvme_drives();
  d->set_nqn("nqn.1");
  d->set_slot_id(9);
  d->set_vendor("V");
  d->set_model("M");
  d->set_serial("S");
  d->set_fw_rev("F");
  d->set_capacity(4096);
  d->set_dev_path("\\\\?\\nvme1");
  d->set_binded(true);
  d->set_is_root(true);
  d->set_nsid(1);
  d->set_address("0000:01:00.0");
  d->set_numa_node(1);
  auto* again = reply.add_nvme_drives();
  again->set_nqn("nqn.1");
  again->set_model("later");
  engine_.SetReply("NVMeDriveList", reply);

  NVMeDriveRepo repo(client_);
  auto [map, err] = repo.Map(ctx_);
  ASSERT_FALSE(err);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("nqn.1").Model, "later");  // the later device with one NQN wins

  reply.mutable_nvme_drives()->RemoveLast();
  engine_.SetReply("NVMeDriveList", reply);
  auto e = repo.GetByNQN(ctx_, "nqn.1").value;
  EXPECT_EQ(e.Uuid, "nqn.1");
  EXPECT_EQ(e.Type, common::TOLVA_ND);
  EXPECT_EQ(e.Vendor, "V");
  EXPECT_EQ(e.Serial, "S");
  EXPECT_EQ(e.FwRev, "F");
  EXPECT_EQ(e.Capacity, 4096u);
  EXPECT_EQ(e.DevPath, "\\\\?\\nvme1");
  EXPECT_EQ(e.Nsid, 1);
  EXPECT_EQ(e.Address, "0000:01:00.0");
  EXPECT_EQ(e.NumaNode, 1);
  EXPECT_FALSE(e.IsRoot);  // the engine client does not take it
  EXPECT_FALSE(e.IsProgressing);
  EXPECT_EQ(e.UpdatedAt, 0u);
}

TEST_F(ReposTest, LookupsMatchPathOrNQNExactly) {
  ServeNVMe({{"nqn.b", "\\\\?\\pci#b"}, {"nqn.a", "\\\\?\\pci#a"}, {"nqn.c", "\\\\?\\pci#c"}});
  NVMeDriveRepo repo(client_);
  // GetByDevice accepts either the device path or the NQN, while GetByNQN accepts the NQN alone:
  // the path that is found here is not found there.
  EXPECT_EQ(repo.GetByDevice(ctx_, "\\\\?\\pci#a").value.Uuid, "nqn.a");
  EXPECT_EQ(repo.GetByDevice(ctx_, "nqn.c").value.Uuid, "nqn.c");
  EXPECT_TRUE(IsError(repo.GetByDevice(ctx_, "\\\\?\\PCI#A").err, ErrTargetNotFound));
  EXPECT_TRUE(IsError(repo.GetByNQN(ctx_, "\\\\?\\pci#a").err, ErrTargetNotFound));

  auto sorted = repo.Sorted(ctx_, [](const auto& x, const auto& y) { return x.Uuid > y.Uuid; });
  ASSERT_EQ(sorted.value.size(), 3u);
  EXPECT_EQ(sorted.value[0].Uuid, "nqn.c");
  EXPECT_EQ(sorted.value[2].Uuid, "nqn.a");
  EXPECT_EQ(repo.List(ctx_).value.size(), 3u);
  // Four lookups, one Sorted and one List make six. The failed lookups count as well, since the
  // devices have to be fetched before a match can be ruled out.
  EXPECT_EQ(engine_.Calls("NVMeDriveList"), 6);  // one engine call each, nothing cached

  // No devices at all.
  ServeNVMe({});
  EXPECT_TRUE(repo.Map(ctx_).value.empty());
  EXPECT_TRUE(repo.List(ctx_).value.empty());
  EXPECT_TRUE(IsError(repo.GetByNQN(ctx_, "nqn.a").err, ErrTargetNotFound));
}

TEST_F(ReposTest, EngineFailuresAreWrappedAndKeepTheEngineError) {
  engine_.SetError("NVMeDriveList", grpc::StatusCode::UNAVAILABLE, "engine busy");
  NVMeDriveRepo nd(client_);
  // The lookup for "x" has to fail with the engine's error and not with ErrTargetNotFound, because
  // without a device list nothing can be said about the NQN.
  for (const Error& err : {nd.Map(ctx_).err, nd.List(ctx_).err, nd.GetByNQN(ctx_, "x").err}) {
    EXPECT_EQ(err.Message(), "cannot GetNVMeDrives from client: engine busy");
    // The wrapper puts text in front but must keep the cause reachable: ErrorAs has to find the
    // MgrError below it, so that callers can still read its status.
    const auto* cause = common::ErrorAs<common::MgrError>(err);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->ErrStatus, common::ErrInternal);
  }
  client_->scsi_error = common::NewError("scsi down");
  EXPECT_EQ(SCSIDriveRepo(client_).Map(ctx_).err.Message(),
            "cannot GetSCSiDrives from client: scsi down");
}

TEST_F(ReposTest, SCSIDevicesAndTheirNotFoundManagerError) {
  quorvex::SCSIDrive sd;
  sd.Wwid = "wwid.1";
  sd.SlotID = 4;
  sd.Model = "Disk";
  sd.Capacity = 512;
  sd.DevPath = "\\\\.\\PhysicalDrive1";
  sd.Bound = true;
  client_->scsi = {sd};
  SCSIDriveRepo repo(client_);
  auto e = repo.GetByWWID(ctx_, "wwid.1").value;
  EXPECT_EQ(e.Type, common::TOLVA_SD);
  EXPECT_EQ(e.Model, "Disk");
  EXPECT_TRUE(e.Bound);
  EXPECT_EQ(repo.GetByDevice(ctx_, "\\\\.\\PhysicalDrive1").value.Uuid, "wwid.1");
  EXPECT_TRUE(IsError(repo.GetByDevice(ctx_, "nope").err, ErrTargetNotFound));

  // A missing device is reported in two ways: GetByDevice returns the ErrTargetNotFound singleton,
  // GetByWWID a MgrError with status ErrNotFound. Code that handles a missing device has to test
  // for the one that belongs to the method it called.
  auto missing = repo.GetByWWID(ctx_, "wwid.2");
  const auto* mgr = missing.err.As<common::MgrError>();
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->ErrStatus, common::ErrNotFound);
  EXPECT_EQ(mgr->ErrMessage, "the mgr server could not find the requested resource");
}

TEST_F(ReposTest, BlockDevicesAskNVMeFirstAndSCSIOnlyOnNotFound) {
  // The data holds two collisions. The name "shared" is both an NQN and a WWID, and PhysicalDrive7
  // is the path of both nqn.only and wwid.9.
  ServeNVMe({{"shared", "\\\\?\\nvme"}, {"nqn.only", "\\\\.\\PhysicalDrive7"}});
  quorvex::SCSIDrive sd;
  sd.Wwid = "shared";
  sd.DevPath = "\\\\.\\PhysicalDrive2";
  quorvex::SCSIDrive same_path;
  same_path.Wwid = "wwid.9";
  same_path.DevPath = "\\\\.\\PhysicalDrive7";
  client_->scsi = {sd, same_path};
  BlockDeviceRepo repo{NVMeDriveRepo(client_), SCSIDriveRepo(client_)};

  auto map = repo.Map(ctx_).value;
  ASSERT_EQ(map.size(), 3u);
  EXPECT_TRUE(map.at("shared").IsSCSIDrive());  // a SCSI device replaces the NVMe one
  EXPECT_TRUE(map.at("nqn.only").IsNVMeDrive());
  EXPECT_EQ(repo.List(ctx_).value.size(), 3u);
  auto by_path = repo.DevicePathMap(ctx_).value;
  // Paths are taken from the merged devices. The NVMe drive named "shared" has already been
  // replaced there, so its path does not appear; without that step there would be three paths.
  EXPECT_EQ(by_path.size(), 2u);  // two devices on PhysicalDrive7 leave one
  EXPECT_EQ(by_path.count("\\\\.\\PhysicalDrive2"), 1u);

  // An NVMe path never asks SCSI; a SCSI path does; a path neither knows is not found.
  client_->scsi_calls = 0;
  EXPECT_TRUE(repo.GetByDevice(ctx_, "\\\\?\\nvme").value.IsNVMeDrive());
  EXPECT_EQ(client_->scsi_calls, 0);
  // The NVMe devices are searched first without a match, and that leads on to a single SCSI call.
  auto scsi = repo.GetByDevice(ctx_, "\\\\.\\PhysicalDrive2");
  ASSERT_FALSE(scsi.err);
  EXPECT_TRUE(scsi.value.IsSCSIDrive());
  EXPECT_EQ(client_->scsi_calls, 1);
  EXPECT_TRUE(IsError(repo.GetByDevice(ctx_, "nowhere").err, ErrTargetNotFound));

  // The NVMe call failing ends every call before SCSI is asked.
  client_->scsi_calls = 0;
  // PhysicalDrive2 is a path that SCSI would find, so the lookup would succeed if an NVMe failure
  // were treated like a missing device. The error has to come through instead, and the call count
  // stays at zero.
  engine_.SetError("NVMeDriveList", grpc::StatusCode::INTERNAL, "boom");
  EXPECT_EQ(repo.GetByDevice(ctx_, "\\\\.\\PhysicalDrive2").err.Message(),
            "cannot GetNVMeDrives from client: boom");
  EXPECT_TRUE(repo.Map(ctx_).err);
  EXPECT_EQ(client_->scsi_calls, 0);

  // SCSI failing drops the NVMe part too.
  ServeNVMe({{"nqn.only", "p"}});
  client_->scsi_error = common::NewError("scsi down");
  auto failed = repo.Map(ctx_);
  EXPECT_TRUE(failed.err);
  EXPECT_TRUE(failed.value.empty());
}

TEST_F(ReposTest, CommonFactsConvertOneCallEach) {
  CommonRepo repo(client_);
  // One Version reply feeds three getters, each with its own conversion: the number 110 becomes a
  // GPUType, and the two uuid halves end up in one struct.
  tvapi::VersionReply version;
  version.set_server_version("2.0.1");
  version.set_gpu_type(110);
  version.set_uuid_low(1);
  version.set_uuid_high(2);
  engine_.SetReply("Version", version);
  EXPECT_EQ(repo.GetVersion(ctx_).value, "2.0.1");
  EXPECT_EQ(repo.GetGPUType(ctx_).value, common::GPU_ADA_SM_89);
  EXPECT_EQ(repo.GetUUID(ctx_).value.High, 2u);

  tvapi::ServiceStatusReply status;
  status.set_service_ready(true);
  status.set_controller_available(true);
  engine_.SetReply("ServiceStatus", status);
  auto got = repo.GetStatus(ctx_).value;
  EXPECT_TRUE(got.ServerReady);
  EXPECT_TRUE(got.ControllerAvailable);
  EXPECT_FALSE(got.NeedReboot);

  // This test sets no reply for the LED, event and ping calls, so these checks rest on what the
  // fake engine answers by default.
  EXPECT_TRUE(repo.GetLEDConf(ctx_).value.HasValidated);
  auto events = repo.GetEvents(ctx_, 0);
  EXPECT_FALSE(events.err);
  EXPECT_TRUE(events.value.empty());
  // Error converts to true when it holds an error, so EXPECT_FALSE means that the ping succeeded.
  EXPECT_FALSE(repo.Ping(ctx_));

  tvapi::EventJsonReply catalogue;
  (*catalogue.mutable_eventjson_map())["qx.raid.dg.created"].set_code(3);
  engine_.SetReply("EventJson", catalogue);
  EXPECT_EQ(repo.GetEventTypes(ctx_).value.at("qx.raid.dg.created").Code, 3u);

  // With the engine gone.
  engine_.Stop();
  // A failed call still fills in a value: GPU_UNKNOWN here and HasValidated false below, each next
  // to an error. The error has to be looked at to tell a failed call from an engine that really
  // reports such a value.
  auto gpu = repo.GetGPUType(ctx_);
  EXPECT_EQ(gpu.value, common::GPU_UNKNOWN);
  EXPECT_TRUE(gpu.err);
  auto led = repo.GetLEDConf(ctx_);
  EXPECT_FALSE(led.value.HasValidated);
  EXPECT_TRUE(led.err);
  auto down = repo.GetStatus(ctx_);
  // With position 0, rfind can match at the start alone, so this checks the prefix; the rest of
  // the message depends on how the call failed.
  EXPECT_EQ(down.err.Message().rfind("failed to GetStatus from tolva server: ", 0), 0u);
  EXPECT_NE(common::ErrorAs<common::MgrError>(down.err), nullptr);
  EXPECT_TRUE(repo.Ping(ctx_));
}

// The printed name cannot be derived from the enumerator by one rule: GPU_2000_ADA gives "2000
// ADA" with a blank, while GPU_BW_SM_100 keeps its underscores.
TEST(GPUTypeTest, NamesByCode) {
  EXPECT_EQ(common::String(common::GPU_T1000), "T1000");
  EXPECT_EQ(common::String(common::GPU_2000_ADA), "2000 ADA");
  EXPECT_EQ(common::String(common::GPU_BW_SM_100), "BW_SM_100");
  EXPECT_EQ(common::String(common::GPU_UNKNOWN), "UNKNOWN");
  // A code without a name is printed as type and number, so an unlisted GPU can still be
  // identified from the text.
  EXPECT_EQ(common::String(static_cast<common::GPUType>(2)), "GPUType(2)");
}

}  // namespace
}  // namespace tolvamgr::raid::resource
