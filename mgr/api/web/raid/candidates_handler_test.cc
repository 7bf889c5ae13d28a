/*
 * Runs the candidate handlers against a fake engine that serves a fixed snapshot and a fixed NVMe
 * listing. The groups sit on both sides of the limits for a new virtual drive, and the devices are
 * listed in an order that is neither their uuid nor their path order, so a missing sort shows up.
 */
#include "mgr/api/web/raid/candidates_handler.h"

#include <gtest/gtest.h>

#include "mgr/api/web/raid/change_test_fixture.h"

namespace tolvamgr::api::web::raid {
namespace {

using testing::Json;
using testing::kAll;

// 33554432 bytes / 4096 = 8192 blocks.
constexpr uint64_t kMiB32Blocks = 32 * 1024 * 1024 / 4096;

tvapi::ManagedResourcesInfo CandidatesSnapshot() {
  tvapi::ManagedResourcesInfo info;
  auto group = [&](int id, uint64_t blocks, uint64_t used, tvapi::DriveGroupState state) {
    auto* dg = info.add_dgs();
    dg->set_uuid(1280 + id);
    dg->set_dg_id(id);
    dg->set_mode(tvapi::DGM_RAID5);
    dg->set_state(state);
    dg->set_block_num(blocks);
    dg->set_used_block_num(used);
    return dg;
  };
  group(0, 1 << 21, 0, tvapi::DGS_OPTIMAL);
  // More used than the whole: the engine's numbers can cross while a group shrinks.
  group(1, 1 << 21, (1 << 21) + 1, tvapi::DGS_OPTIMAL);
  group(2, 1 << 21, 0, tvapi::DGS_OFFLINE);
  // Has all its space free, but gets eight virtual drives below, so the count alone keeps it off
  // the list.
  group(3, 1 << 21, 0, tvapi::DGS_OPTIMAL);
  // Leaves 8191 free blocks, one short of 32 MiB.
  group(4, 1 << 21, (1 << 21) - kMiB32Blocks + 1, tvapi::DGS_OPTIMAL);
  // Leaves exactly 8192 free blocks, which is enough, and shows that a degraded group is still
  // offered.
  group(5, 1 << 21, (1 << 21) - kMiB32Blocks, tvapi::DGS_DEGRADED);
  for (int i = 0; i < 8; ++i) {
    auto* vd = info.add_vds();
    vd->set_uuid(200 + i);
    vd->set_vd_id(i);
    vd->set_dg_uuid(1283);
    vd->set_dg_id(3);
  }
  // Links drive and group in both directions, so the group at index 0 must have been added before.
  // The id follows from the uuid: 17 gives 1, 18 gives 2.
  auto drive = [&](uint64_t uuid, tvapi::PhysicalDriveState state) {
    auto* pd = info.add_pds();
    pd->set_uuid(uuid);
    pd->set_pd_id(static_cast<int>(uuid - 16));
    pd->set_state(state);
    pd->set_type(tvapi::PDT_NVME_PCI);
    pd->set_dg_uuid(1280);
    info.mutable_dgs(0)->add_pd_uuids(uuid);
  };
  drive(17, tvapi::PDS_ONLINE);
  drive(18, tvapi::PDS_FAILED);
  return info;
}

class CandidatesTest : public testing::ChangeFixture {
 protected:
  void SetUp() override {
    tvapi::NVMeDriveListReply devices;
    // Added as b, a, c on paths 1, 2, 0: sorting by uuid gives a, b, c and sorting by path gives
    // c, b, a.
    auto device = [&](const std::string& nqn, const std::string& path) {
      auto* d = devices.add_nvme_drives();
      d->set_nqn(nqn);
      d->set_dev_path(path);
    };
    device("nqn.b", "/dev/nvme1");
    device("nqn.a", "/dev/nvme2");
    device("nqn.c", "/dev/nvme0");
    engine_.server.SetReply("NVMeDriveList", devices);
    Start(CandidatesSnapshot());
  }
  static std::vector<std::string> Column(const Json& answer, const std::string& key) {
    std::vector<std::string> out;
    for (const Json& row : answer["data"]) out.push_back(row[key]);
    return out;
  }
};

TEST_F(CandidatesTest, AVirtualDriveIsOfferedOnlyWhereItFits) {
  Json answer = Call("GetVdCreateDgCandidate", kAll);
  EXPECT_EQ(answer["code"], 0);
  EXPECT_EQ(Column(answer, "id"), (std::vector<std::string>{"DG-0", "DG-5"}));
  EXPECT_EQ(answer["metadata"]["filter"], Json::object());
}

TEST_F(CandidatesTest, DevicesAreOfferedSortedAsTheirListSays) {
  EXPECT_EQ(Column(Call("GetPdCreateNdCandidates", kAll), "uuid"),
            (std::vector<std::string>{"nqn.a", "nqn.b", "nqn.c"}));
  // No SCSI reply was set up, and the answer must still carry an empty array as its data.
  EXPECT_EQ(Call("GetPdCreateSdCandidates", kAll)["data"], Json::array());
  EXPECT_EQ(Column(Call("ReplacePDCandidates", kAll, {{"uuid", "18"}}), "uuid"),
            (std::vector<std::string>{"nqn.c", "nqn.b", "nqn.a"}));
  // Drive 17 is online, so the precheck refuses it, while the failed drive 18 above gets its list.
  EXPECT_EQ(Call("ReplacePDCandidates", kAll, {{"uuid", "17"}}), Refusal(1309, ""));
  // Comes last because the calls above need the listing to work. The 200 is the general error code
  // in the answer's body, not a success.
  engine_.server.SetError("NVMeDriveList", grpc::StatusCode::UNAVAILABLE, "engine gone");
  EXPECT_EQ(Call("GetPdCreateNdCandidates", kAll)["code"], 200);
}

}  // namespace
}  // namespace tolvamgr::api::web::raid
