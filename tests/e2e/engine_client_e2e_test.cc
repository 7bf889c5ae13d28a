// The manager's engine clients against a real engine process on a simulated machine with four
// SSDs: the control calls that build a RAID5 group with one virtual drive, the change stream
// and the snapshot that report them, the engine's refusals as manager errors, and an engine
// stop and restart under an open stream.

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/quorvex/engine_connection.h"
#include "mgr/internal/quorvex/tolva_async_api_win_client.h"
#include "mgr/internal/quorvex/tolva_error.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/engine_scenario.h"
#include "tests/e2e/loopback_port.h"

namespace tolva {
namespace {

namespace quorvex = tolvamgr::quorvex;
namespace common = tolvamgr::common;
using tolvamgr::services::Context;

class EngineClientE2eTest : public EngineScenario {
 protected:
  void SetUp() override {
    UseMachine(sim::MachineSpec{.nvme_count = 4, .nvme_size_bytes = uint64_t{128} << 20});
    ForwardDoorbells();
    port_ = loopback::FreePort();
  }

  // The engine on this test's one port, waited for until it listens (its `run`-th start).
  void RunEngine(size_t run) {
    engine_ = std::make_unique<Engine>(Out(), port_);
    const std::string listening = "Server listening on 127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(Eventually([&] { return Occurrences(Log(), listening) >= run; })) << Log();
  }

  void ConnectClients() {
    // By name, as the manager does: the engine listens on 127.0.0.1 only.
    auto [conn, err] = quorvex::DialEngine("localhost:" + std::to_string(port_), "");
    ASSERT_FALSE(err) << err.Message();
    conn_ = conn;
    client_ = quorvex::NewTolvaAPIClient(conn);
    async_ = quorvex::NewTolvaAsyncAPIClient(conn);
  }

  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Reads lists until every kind of `want` has been named; false when the stream ends or
  // nothing more comes for a while.
  static bool Announced(quorvex::ResourceTypeQueue& queue, std::set<common::ResourceType> want) {
    while (!want.empty()) {
      auto list = queue.Get({}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      if (!list) return false;
      for (common::ResourceType type : *list) want.erase(type);
    }
    return true;
  }

  // Reads until the stream ends; false when it is still open after a while without a list.
  // Lists the engine sent before the end are read past: changes can come after the ones a
  // step waited for (the disk of a new virtual drive arriving, a sweep of the worker).
  static bool Ends(quorvex::ResourceTypeQueue& queue) {
    while (queue.Get({}, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
    }
    return queue.Closed();
  }

  quorvex::ManagedResources Snapshot() {
    auto [snapshot, err] = async_->GetManagedResources(ctx_);
    EXPECT_FALSE(err) << err.Message();
    return snapshot;
  }

  int port_ = 0;
  Context ctx_ = Context::Background();
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<quorvex::TolvaAPIClient> client_;
  std::shared_ptr<quorvex::TolvaAsyncAPIClient> async_;
};

TEST_F(EngineClientE2eTest, ARaid5GroupIsBuiltStreamedSnapshottedAndSurvivesARestart) {
  RunEngine(1);
  ConnectClients();
  auto [stream_ctx, stop_stream] = Context::WithCancel(ctx_);
  auto [receiver, open_err] = async_->ListenResourceChange(stream_ctx);
  ASSERT_FALSE(open_err) << open_err.Message();
  auto queue = receiver(stream_ctx);

  auto [devices, list_err] = client_->GetNVMeDrives(ctx_);
  ASSERT_FALSE(list_err) << list_err.Message();
  ASSERT_EQ(devices.size(), 4u);
  std::vector<uint64_t> pd_uuids;
  for (const auto& device : devices) {
    auto [uuid, err] = client_->CreatePhysicalDrive(ctx_, device.Nqn, true, 0);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_NE(uuid, 0u);
    pd_uuids.push_back(uuid);
  }
  auto [dg_uuid, dg_err] = client_->CreateDriveGroup(ctx_, {0, 1, 2, 3}, common::DGM_RAID5,
                                                     common::DGIT_DEFAULT, 0, 0, false);
  ASSERT_FALSE(dg_err) << dg_err.Message();
  auto [vd_uuid, vd_err] = client_->CreateVirtualDrive(ctx_, 0, 0, "");
  ASSERT_FALSE(vd_err) << vd_err.Message();
  ASSERT_TRUE(Announced(*queue, {common::TOLVA_PD, common::TOLVA_DG, common::TOLVA_VD}));

  // The snapshot holds what was built, in the engine's units.
  quorvex::ManagedResources r;
  ASSERT_TRUE(Eventually([&] {
    r = Snapshot();
    return r.Vds.size() == 1 && r.Vds[0].DevPath.rfind("\\\\.\\PHYSICALDRIVE", 0) == 0;
  })) << Log();
  ASSERT_EQ(r.Pds.size(), 4u);
  for (const auto& pd : r.Pds) {
    EXPECT_EQ(pd.DGUUID, dg_uuid);
    EXPECT_GT(pd.SectorNum, 0u);
  }
  ASSERT_EQ(r.Dgs.size(), 1u);
  EXPECT_EQ(r.Dgs[0].UUID, dg_uuid);
  EXPECT_EQ(r.Dgs[0].Mode, tvapi::DGM_RAID5);
  EXPECT_EQ(std::set<uint64_t>(r.Dgs[0].PDUUIDs.begin(), r.Dgs[0].PDUUIDs.end()),
            std::set<uint64_t>(pd_uuids.begin(), pd_uuids.end()));
  EXPECT_GT(r.Dgs[0].BlockNum, 0u);
  EXPECT_EQ(r.Vds[0].UUID, vd_uuid);
  EXPECT_EQ(r.Vds[0].DGUUID, dg_uuid);
  EXPECT_GT(r.Vds[0].BlockNum, 0u);
  EXPECT_LE(r.Vds[0].BlockNum, r.Dgs[0].BlockNum);
  EXPECT_TRUE(r.Cxs.empty());
  EXPECT_TRUE(r.Ets.empty());
  EXPECT_TRUE(r.Rts.empty());
  ASSERT_EQ(r.CcInfo.CurTasks.size(), 1u);
  EXPECT_EQ(r.CcInfo.CurTasks.count(0), 1u);

  // An edit from this client reaches the stream and the next snapshot.
  const std::string speed_before = r.Dgs[0].Attrs["rebuild_speed"];
  ASSERT_FALSE(client_->EditDriveGroup(ctx_, 0, "rebuild_speed", "low"));
  ASSERT_TRUE(Announced(*queue, {common::TOLVA_DG}));
  const std::string speed_after = Snapshot().Dgs.at(0).Attrs["rebuild_speed"];
  EXPECT_NE(speed_after, speed_before);
  EXPECT_FALSE(speed_after.empty());

  // The engine's refusals, as the manager sees them.
  common::Error again = client_->EditDriveGroup(ctx_, 0, "rebuild_speed", "low");
  const auto* tolva = again.As<quorvex::TolvaError>();
  ASSERT_NE(tolva, nullptr) << again.Message();
  EXPECT_EQ(tolva->ErrStatus, quorvex::kTolvaErrUnrecognized);
  EXPECT_EQ(tolva->ErrMessage,
            "FIXME: unrecognized error from tolvaserver: DriveGroupEdit: "
            "rebuild_speed is already low");
  common::Error refused = client_->CreateVirtualDrive(ctx_, 7, 0, "").err;
  const auto* mgr = refused.As<common::MgrError>();
  ASSERT_NE(mgr, nullptr) << refused.Message();
  EXPECT_EQ(mgr->ErrStatus, common::ErrInternal);
  EXPECT_FALSE(mgr->ErrMessage.empty());
  // The simulated machine's engine holds an LED configuration.
  auto led = client_->HasLedConf(ctx_);
  EXPECT_FALSE(led.err) << led.err.Message();
  EXPECT_TRUE(led.value);

  auto [version, version_err] = client_->GetVersion(ctx_);
  ASSERT_FALSE(version_err);
  EXPECT_FALSE(version.empty());
  auto [uuid_before, uuid_err] = client_->GetUUID(ctx_);
  ASSERT_FALSE(uuid_err);

  // The engine stops: the stream's queue ends, every call fails as a manager error.
  StopEngine();
  EXPECT_TRUE(Ends(*queue));
  common::Error ping = client_->Ping(ctx_);
  ASSERT_NE(ping.As<common::MgrError>(), nullptr);
  EXPECT_EQ(ping.As<common::MgrError>()->ErrStatus, common::ErrInternal);
  auto gpu = client_->GetGPUType(ctx_);
  EXPECT_EQ(gpu.value, quorvex::kUnknownGPUType);
  ASSERT_NE(common::ErrorAs<common::MgrError>(gpu.err), nullptr);
  EXPECT_EQ(common::ErrorAs<common::MgrError>(gpu.err)->ErrStatus, common::ErrInternal);
  EXPECT_TRUE(async_->ListenResourceChange(stream_ctx).err);
  EXPECT_TRUE(async_->GetManagedResources(ctx_).err);

  // Back on the same port: the same clients reach it and it kept the configuration.
  RunEngine(2);
  auto [reopened, reopen_err] = async_->ListenResourceChange(stream_ctx);
  ASSERT_FALSE(reopen_err) << reopen_err.Message();
  auto queue_after = reopened(stream_ctx);
  EXPECT_EQ(client_->GetUUID(ctx_).value.Low, uuid_before.Low);
  quorvex::ManagedResources after = Snapshot();
  ASSERT_EQ(after.Dgs.size(), 1u);
  EXPECT_EQ(after.Dgs[0].UUID, dg_uuid);
  ASSERT_FALSE(client_->EditDriveGroup(ctx_, 0, "rebuild_speed", "normal"));
  EXPECT_TRUE(Announced(*queue_after, {common::TOLVA_DG}));
  stop_stream();
  EXPECT_TRUE(Ends(*queue_after));
}

}  // namespace
}  // namespace tolva
