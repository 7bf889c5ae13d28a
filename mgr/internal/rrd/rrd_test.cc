// The statistics files on a test machine's C: drive, written through librrd and read back
// both through the package and by the rrdtool program.

#include "mgr/internal/rrd/rrd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "mgr/internal/rrd/test_files.h"

namespace tolvamgr::rrd {
namespace {

using namespace std::chrono;
using testing::HostPath;
using testing::LogFile;
using testing::Rrdtool;

// A multiple of 5, so kT0 lies on a step boundary and a sample at kT0 + 5k s ends exactly one
// step.
const TimePoint kT0 = TimePoint(seconds(1700000000));

// Gives each test a fresh machine with its own C: drive and log, so the files of one test are not
// seen by the next.
class RRDTest : public ::testing::Test {
 protected:
  std::string Host(const std::string& name) { return HostPath(machine_, FilePath(name)).string(); }
  // The host path as one shell word, for rrdtool.
  std::string Arg(const std::string& name) { return "'" + Host(name) + "'"; }
  // Lists whatever the folder holds, not just .rrd files, so a temporary file left behind would
  // break an exact comparison. Directory iteration has no fixed order, hence the sort.
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(HostPath(machine_, Folder())))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before log_, which is built from it; members are destroyed in reverse, so
  // the log closes while the machine still exists.
  sim::TestMachine machine_;
  LogFile log_{machine_};
};

// Reads the layout through the rrdtool program, so the check does not rest on the package's own
// reader.
TEST_F(RRDTest, InitMakesBothHostFilesWithTheLayout) {
  InitRRD(kT0);
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"CPU.rrd", "MEM.rrd"}));
  std::string cpu = Rrdtool("info " + Arg("CPU"));
  EXPECT_NE(cpu.find("step = 5\n"), std::string::npos) << cpu;
  EXPECT_NE(cpu.find("last_update = 1700000000\n"), std::string::npos);
  EXPECT_NE(cpu.find("ds[USER].index = 0"), std::string::npos);
  EXPECT_NE(cpu.find("ds[SYS].index = 1"), std::string::npos);
  EXPECT_NE(cpu.find("ds[IDLE].index = 2"), std::string::npos);
  EXPECT_NE(cpu.find("ds[IDLE].max = 1.0000000000e+02"), std::string::npos);
  EXPECT_NE(cpu.find("ds[IDLE].minimal_heartbeat = 10"), std::string::npos);
  // Steps per row and rows of the eight archives, as the library read the duration texts.
  const std::pair<int, int> geometry[] = {{1, 17280},  {24, 5040},   {120, 4320},  {360, 4320},
                                          {720, 4320}, {1440, 4320}, {2160, 5760}, {3600, 5184}};
  // Steps per row are resolution / 5 s and rows are span / resolution: the second archive has 120
  // / 5 = 24 steps and 168 h / 2 min = 5040 rows, the last 18000 / 5 = 3600 steps and 25920 h / 5
  // h = 5184 rows.
  for (int i = 0; i < 8; ++i) {
    std::string rra = "rra[" + std::to_string(i) + "].";
    EXPECT_NE(cpu.find(rra + "cf = \"AVERAGE\""), std::string::npos) << i;
    EXPECT_NE(cpu.find(rra + "xff = 5.0000000000e-01"), std::string::npos) << i;
    EXPECT_NE(cpu.find(rra + "pdp_per_row = " + std::to_string(geometry[i].first) + "\n"),
              std::string::npos)
        << i;
    EXPECT_NE(cpu.find(rra + "rows = " + std::to_string(geometry[i].second) + "\n"),
              std::string::npos)
        << i;
  }
  // Indexes start at 0, so the absence of index 8 shows that there are no more than eight
  // archives.
  EXPECT_EQ(cpu.find("rra[8]."), std::string::npos);
  std::string mem = Rrdtool("info " + Arg("MEM"));
  for (const char* ds :
       {"USED].index = 0", "FREE].index = 1", "CACHE].index = 2", "BUFFER].index = 3"}) {
    EXPECT_NE(mem.find(std::string("ds[") + ds), std::string::npos) << ds;
  }
  std::string text = log_.Text();
  EXPECT_NE(text.find("[RRD] Initializing RRD folder ..."), std::string::npos);
  EXPECT_NE(text.find("[RRD] Create RRD file CPU"), std::string::npos);
  EXPECT_NE(text.find("[RRD] Create RRD file MEM"), std::string::npos);
}

TEST_F(RRDTest, SecondInitLeavesFilesAndSamples) {
  InitRRD(kT0);
  const Value shares[] = {10.5, 20.25, 69.25};
  ASSERT_FALSE(UpdateRRD("CPU", GetCPUStat(), shares, kT0 + seconds(5)));
  // Runs 100 s later, so a file made anew would carry 1700000100 as its last update and lose the
  // sample. Finding 1700000005 with the three shares proves the old file was kept.
  InitRRD(kT0 + seconds(100));
  EXPECT_EQ(Rrdtool("lastupdate " + Arg("CPU")),
            " USER SYS IDLE\n\n1700000005: 10.5 20.25 69.25\n");
}

// Covers two kinds of unreadable file: one of zero length and one of 4096 bytes that lacks a valid
// header. The second round overwrites the good file the first round made.
TEST_F(RRDTest, AFileTheLibraryCannotReadIsMadeAgainUnderATemporaryName) {
  InitRRD(kT0);
  const std::pair<const char*, std::string> leftovers[] = {
      {"empty", ""}, {"not a statistics file", std::string(4096, 'x')}};
  for (const auto& [what, content] : leftovers) {
    SCOPED_TRACE(what);
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before CreateRRD looks at the file.
    std::ofstream(Host("DISK_vd_7"), std::ios::binary | std::ios::trunc) << content;
    CreateRRD("DISK_vd_7", GetDiskStat(), kT0);
    std::string info = Rrdtool("info " + Arg("DISK_vd_7"));
    // Index 5 is the last of the six disk sources, so finding it shows the whole list was written.
    EXPECT_NE(info.find("ds[WL].index = 5"), std::string::npos) << info;
    // The exact listing also shows that the temporary name is gone after the rename.
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"CPU.rrd", "DISK_vd_7.rrd", "MEM.rrd"}));
  }
  EXPECT_NE(log_.Text().find("[RRD] RRD DISK_vd_7 file is invalid, create it again: "),
            std::string::npos);
}

// The library takes a sample only if its second is later than the file's last update, which is the
// start time right after creation.
TEST_F(RRDTest, AnUpdateInTheCreationSecondIsRefusedAndTheNextOneLands) {
  InitRRD(kT0);
  const Value shares[] = {1.0, 2.0, 97.0};
  // The 400 ms are dropped, giving 1700000000 again, the same second as the creation, so the
  // library refuses the sample.
  common::Error refused = UpdateRRD("CPU", GetCPUStat(), shares, kT0 + milliseconds(400));
  EXPECT_TRUE(refused);
  EXPECT_NE(log_.Text().find("[RRD] update RRD CPU failed, err: "), std::string::npos);
  // Three seconds are enough although the step is 5 s: the time stamp has to grow, not reach the
  // next step.
  EXPECT_FALSE(UpdateRRD("CPU", GetCPUStat(), shares, kT0 + seconds(3)));
  EXPECT_EQ(Rrdtool("lastupdate " + Arg("CPU")), " USER SYS IDLE\n\n1700000003: 1 2 97\n");
}

TEST_F(RRDTest, AnUpdateOfARemovedFileIsNotFoundAndTheProcessGoesOn) {
  InitRRD(kT0);
  std::filesystem::remove(Host("MEM"));
  // The explicit uint64_t selects the unsigned alternative of Value; a plain 1 would be stored as
  // int64_t.
  const Value memory[] = {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}};
  common::Error err = UpdateRRD("MEM", GetMemStat(), memory, kT0 + seconds(5));
  // The error has to be the not-found kind, not just any error, because callers use it to decide
  // to make the file again.
  EXPECT_TRUE(common::IsNotFound(err)) << err.Message();
  EXPECT_NE(log_.Text().find("[RRD] RRD MEM file is not existed"), std::string::npos);
}

TEST_F(RRDTest, FetchAnswersTheLibraryRowsWithoutTheLast) {
  InitRRD(kT0);
  for (int k = 1; k <= 12; ++k) {
    // Sample k carries k, 2k and a constant, so a shifted row or swapped column shows up in the
    // comparison below. The largest value is 24, within the 0 to 100 range of the CPU sources.
    const Value shares[] = {double(k), double(2 * k), 0.5};
    ASSERT_FALSE(UpdateRRD("CPU", GetCPUStat(), shares, kT0 + seconds(5 * k)));
  }
  FetchAnswer a = FetchRRD("CPU", "AVERAGE", kT0, seconds(5), kT0 + seconds(60));
  EXPECT_EQ(a.names, (std::vector<std::string>{"USER", "SYS", "IDLE"}));
  EXPECT_EQ(a.step, seconds(5));
  // The library moves the end one step on and answers (end - start) / step + 1 = 14 rows; the
  // last is dropped, the first holds the sample of the first step.
  EXPECT_EQ(a.start, kT0);
  EXPECT_EQ(a.count, 13);
  // The values are flat: 13 rows of 3 columns make 39, and column c of row r is at r * 3 + c.
  ASSERT_EQ(a.values.size(), 13u * 3);
  // Row r covers the step that ends at kT0 + 5(r + 1) s and so holds sample r + 1. The finest
  // archive has one step per row and each sample fills its step, so nothing is averaged and exact
  // comparison works.
  for (int row = 0; row < 12; ++row) {
    EXPECT_EQ(a.values[row * 3], row + 1) << row;
    EXPECT_EQ(a.values[row * 3 + 1], 2 * (row + 1)) << row;
    EXPECT_EQ(a.values[row * 3 + 2], 0.5) << row;
  }
  // Row 12 covers the step after the twelfth and last sample; no data reached it, so it reads as
  // unknown, which is NaN.
  EXPECT_TRUE(std::isnan(a.values[12 * 3]));
}

// A failed fetch still echoes the requested start and step, so count == -1 and the empty vectors
// are what tell it from a real answer.
TEST_F(RRDTest, FetchOfAMissingFileLogsAndAnswersNothing) {
  InitRRD(kT0);
  FetchAnswer a = FetchRRD("DISK_vd_9", "AVERAGE", kT0, seconds(5), kT0 + seconds(60));
  EXPECT_TRUE(a.names.empty());
  EXPECT_TRUE(a.values.empty());
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(a.start, kT0);
  EXPECT_EQ(a.step, seconds(5));
  std::string text = log_.Text();
  EXPECT_NE(text.find("FIXME: We should ensure rrd file created before calling this"),
            std::string::npos);
  EXPECT_NE(text.find("[RRD] RRD DISK_vd_9 file is not existed"), std::string::npos);
  EXPECT_NE(text.find("[RRD] fetch RRD DISK_vd_9 failed, err: "), std::string::npos);
}

TEST_F(RRDTest, ListingByPrefix) {
  // Has to come before InitRRD: the folder does not exist yet, and that is what makes the listing
  // fail. ListRRDFiles hands the error on, GetRRDFiles logs it and answers no files.
  auto [none, missing_folder] = ListRRDFiles("DISK_vd_");
  EXPECT_TRUE(missing_folder);
  EXPECT_TRUE(GetRRDFiles("DISK_vd_").empty());
  EXPECT_NE(log_.Text().find("[RRD] glob rrd files in rrd dir failed"), std::string::npos);

  InitRRD(kT0);
  // The folder now exists and holds CPU and MEM, so an empty answer here comes from the prefix and
  // not from a failure.
  EXPECT_TRUE(GetRRDFiles("DISK_vd_").empty());
  // 22 is made before 1, so the expected order below can only come from sorting.
  CreateRRD("DISK_vd_22", GetDiskStat(), kT0);
  CreateRRD("DISK_vd_1", GetDiskStat(), kT0);
  auto [files, err] = ListRRDFiles("DISK_vd_");
  EXPECT_FALSE(err);
  EXPECT_EQ(files,
            (std::vector<std::string>{Folder() + "DISK_vd_1.rrd", Folder() + "DISK_vd_22.rrd"}));
  // An empty prefix matches every name: CPU, MEM and the two disk files.
  EXPECT_EQ(GetRRDFiles("").size(), 4u);
}

}  // namespace
}  // namespace tolvamgr::rrd
