// Configuration operations through the control API on a real loopback
// server, over an active service on a simulated machine with one SSD taken
// by the engine, so every save also writes the drive's copy.

#include "engine/api/config_operations.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "engine/api/private_service.h"
#include "engine/api/public_service.h"
#include "engine/api/service_views.h"
#include "engine/api/snapshot_operations.h"
#include "engine/host/config_store.h"
#include "engine/host/sed_key_codec.h"
#include "engine/host/service_gate.h"
#include "engine/host/test_image_drive.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/file_io.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/paths.h"
#include "proto/control_server.h"
#include "tolvaapi_async.pb.h"

namespace tolva {
namespace {

constexpr uint64_t kConfigDriveBytes = 128ull << 20;
constexpr char kKey[] = "Correct-Horse-Battery-42";

bool FileHolds(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

class ConfigApiTest : public testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    service_ = machine_.NewService(&clock_);
    CapturedLog log;
    ASSERT_EQ(service_->Init(), 0) << log.Text();
    facade_ = std::make_unique<TolvaPublicService>(service_);
    private_facade_ = std::make_unique<TolvaPrivateAPIService>(service_);
    server_ = tvapi::StartControlServer(0, facade_.get(), private_facade_.get(), &async_base_);
    ASSERT_TRUE(server_.server);
    stub_ = tvapi::TolvaAPIPublic::NewStub(
        grpc::CreateChannel(server_.address, grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_.server) server_.server->Shutdown();
    if (service_) service_->Stop();
  }
  // Stops the run and starts a new one, with `change` made to the stored
  // configuration in between (it saves what it changed).
  void Restart(const std::function<void(TolvaConfig&)>& change = {}) {
    TearDown();
    stub_.reset();
    server_ = {};
    facade_.reset();
    private_facade_.reset();
    service_.reset();
    if (change) {
      auto stopped = machine_.NewService(&clock_);
      change(*machine_.config());
    }
    Start();
  }

  // Configures SSD 0 as a physical drive with a current copy of the
  // configuration, as an earlier run would have left it; its identifier is
  // its NQN.
  std::string ConfigureDrive() {
    const std::string nqn = machine_.NvmeNqn(0);
    Restart([&](TolvaConfig& config) {
      EXPECT_EQ(
          config.AddPhysicalDrive(nqn, tvapi::PDT_NVME_PCI, tvapi::PDF_NO_METADATA, 0, 1000, 0, 0),
          0);
      EXPECT_EQ(config.Save(), 0);
    });
    uint64_t usable = 0;
    {
      ServiceViews views(*service_);
      std::lock_guard lock(views.gate().mutex());
      tvapi::ManagedResourcesInfo info;
      SnapshotOperations(views).ManagedResources(&info);
      for (const auto& pd : info.pds()) usable = pd.sector_num();
    }
    EXPECT_GT(usable, 0u);
    Restart([&](TolvaConfig& config) {
      (*config.message().mutable_pd_map_v3())[0].set_flags(0);
      ConfigDriveTable copies{
          {nqn, std::make_shared<ImageDrive>(machine_.NvmeImage(0), 0, usable)}};
      EXPECT_EQ(config.Save(&copies), 0);
    });
    return nqn;
  }

  grpc::Status EditKeys(const std::vector<std::tuple<std::string, uint32_t, std::string>>& keys) {
    grpc::ClientContext context;
    tvapi::ConfigEditRequest request;
    request.set_type(tvapi::CT_SED);
    auto* map = request.mutable_sed_conf()->mutable_key_map();
    for (const auto& [guid, range, key] : keys) (*(*map)[guid].mutable_range_key())[range] = key;
    tvapi::ConfigEditReply reply;
    return stub_->ConfigEdit(&context, request, &reply);
  }
  grpc::Status Edit(const tvapi::ConfigEditRequest& request) {
    grpc::ClientContext context;
    tvapi::ConfigEditReply reply;
    return stub_->ConfigEdit(&context, request, &reply);
  }
  grpc::Status Describe(int type, tvapi::ConfigDescribeReply* reply) {
    grpc::ClientContext context;
    tvapi::ConfigDescribeRequest request;
    request.set_type(static_cast<tvapi::ConfigType>(type));
    return stub_->ConfigDescribe(&context, request, reply);
  }
  grpc::Status Delete(int type, uint32_t flags, const std::string& guid, uint32_t range = 0) {
    grpc::ClientContext context;
    tvapi::ConfigDeleteRequest request;
    request.set_type(static_cast<tvapi::ConfigType>(type));
    request.mutable_sed_req()->set_flags(flags);
    request.mutable_sed_req()->set_guid(guid);
    request.mutable_sed_req()->set_range(range);
    tvapi::ConfigDeleteReply reply;
    return stub_->ConfigDelete(&context, request, &reply);
  }
  std::vector<std::string> DescribedGuids() {
    tvapi::ConfigDescribeReply reply;
    EXPECT_TRUE(Describe(tvapi::CT_SED, &reply).ok());
    std::vector<std::string> guids(reply.sed_reply().guids().begin(),
                                   reply.sed_reply().guids().end());
    std::sort(guids.begin(), guids.end());
    return guids;
  }
  uint64_t Epoch() { return machine_.config()->message().config_epoch(); }

  ManualClock clock_;
  TestServiceMachine machine_{1, kConfigDriveBytes};
  std::shared_ptr<TolvaService> service_;
  std::unique_ptr<TolvaPublicService> facade_;
  std::unique_ptr<TolvaPrivateAPIService> private_facade_;
  tvapi::AsyncApiCallbackService async_base_;
  tvapi::ControlServer server_;
  std::unique_ptr<tvapi::TolvaAPIPublic::Stub> stub_;
};

TEST_F(ConfigApiTest, SedKeyIsStoredProtectedAndNeverAnswered) {
  const std::string nqn = ConfigureDrive();
  CapturedLog log;
  grpc::Status status = EditKeys({{nqn, 0, kKey}});
  ASSERT_TRUE(status.ok()) << status.error_message();

  tvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(Describe(tvapi::CT_SED, &reply).ok());
  EXPECT_EQ(DescribedGuids(), std::vector<std::string>{nqn});
  std::string answered;
  ASSERT_TRUE(reply.SerializeToString(&answered));
  EXPECT_EQ(answered.find(kKey), std::string::npos);
  EXPECT_EQ(log.Text().find(kKey), std::string::npos);

  // The engine still has the key for the drive's unlock; the file and the
  // drive's copy (which names the drive) hold it only protected.
  EXPECT_EQ(machine_.config()->GetSedKey(nqn, 0), kKey);
  const std::filesystem::path file =
      sim::Machine::Current().drive_c() / "Program Files" / "Quorvex" / "conf" / "tolva.conf";
  ASSERT_TRUE(FileHolds(file, nqn));
  ASSERT_TRUE(FileHolds(machine_.NvmeImage(0), nqn));
  // Neither in the clear nor in the older form mixed with the identifier,
  // which anyone with the code undoes.
  const std::string mixed = EncodeSedKey(kKey, nqn);
  for (const std::string& form :
       {std::string(kKey), CombineSedKey(kKey, nqn), mixed.substr(kHexForm.size())}) {
    EXPECT_FALSE(FileHolds(file, form));
    EXPECT_FALSE(FileHolds(machine_.NvmeImage(0), form));
  }
}

TEST_F(ConfigApiTest, AnEditWhoseKeysCannotBeSealedKeepsNothing) {
  ASSERT_TRUE(EditKeys({{"nqn.a", 0, "ka"}}).ok());
  const uint64_t epoch = Epoch();
  CapturedLog log;
  // The second key of the edit fails to seal.
  sim::Machine::Current().AddFault({"CryptProtectData", "", std::nullopt, 5, false, 1, 1});
  grpc::Status status = EditKeys({{"nqn.b", 0, "kb"}, {"nqn.c", 0, "kc"}});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to protect the SED keys: error 5");
  EXPECT_EQ(DescribedGuids(), std::vector<std::string>{"nqn.a"});
  EXPECT_EQ(Epoch(), epoch);
  EXPECT_EQ(machine_.config()->GetSedKey("nqn.a", 0), "ka");
}

TEST_F(ConfigApiTest, SedKeysAreEditedAndDeletedByIdentifier) {
  ASSERT_TRUE(EditKeys({{"nqn.a", 0, "ka"}, {"nqn.b", 1, "kb1"}}).ok());
  ASSERT_TRUE(EditKeys({{"nqn.c", 0, "kc"}}).ok());  // earlier keys stay
  EXPECT_EQ(DescribedGuids(), (std::vector<std::string>{"nqn.a", "nqn.b", "nqn.c"}));

  uint64_t epoch = Epoch();
  // Only a range-0 key is deleted by identifier, whatever range is asked.
  grpc::Status status = Delete(tvapi::CT_SED, 0, "nqn.b", 1);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "nqn.b not found in SED key map");
  EXPECT_EQ(Epoch(), epoch);  // a refusal saves nothing
  ASSERT_TRUE(Delete(tvapi::CT_SED, 0, "nqn.a", 7).ok());
  EXPECT_EQ(DescribedGuids(), (std::vector<std::string>{"nqn.b", "nqn.c"}));
  EXPECT_GT(Epoch(), epoch);

  // Flag 1 empties the store even when the identifier names nothing.
  ASSERT_TRUE(Delete(tvapi::CT_SED, 1, "nqn.none").ok());
  tvapi::ConfigDescribeReply empty;
  ASSERT_TRUE(Describe(tvapi::CT_SED, &empty).ok());
  EXPECT_FALSE(empty.has_sed_reply());

  // A key under no identifier is refused whole.
  status = EditKeys({{"nqn.d", 0, "kd"}, {"", 0, "lost"}});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(DescribedGuids().empty());
}

TEST_F(ConfigApiTest, LedConfigurationIsAppliedStoredAndCleared) {
  tvapi::ConfigDescribeReply reply;
  // Init read the LED files the installation left for this machine.
  ASSERT_TRUE(Describe(tvapi::CT_LED, &reply).ok());
  EXPECT_EQ(reply.led_conf().product(), "Simulated Server");
  EXPECT_TRUE(reply.led_conf().auto_import());
  EXPECT_EQ(reply.led_conf().led_bdf_size(), 1);

  tvapi::ConfigEditRequest edit;
  edit.set_type(tvapi::CT_LED);
  edit.mutable_led_conf()->set_vendor("Acme Corp.");
  edit.mutable_led_conf()->set_product("X1000 Server");
  edit.mutable_led_conf()->set_enabled_cmd("ipmitool raw 0x30 0x55 1");
  CapturedLog log;
  ASSERT_TRUE(Edit(edit).ok());
  // An edit never sends raw requests to the management controller.
  EXPECT_FALSE(sim::Machine::Current().State()->contains("bmc"));
  ASSERT_TRUE(Describe(tvapi::CT_LED, &reply).ok());
  EXPECT_EQ(reply.led_conf().product(), "X1000 Server");
  EXPECT_EQ(machine_.config()->message().led_conf().vendor(), "Acme Corp.");
  EXPECT_EQ(log.Text().find("0x55"), std::string::npos);  // the edit is not logged

  // An edited configuration outlives a restart, still without its command.
  Restart();
  ASSERT_TRUE(Describe(tvapi::CT_LED, &reply).ok());
  EXPECT_EQ(reply.led_conf().product(), "X1000 Server");
  EXPECT_FALSE(sim::Machine::Current().State()->contains("bmc"));

  ASSERT_TRUE(Delete(tvapi::CT_LED, 0, "").ok());
  EXPECT_FALSE(machine_.config()->message().has_led_conf());
  EXPECT_EQ(Describe(tvapi::CT_LED, &reply).error_message(), "LED config does not exist");

  // The SED member in an LED edit stands for an empty LED configuration.
  tvapi::ConfigEditRequest other;
  other.set_type(tvapi::CT_LED);
  (*(*other.mutable_sed_conf()->mutable_key_map())["nqn.x"].mutable_range_key())[0] = "k";
  ASSERT_TRUE(Edit(other).ok());
  tvapi::ConfigDescribeReply led;
  ASSERT_TRUE(Describe(tvapi::CT_LED, &led).ok());
  EXPECT_TRUE(led.has_led_conf());
  EXPECT_EQ(led.led_conf().ByteSizeLong(), 0u);
  EXPECT_TRUE(DescribedGuids().empty());
}

TEST_F(ConfigApiTest, UnknownTypesAreRefused) {
  for (int type : {static_cast<int>(tvapi::CT_TOLVA), 9}) {
    tvapi::ConfigEditRequest edit;
    edit.set_type(static_cast<tvapi::ConfigType>(type));
    const std::string text = "Unknown config type: " + std::to_string(type);
    grpc::Status status = Edit(edit);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), text);
    tvapi::ConfigDescribeReply reply;
    EXPECT_EQ(Describe(type, &reply).error_message(), text);
    EXPECT_EQ(Delete(type, 1, "").error_message(), text);
  }
}

}  // namespace
}  // namespace tolva
