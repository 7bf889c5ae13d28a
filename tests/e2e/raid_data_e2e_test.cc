// The data path of a real engine process through the disk of a virtual
// drive, written and read with simctl: every RAID mode keeps what was
// written and lays it out on the members as its geometry says (the test
// computes the layout and the parity itself); a group with members pulled
// keeps serving and a global hot spare takes a pulled member's place; a group
// that went offline serves its disk again once its members are back; a stop
// with writes in flight leaves the mirrors equal.

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/raid_engine.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

// The stripe geometry as the members hold it: 4 KiB strips, group data from
// member block 0; RAID10 copies in the second half of each member on the
// partner n-1-m; RAID5 parity left-symmetric (P of row r on member
// n-1 - r mod n, data strip k on member P+1+k); RAID6 Q after P and the data
// after Q.
struct Layout {
  tvapi::DriveGroupMode mode;
  int n;
  uint64_t block_num;  // group capacity in 4 KiB blocks
  uint64_t vd_first;   // group block of the virtual drive's block 0

  int data_strips() const {
    switch (mode) {
      case tvapi::DGM_RAID1:
        return 1;
      case tvapi::DGM_RAID5:
        return n - 1;
      case tvapi::DGM_RAID6:
        return n - 2;
      default:
        return n;
    }
  }
  uint64_t rows() const { return (block_num + data_strips() - 1) / data_strips(); }
  int p(uint64_t row) const { return n - 1 - static_cast<int>(row % n); }
  int q(uint64_t row) const { return (p(row) + 1) % n; }
  // The member holding data strip k of a row.
  int data_member(uint64_t row, int k) const {
    if (mode == tvapi::DGM_RAID5) return (p(row) + 1 + k) % n;
    if (mode == tvapi::DGM_RAID6) return (p(row) + 2 + k) % n;
    return k;
  }

  struct Place {
    int member;
    uint64_t block;
  };
  // Every place that holds group block `b`.
  std::vector<Place> copies(uint64_t b) const {
    const uint64_t row = b / data_strips();
    const int k = static_cast<int>(b % data_strips());
    switch (mode) {
      case tvapi::DGM_RAID1: {
        std::vector<Place> all;
        for (int m = 0; m < n; ++m) all.push_back({m, b});
        return all;
      }
      case tvapi::DGM_RAID10:
        return {{k, row}, {n - 1 - k, rows() + row}};
      default:
        return {{data_member(row, k), row}};
    }
  }
};

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  for (; b; b >>= 1) {
    if (b & 1) product ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
  }
  return product;
}

class RaidDataTest : public RaidEngineTest {
 protected:
  // What the virtual drive holds: `pattern_` over its first kSpan bytes.
  static constexpr uint64_t kSpan = uint64_t{6} << 20;

  // `count` writes of random bytes, 512 B to 1 MiB at any byte offset of
  // the span, through simctl.
  void WriteRandomly(std::mt19937_64& random, int count) {
    if (pattern_.empty()) pattern_.assign(kSpan, 0);
    for (int i = 0; i < count; ++i) {
      const uint64_t size = std::uniform_int_distribution<uint64_t>(512, 1 << 20)(random);
      const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, kSpan - size)(random);
      Bytes bytes(size);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      ASSERT_EQ(DiskWrite(disk_, offset, bytes), 0)
          << "write of " << size << " at " << offset << ": " << ReadText(Out() / "simctl.err");
      std::memcpy(pattern_.data() + offset, bytes.data(), size);
    }
  }

  // The whole span in one read, and some random ranges of it.
  void ExpectPattern(std::mt19937_64& random) {
    Bytes all = DiskRead(disk_, 0, kSpan);
    ASSERT_EQ(all.size(), kSpan) << ReadText(Out() / "simctl.err");
    for (uint64_t at = 0; at < kSpan; at += kGroupBlock)
      ASSERT_EQ(std::memcmp(all.data() + at, pattern_.data() + at, kGroupBlock), 0)
          << "block " << at / kGroupBlock;
    for (int i = 0; i < 4; ++i) {
      const uint64_t size = std::uniform_int_distribution<uint64_t>(1, 300000)(random);
      const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, kSpan - size)(random);
      Bytes part = DiskRead(disk_, offset, size);
      ASSERT_EQ(part.size(), size);
      EXPECT_TRUE(std::equal(part.begin(), part.end(), pattern_.begin() + offset))
          << size << " at " << offset;
    }
  }

  // After the engine stopped: the pattern where the geometry puts it, and
  // each row's parity as computed from its data strips on the members.
  void ExpectLayout(const Layout& layout, const std::vector<fs::path>& members) {
    for (uint64_t b = 0; b < kSpan / kGroupBlock; ++b) {
      for (const Layout::Place& place : layout.copies(layout.vd_first + b)) {
        Bytes held = FileBytes(members[place.member], place.block * kGroupBlock, kGroupBlock);
        ASSERT_EQ(std::memcmp(held.data(), pattern_.data() + b * kGroupBlock, kGroupBlock), 0)
            << "VD block " << b << " on member " << place.member << " block " << place.block;
      }
    }
    if (layout.mode != tvapi::DGM_RAID5 && layout.mode != tvapi::DGM_RAID6) return;
    const uint64_t last_row = (layout.vd_first + kSpan / kGroupBlock - 1) / layout.data_strips();
    for (uint64_t row = 0; row <= last_row; ++row) {
      Bytes p(kGroupBlock, 0), q(kGroupBlock, 0);
      for (int k = 0; k < layout.data_strips(); ++k) {
        Bytes d = FileBytes(members[layout.data_member(row, k)], row * kGroupBlock, kGroupBlock);
        uint8_t coefficient = 1;
        for (int i = 0; i < k; ++i) coefficient = GfMul(coefficient, 2);
        for (size_t i = 0; i < kGroupBlock; ++i) {
          p[i] ^= d[i];
          q[i] ^= GfMul(coefficient, d[i]);
        }
      }
      ASSERT_EQ(FileBytes(members[layout.p(row)], row * kGroupBlock, kGroupBlock), p)
          << "P of row " << row << " on member " << layout.p(row);
      if (layout.mode == tvapi::DGM_RAID6) {
        ASSERT_EQ(FileBytes(members[layout.q(row)], row * kGroupBlock, kGroupBlock), q)
            << "Q of row " << row << " on member " << layout.q(row);
      }
    }
  }

  // The group's layout with its one virtual drive, which takes what the
  // group's reserved blocks at its start leave.
  Layout LayoutOf(tvapi::DriveGroupMode mode, int members) {
    const uint64_t group_blocks = Group().block_num();
    const uint64_t vd_first = group_blocks - VirtualDrive().block_num();
    EXPECT_NE(Log().find("VD0: offb " + std::to_string(vd_first) + " "), std::string::npos);
    return Layout{mode, members, group_blocks, vd_first};
  }

  bool HasEvent(uint64_t code, const std::string& key, const std::string& value) {
    for (const auto& e : Events(code)) {
      auto it = e.event_keys().find(key);
      if (it != e.event_keys().end() && it->second == value) return true;
    }
    return false;
  }
  tvapi::PhysicalDriveState DriveState(int pd_id) {
    for (const auto& drive : Drives())
      if (drive.pd_id() == pd_id) return drive.state();
    return tvapi::PDS_UNKNOWN;
  }
  // The worker's last report of the drive's rebuild has it at the end.
  bool RebuiltToTheEnd(int pd_id) {
    const std::string log = Log(), what = "PD" + std::to_string(pd_id) + ": rebuild ";
    size_t at = log.rfind(what);
    if (at == std::string::npos) return false;
    std::istringstream report(log.substr(at + what.size(), 64));
    uint64_t current = 0, end = 1;
    char slash = 0;
    report >> current >> slash >> end;
    return slash == '/' && current == end;
  }

  uint32_t disk_ = 0;
  Bytes pattern_;
};

struct ModeCase {
  tvapi::DriveGroupMode mode;
  int members;
};

class EveryMode : public RaidDataTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(EveryMode, APatternReadsBackAndLiesOnTheMembersAsTheGeometrySays) {
  const ModeCase c = GetParam();
  UseMachine(c.members);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(c.members));
  ASSERT_NO_FATAL_FAILURE(CreateGroupWithDisk(c.mode, c.members, &disk_));
  const Layout layout = LayoutOf(c.mode, c.members);
  ASSERT_GE(VirtualDrive().block_num() * kGroupBlock, kSpan);

  std::mt19937_64 random(0x5eed0000 + c.mode);
  ASSERT_NO_FATAL_FAILURE(WriteRandomly(random, 16));
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  StopEngine();

  std::vector<fs::path> members;
  for (const Ssd& ssd : Ssds()) members.push_back(ssd.backing);
  ExpectLayout(layout, members);
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode,
                         testing::Values(ModeCase{tvapi::DGM_RAID0, 4},
                                         ModeCase{tvapi::DGM_RAID1, 4},
                                         ModeCase{tvapi::DGM_RAID10, 4},
                                         ModeCase{tvapi::DGM_RAID5, 4},
                                         ModeCase{tvapi::DGM_RAID6, 5}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                           return tvapi::DriveGroupMode_Name(info.param.mode);
                         });

struct PullCase {
  tvapi::DriveGroupMode mode;
  int members;
  std::vector<int> pulled;  // member drives taken out while the engine runs
};

class PulledMembers : public RaidDataTest, public testing::WithParamInterface<PullCase> {
 protected:
  std::set<std::string> SeenNqns() {
    tvapi::NVMeDriveListReply reply;
    Call(&Public::NVMeDriveList, tvapi::NVMeDriveListRequest(), &reply);
    std::set<std::string> nqns;
    for (const auto& d : reply.nvme_drives()) nqns.insert(d.nqn());
    return nqns;
  }
};

TEST_P(PulledMembers, ReadsAndWritesGoOnAndTheGlobalSpareTakesAPlace) {
  const PullCase c = GetParam();
  const int spare = c.members;
  UseMachine(c.members + 1);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(c.members + 1));
  // The last drive a global hot spare, in the stored configuration the
  // engine starts from.
  StopEngine();
  const fs::path stored = Install() / "conf" / "tolva.conf";
  tvapi::TolvaConfig config;
  ASSERT_TRUE(config.ParseFromString(ReadText(stored)));
  (*config.mutable_hotspares())[-1].add_pd_guids(Ssds()[spare].nqn);
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << config.SerializeAsString();
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_EQ(Drives().size(), static_cast<size_t>(c.members + 1));
  EXPECT_EQ(Drives().back().hotspare(), "global");
  ASSERT_NO_FATAL_FAILURE(CreateGroupWithDisk(c.mode, c.members, &disk_));
  std::mt19937_64 random(0x9011 + c.mode);
  ASSERT_NO_FATAL_FAILURE(WriteRandomly(random, 10));
  const std::vector<Ssd> ssds = Ssds();

  for (int pd : c.pulled) {
    ASSERT_EQ(Simctl({"nvme", "pull", ssds[pd].name}), 0) << ReadText(Out() / "simctl.err");
    ASSERT_TRUE(Eventually([&] { return HasEvent(10010, "pd_id", std::to_string(pd)); }))
        << "PD" << pd << "\n"
        << Log();
    EXPECT_EQ(DriveState(pd), tvapi::PDS_MISSING) << "PD" << pd;
  }
  EXPECT_TRUE(HasEvent(20002, "dg_id", "0") || HasEvent(20004, "dg_id", "0")) << Log();
  // Reads come from what is left, and writes go on.
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  ASSERT_NO_FATAL_FAILURE(WriteRandomly(random, 6));
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));

  // Within a few sweeps the spare is a member in a pulled drive's place.
  ASSERT_TRUE(Eventually([&] {
    auto ids = Group().pd_ids();
    return std::find(ids.begin(), ids.end(), spare) != ids.end();
  })) << Log();
  auto ids = Group().pd_ids();
  const int slot = static_cast<int>(std::find(ids.begin(), ids.end(), spare) - ids.begin());
  EXPECT_TRUE(std::find(c.pulled.begin(), c.pulled.end(), slot) != c.pulled.end()) << slot;
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  // With one member lost the rebuild onto the spare runs to the end.
  if (c.pulled.size() == 1) {
    ASSERT_TRUE(Eventually([&] { return RebuiltToTheEnd(spare); })) << Log();
  }

  // A pulled drive put back as new hardware is a drive the engine does not
  // know: it is seen, and left to the system.
  ASSERT_EQ(Simctl({"nvme", "plug", "--new", ssds[c.pulled[0]].name}), 0)
      << ReadText(Out() / "simctl.err");
  const std::string fresh = Ssds()[c.pulled[0]].nqn;
  ASSERT_NE(fresh, ssds[c.pulled[0]].nqn);
  EXPECT_TRUE(Eventually([&] { return SeenNqns().count(fresh) > 0; })) << Log();
  EXPECT_EQ(DriveState(c.pulled[0]), tvapi::PDS_MISSING);
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  const Layout layout = LayoutOf(c.mode, c.members);
  StopEngine();
  // The rebuilt spare holds what the survivors imply, in its slot.
  if (c.pulled.size() == 1) {
    std::vector<fs::path> members;
    for (int i = 0; i < c.members; ++i) members.push_back(ssds[i].backing);
    members[slot] = ssds[spare].backing;
    ExpectLayout(layout, members);
  }
}

INSTANTIATE_TEST_SUITE_P(Pulls, PulledMembers,
                         testing::Values(PullCase{tvapi::DGM_RAID5, 4, {1}},
                                         PullCase{tvapi::DGM_RAID6, 5, {1, 3}}),
                         [](const testing::TestParamInfo<PullCase>& info) {
                           return tvapi::DriveGroupMode_Name(info.param.mode);
                         });

// Two members of a RAID5 group pulled take the group offline and its disk
// away, and with it the only group the kernels ran for; put back, the group
// comes back and rebuilds the member it lost first, and its disk serves what
// was written before and takes new writes, as soon as it is shown again and
// once the group is optimal.
TEST_F(RaidDataTest, AGroupBackFromOfflineServesItsDiskAgain) {
  UseMachine(4);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(4));
  ASSERT_NO_FATAL_FAILURE(CreateGroupWithDisk(tvapi::DGM_RAID5, 4, &disk_));
  std::mt19937_64 random(0x0ff11e);
  ASSERT_NO_FATAL_FAILURE(WriteRandomly(random, 8));
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  const std::vector<Ssd> ssds = Ssds();
  auto has_disk = [&] { return VirtualDrive().dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0) == 0; };

  for (int pd : {2, 3}) {
    ASSERT_EQ(Simctl({"nvme", "pull", ssds[pd].name}), 0) << ReadText(Out() / "simctl.err");
    ASSERT_TRUE(Eventually([&] { return HasEvent(10010, "pd_id", std::to_string(pd)); }))
        << "PD" << pd << "\n"
        << Log();
  }
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OFFLINE && !has_disk(); }))
      << Log();

  const size_t arrivals = Count(Log(), "TolvaService::handle_disk_added exit");
  for (int pd : {3, 2}) {
    ASSERT_EQ(Simctl({"nvme", "plug", ssds[pd].name}), 0) << ReadText(Out() / "simctl.err");
    ASSERT_TRUE(Eventually([&] { return HasEvent(10009, "pd_id", std::to_string(pd)); }))
        << "PD" << pd << "\n"
        << Log();
  }
  ASSERT_TRUE(Eventually([&] {
    return has_disk() && Count(Log(), "TolvaService::handle_disk_added exit") > arrivals;
  })) << Log();
  disk_ = static_cast<uint32_t>(std::stoul(VirtualDrive().dev_path().substr(17)));
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  ASSERT_NO_FATAL_FAILURE(WriteRandomly(random, 4));
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));

  ASSERT_TRUE(Eventually([&] { return RebuiltToTheEnd(2); })) << Log();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectPattern(random));
  const Layout layout = LayoutOf(tvapi::DGM_RAID5, 4);
  StopEngine();
  std::vector<fs::path> members;
  for (const Ssd& ssd : ssds) members.push_back(ssd.backing);
  ExpectLayout(layout, members);
}

// Writes in flight when the engine is stopped: the stop completes, and each
// mirror pair holds the same bytes, whichever writes got through.
TEST_F(RaidDataTest, AStopWithWritesInFlightLeavesTheMirrorsEqual) {
  UseMachine(4);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  ASSERT_NO_FATAL_FAILURE(CreateDrives(4));
  ASSERT_NO_FATAL_FAILURE(CreateGroupWithDisk(tvapi::DGM_RAID10, 4, &disk_));
  const Layout layout = LayoutOf(tvapi::DGM_RAID10, 4);
  std::vector<pid_t> writers;
  for (int i = 0; i < 6; ++i) {
    const fs::path in = Out() / ("flight" + std::to_string(i) + ".bin");
    Bytes bytes(1 << 20, static_cast<uint8_t>(0x11 * (i + 1)));
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    writers.push_back(SpawnSimctl(
        {"disk", "write", std::to_string(disk_), std::to_string(static_cast<uint64_t>(i) << 20)},
        in, {}));
  }
  // Long enough for the first writes to reach the engine, too short for all.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  StopEngine();
  for (pid_t writer : writers) Wait(writer);

  const std::vector<Ssd> ssds = Ssds();
  for (uint64_t b = 0; b < (6u << 20) / kGroupBlock; ++b) {
    std::vector<Layout::Place> places = layout.copies(layout.vd_first + b);
    ASSERT_EQ(places.size(), 2u);
    Bytes first =
        FileBytes(ssds[places[0].member].backing, places[0].block * kGroupBlock, kGroupBlock);
    Bytes second =
        FileBytes(ssds[places[1].member].backing, places[1].block * kGroupBlock, kGroupBlock);
    ASSERT_EQ(first, second) << "VD block " << b;
    // Each block is as it was or as its write left it.
    const uint8_t written = static_cast<uint8_t>(0x11 * (b * kGroupBlock / (1 << 20) + 1));
    EXPECT_TRUE(first == Bytes(kGroupBlock, 0) || first == Bytes(kGroupBlock, written))
        << "VD block " << b;
  }
}

}  // namespace
}  // namespace tolva
