// The worker's passes on a started service over the simulated machine, run
// one at a time by the test on an injected clock: what the GPU reports in
// the IPC page, the event-table trim, the diagnostic report after a GPU
// assertion and the wait for a busy service mutex.

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpu/diagnostics.h"
#include "engine/gpu/ipc_page.h"
#include "engine/host/config_store.h"
#include "engine/host/event_db.h"
#include "engine/host/report_scrambler.h"
#include "engine/host/service_test_peer.h"
#include "engine/host/test_service.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/paths.h"
#include "engine/raid/physical_drive.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

class NoReports : public DriveReporter {
 public:
  void record_event(uint64_t, const std::map<std::string, std::string>&) override {}
  void mark_pd_changed() override {}
};

size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// A started service whose worker thread has been ended: the test runs the
// passes.
class WorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    service_ = machine_.NewService(&clock_);
    ASSERT_EQ(service_->Init(), 0);
    peer_ = std::make_unique<ServiceTestPeer>(*service_);
    ASSERT_TRUE(peer_->WorkerRunning());
    peer_->EndWorker();
  }
  void TearDown() override {
    if (service_) service_->Stop();
    if (peer_) peer_->DropDrives();
    peer_.reset();
    service_.reset();
  }

  uint64_t Epoch() const { return machine_.config()->message().config_epoch(); }

  // A fake drive in the configuration and the service, member of `dg_id`.
  std::shared_ptr<TolvaPhysicalDrive> AddFakeDrive(const std::string& guid, int32_t dg_id) {
    int id = machine_.config()->AddPhysicalDrive(guid, tvapi::PDT_FAKE, 0, -1, 0, 0, 1);
    EXPECT_GE(id, 0);
    tvapi::PhysicalDriveConfig config = machine_.config()->message().pd_map_v3().at(id);
    auto drive = create_physical_drive(peer_->drive_context(std::make_shared<NoReports>()), config);
    EXPECT_TRUE(drive);
    drive->join_dg(dg_id, false);
    peer_->AddDrive(drive);
    return drive;
  }

  void Report(const TolvaPhysicalDrive& drive, uint32_t state) {
    ipc::Store<uint32_t>(peer_->ipc_page(), ipc::kDriveReports + 4 * drive.kernel_id(), state);
  }

  fs::path LogFolder() const { return machine_.ConfFolder().parent_path() / "logs"; }

  TestServiceMachine machine_;
  ManualClock clock_{1'700'000'000};
  std::shared_ptr<TolvaService> service_;
  std::unique_ptr<ServiceTestPeer> peer_;
};

TEST_F(WorkerTest, AGpuReportedFailureFailsAnOnlineMemberOnly) {
  auto online = AddFakeDrive("fake-online", 0);
  auto offline = AddFakeDrive("fake-offline", 0);
  ASSERT_EQ(online->state(), tvapi::PDS_ONLINE);
  offline->set_marker(tvapi::PDM_OFFLINE);
  ASSERT_EQ(offline->state(), tvapi::PDS_OFFLINE);
  Report(*online, tvapi::PDS_FAILED);
  Report(*offline, tvapi::PDS_FAILED);

  uint64_t epoch = Epoch();
  CapturedLog log;
  peer_->set_cycles(1);  // neither a health check nor a trim
  peer_->Pass();
  EXPECT_EQ(online->state(), tvapi::PDS_FAILED);
  EXPECT_EQ(offline->state(), tvapi::PDS_OFFLINE);
  // The failure's save, and the relaunch's save of the groups' records.
  EXPECT_EQ(Epoch(), epoch + 2);
  EXPECT_EQ(Count(log.Text(), "kick gpu thread Start: restart"), 1u) << log.Text();
  EXPECT_EQ(Count(log.Text(), "failed reported by GPU"), 1u);
  const auto& record = machine_.config()->message().pd_map_v3().at(online->pd_id());
  EXPECT_TRUE(record.flags() & tvapi::PDF_ERROR);

  // Reported again: the drive is no longer active, nothing more happens.
  peer_->Pass();
  EXPECT_EQ(Epoch(), epoch + 2);
  EXPECT_EQ(Count(log.Text(), "kick gpu thread Start: restart"), 1u);
}

TEST_F(WorkerTest, TheEventTableIsTrimmedToTheNewest1000AtEveryEighthPass) {
  // This machine's own database (the process-wide one may be an earlier
  // test's).
  std::shared_ptr<TolvaEventDB> db = TolvaEventDB::Open(get_event_db_path(), kCatalogueFilePath);
  ASSERT_TRUE(db);
  peer_->set_event_db(db);
  db->SetClock(&clock_);
  for (int i = 0; i < 1001; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_EQ(db->InsertEvent(10009, {{"pd_id", std::to_string(i)}}), 0);
  }
  peer_->set_cycles(5);  // not a trimming pass
  peer_->Pass();
  EXPECT_EQ(db->CountEvents(), 1001);
  EXPECT_EQ(peer_->cycles(), 6u);

  peer_->set_cycles(0);  // the counter, not the sweeps, decides
  peer_->Pass();
  EXPECT_EQ(db->CountEvents(), 1000);
  std::vector<EventRecord> events;
  ASSERT_EQ(db->ListEvents(0, UINT64_MAX, 0, &events), 0);
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().keys.at("pd_id"), "1");  // the oldest went
}

TEST_F(WorkerTest, AGpuAssertionWritesOneScrambledGzipOfTheDump) {
  fs::create_directories(LogFolder());
  uint8_t* page = peer_->ipc_page();
  ipc::Store<uint32_t>(page, ipc::kAssertWord, 1);  // as the device code does
  const int64_t now = clock_.WallMillis() / 1000;
  CapturedLog log;
  peer_->set_cycles(1);
  peer_->Pass();
  EXPECT_EQ(ipc::Load<uint8_t>(page, ipc::kStopByte), 1);
  EXPECT_NE(log.Text().find("GPU assertion occured"), std::string::npos);

  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(LogFolder()))
    if (entry.path().filename().string().rfind("diagReport-", 0) == 0)
      reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  std::ifstream in(reports[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8u);
  uint64_t stamp = 0;
  std::memcpy(&stamp, bytes.data(), 8);
  EXPECT_EQ(stamp, static_cast<uint64_t>(now));
  std::string compressed = bytes.substr(8);
  scramble_buffer(compressed.data(), compressed.size(), stamp);

  // One gzip stream of the dump as the GPU holds it.
  std::vector<uint8_t> expected(kPoolDumpSize);
  ASSERT_EQ(dump_pools(expected.data()), 0);
  std::vector<uint8_t> dump(kPoolDumpSize + 1);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = dump.data();
  z.avail_out = static_cast<uInt>(dump.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.total_out, kPoolDumpSize);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  dump.resize(kPoolDumpSize);
  EXPECT_TRUE(dump == expected);

  // The next pass writes none.
  clock_.Advance(std::chrono::seconds(5));
  peer_->Pass();
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(LogFolder()))
    count += entry.path().filename().string().rfind("diagReport-", 0) == 0;
  EXPECT_EQ(count, 1u);
  // After the assertion the service refuses to stop; its destruction ends it.
  service_->Stop();
}

TEST_F(WorkerTest, APassWaitsForABusyMutexOnlyAfterThreeSecondsWithoutASweep) {
  peer_->set_cycles(1);
  peer_->Pass();
  const int64_t swept = peer_->last_sweep();
  std::unique_lock busy(peer_->mutex());
  // Skipped while no more than 3 seconds have passed since that sweep; the
  // count moves on all the same.
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    peer_->Pass();
    EXPECT_EQ(peer_->last_sweep(), swept);
  }
  EXPECT_EQ(peer_->cycles(), 5u);
  clock_.Advance(std::chrono::seconds(1));
  auto waiting = std::async(std::launch::async, [this] { peer_->Pass(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  busy.unlock();
  waiting.get();
  EXPECT_EQ(peer_->last_sweep(), swept + 4);
}

}  // namespace
}  // namespace tolva
