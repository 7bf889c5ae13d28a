// Self-encrypting drives at the engine's start: an SSD of the simulated
// machine made a locked Opal drive with simctl, whose key the engine's
// configuration holds in its key store, is unlocked by the start-up restore
// and serves its group's data again. A wrong key, a drive that refuses the
// session or the Set, a discovery cut short and a session answer the engine
// cannot read each end in the result the drive's answer calls for, logged
// without the key, and the engine goes on.

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/host/protected_sed_key.h"
#include "engine/host/sed_key_codec.h"
#include "tests/e2e/raid_engine.h"
#include "tolvaapi_private.pb.h"

namespace tolva {
namespace {

constexpr const char* kKey = "TestKey123";

class SedUnlockE2eTest : public RaidEngineTest {
 protected:
  // The engine's saved configuration, changed as an older engine kept keys:
  // range 0 of the drive's key map in the mixed form, which the engine seals
  // at its next start.
  void StoreKey(const std::string& nqn, const std::string& key) {
    const fs::path file = Install() / "conf" / "tolva.conf";
    tvapi::TolvaConfig config;
    ASSERT_TRUE(config.ParseFromString(ReadText(file)));
    auto& keys = (*config.mutable_sed_conf()->mutable_key_map())[nqn];
    (*keys.mutable_range_key())[0] = EncodeSedKey(key, nqn);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << config.SerializeAsString();
  }

  int Opal(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"nvme", "opal"};
    words.insert(words.end(), args.begin(), args.end());
    return Simctl(words);
  }

  // The drive's own lines of the security log, and the virtual controller's.
  std::vector<std::string> SecurityLog(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(machine_->folder() / "security.log"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
  }
  std::string Serial(int index) const {
    nlohmann::json state = nlohmann::json::parse(ReadText(machine_->folder() / "machine.json"));
    return state["nvme"][index]["serial"];
  }
  nlohmann::json OpalState(int index) const {
    nlohmann::json state = nlohmann::json::parse(ReadText(machine_->folder() / "machine.json"));
    return state["nvme"][index]["opal"];
  }

  static bool Contains(const fs::path& file, const std::string& text) {
    std::string bytes = ReadText(file);
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
  }

  tvapi::PhysicalDriveInfo Drive(int pd_id) {
    for (const auto& d : Drives())
      if (d.pd_id() == pd_id) return d;
    return {};
  }

  // Two SSDs as a RAID1 group whose disk holds `data_` at 0; the engine is
  // stopped afterwards.
  void MirrorWithData() {
    UseMachine(2);
    StartEngine();
    CreateDrives(2);
    CreateGroupWithDisk(tvapi::DGM_RAID1, 2, &disk_);
    data_.resize(256 << 10);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    ASSERT_EQ(DiskWrite(disk_, 0, data_), 0) << ReadText(Out() / "simctl.err");
    StopEngine();
  }

  uint32_t disk_ = 0;
  Bytes data_;
};

TEST_F(SedUnlockE2eTest, TheRestoreUnlocksALockedMemberAndItsDataReadsBack) {
  MirrorWithData();
  const std::string nqn = Ssds()[0].nqn;
  StoreKey(nqn, kKey);
  ASSERT_EQ(Opal({"nvme0", "--lock", kKey}), 0);
  ASSERT_EQ(Simctl({"show"}), 0);
  EXPECT_NE(ReadText(Out() / "simctl.out").find("Opal locked"), std::string::npos);
  EXPECT_FALSE(Contains(machine_->folder() / "machine.json", kKey));  // only the derived key

  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  EXPECT_EQ(Drive(0).state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(DiskRead(disk_, 0, data_.size()), data_);

  // Discovery for the locked test, again for the unlock, then one session.
  const std::vector<std::string> drive = SecurityLog(Serial(0) + ": ");
  ASSERT_EQ(drive.size(), 8u) << ReadText(machine_->folder() / "security.log");
  EXPECT_EQ(drive[0], "receive protocol 1 comid 0x0001 2048 bytes: level 0 discovery");
  EXPECT_EQ(drive[1], drive[0]);
  EXPECT_EQ(drive[2].rfind("send protocol 1 comid 0x07FE 4096 bytes: StartSession as Admin1", 0),
            0u);
  EXPECT_EQ(drive[3], "receive protocol 1 comid 0x07FE 4096 bytes");
  EXPECT_EQ(drive[4],
            "send protocol 1 comid 0x07FE 4096 bytes: Set global range unlocked status 0");
  EXPECT_EQ(drive[6], "send protocol 1 comid 0x07FE 4096 bytes: EndSession");
  const std::vector<std::string> requests = SecurityLog("vnvme: security send ");
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& r : requests)
    EXPECT_NE(r.find(": 4112-byte request"), std::string::npos) << r;
  EXPECT_EQ(SecurityLog("vnvme: security receive ").size(), 5u);

  // The drive keeps its unlocked state; the key stays out of the log, the
  // saved configuration and the copies on the drives.
  EXPECT_FALSE(OpalState(0)["read_locked"].get<bool>());
  EXPECT_EQ(Log().find(kKey), std::string::npos);
  StopEngine();
  EXPECT_FALSE(Contains(Install() / "conf" / "tolva.conf", kKey));
  for (const Ssd& ssd : Ssds()) EXPECT_FALSE(Contains(ssd.backing, kKey)) << ssd.name;

  // Opened again, the drive has locked itself, and the next start unlocks
  // it again.
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  EXPECT_EQ(DiskRead(disk_, 0, data_.size()), data_);
  const std::vector<std::string> both = SecurityLog(Serial(0) + ": ");
  EXPECT_EQ(std::count_if(
                both.begin(), both.end(),
                [](const std::string& l) { return l.find("Set global range unlocked") != l.npos; }),
            2);
  StopEngine();
}

// A key the configuration holds in the older mixed form still unlocks the
// drive, and the start-up save seals it: neither the file nor a drive's copy
// holds the key in a form anyone with the code reads. Moved to a machine
// with another data-protection secret, the configuration keeps the sealed
// key; the drive stays locked, the engine names it in a warning and goes on.
TEST_F(SedUnlockE2eTest, AnOldFormKeyIsSealedAtStartAndOpensOnlyOnItsMachine) {
  MirrorWithData();
  const std::string nqn = Ssds()[0].nqn;
  StoreKey(nqn, kKey);
  ASSERT_EQ(Opal({"nvme0", "--lock", kKey}), 0);
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  EXPECT_EQ(Drive(0).state(), tvapi::PDS_ONLINE);
  StopEngine();

  const fs::path conf = Install() / "conf" / "tolva.conf";
  const std::string hex = EncodeSedKey(kKey, nqn).substr(kHexForm.size());
  for (const std::string& form : {std::string(kKey), CombineSedKey(kKey, nqn), hex}) {
    EXPECT_FALSE(Contains(conf, form));
    for (const Ssd& ssd : Ssds()) EXPECT_FALSE(Contains(ssd.backing, form)) << ssd.name;
  }
  auto sealed_key = [&] {
    tvapi::TolvaConfig config;
    EXPECT_TRUE(config.ParseFromString(ReadText(conf)));
    return config.sed_conf().key_map().at(nqn).range_key().at(0);
  };
  const std::string sealed = sealed_key();
  EXPECT_TRUE(IsProtectedForm(sealed)) << sealed;

  // Another machine's secret: the file and the drives stay as they are.
  ASSERT_TRUE(fs::remove(machine_->folder() / "dpapi.key"));
  const size_t before = Log().size();
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_DEGRADED; })) << Log();
  EXPECT_NE(Drive(0).state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(DiskRead(disk_, 0, data_.size()), data_);  // from the other mirror
  const std::string log = Log().substr(before);
  EXPECT_NE(log.find("The SED key of drive " + nqn + " (range 0) cannot be opened on this machine"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_TRUE(OpalState(0)["read_locked"].get<bool>());
  StopEngine();
  EXPECT_EQ(sealed_key(), sealed);  // nothing lost
}

// A locked member pulled while the engine runs locks itself again when it is
// put back; the engine unlocks it once the product's driver has it again,
// and the member rejoins its group and is rebuilt.
TEST_F(SedUnlockE2eTest, AMemberPulledAndPutBackIsUnlockedAndRejoinsItsGroup) {
  MirrorWithData();
  const std::string nqn = Ssds()[0].nqn;
  StoreKey(nqn, kKey);
  ASSERT_EQ(Opal({"nvme0", "--lock", kKey}), 0);
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  ASSERT_FALSE(OpalState(0)["read_locked"].get<bool>());

  ASSERT_EQ(Simctl({"nvme", "pull", "nvme0"}), 0) << ReadText(Out() / "simctl.err");
  ASSERT_TRUE(Eventually([&] { return Drive(0).state() == tvapi::PDS_MISSING; })) << Log();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_DEGRADED; })) << Log();
  // Written while the member is out: only its rebuild brings it there.
  Bytes later(64 << 10, 0x5A);
  ASSERT_EQ(DiskWrite(disk_, 1 << 20, later), 0) << ReadText(Out() / "simctl.err");

  std::filesystem::remove(machine_->folder() / "security.log");
  ASSERT_EQ(Simctl({"nvme", "plug", "nvme0"}), 0) << ReadText(Out() / "simctl.err");
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_OPTIMAL; })) << Log();
  EXPECT_EQ(Drive(0).state(), tvapi::PDS_ONLINE);
  EXPECT_FALSE(OpalState(0)["read_locked"].get<bool>());
  // The drive locked at power-on and was unlocked in one session.
  const std::vector<std::string> drive = SecurityLog(Serial(0) + ": ");
  EXPECT_EQ(std::count_if(
                drive.begin(), drive.end(),
                [](const std::string& l) { return l.find("Set global range unlocked") != l.npos; }),
            1)
      << ReadText(machine_->folder() / "security.log");
  EXPECT_EQ(Log().find(kKey), std::string::npos);
  EXPECT_EQ(DiskRead(disk_, 0, data_.size()), data_);
  EXPECT_EQ(DiskRead(disk_, 1 << 20, later.size()), later);
  StopEngine();
  // The rebuilt member holds what was written while it was out.
  EXPECT_TRUE(Contains(Ssds()[0].backing, std::string(later.size(), '\x5A')));
}

TEST_F(SedUnlockE2eTest, AWrongKeyKeepsTheDriveOutOfItsGroupAndIsTriedOnce) {
  MirrorWithData();
  StoreKey(Ssds()[0].nqn, "WrongKey99");
  ASSERT_EQ(Opal({"nvme0", "--lock", kKey, "--try-limit", "3"}), 0);

  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Group().state() == tvapi::DGS_DEGRADED; })) << Log();
  EXPECT_NE(Drive(0).state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(DiskRead(disk_, 0, data_.size()), data_);  // from the other mirror
  const std::string log = Log();
  EXPECT_NE(log.find("UnlockGlobalRange failed(1380) (1)"), std::string::npos) << log;
  EXPECT_EQ(log.find("WrongKey99"), std::string::npos);
  const std::vector<std::string> drive = SecurityLog(Serial(0) + ": ");
  EXPECT_EQ(std::count_if(drive.begin(), drive.end(),
                          [](const std::string& l) { return l.find("StartSession") != l.npos; }),
            1);
  EXPECT_EQ(OpalState(0)["tries"], 1);
  EXPECT_TRUE(OpalState(0)["read_locked"].get<bool>());
  StopEngine();
}

TEST_F(SedUnlockE2eTest, TheSessionUsesTheOpalV2ComIdWhateverTheDescriptorOrder) {
  UseMachine(1);
  StartEngine();
  CreateDrives(1);
  StopEngine();
  StoreKey(Ssds()[0].nqn, kKey);
  ASSERT_EQ(Opal({"nvme0", "--lock", kKey, "--base-comid", "4096", "--features",
                  "opal1,enterprise,tper,locking,opal2"}),
            0);
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return Drive(0).state() == tvapi::PDS_UNCONFIGURED_GOOD; }))
      << Log();
  const std::vector<std::string> drive = SecurityLog(Serial(0) + ": ");
  ASSERT_EQ(drive.size(), 8u);
  EXPECT_EQ(drive[2].rfind("send protocol 1 comid 0x1000 4096 bytes: StartSession as Admin1", 0),
            0u);
  EXPECT_FALSE(OpalState(0)["write_locked"].get<bool>());
  StopEngine();
}

// A drive's answer that the unlock cannot take: the drive stays locked, the
// engine logs the result and keeps running.
TEST_F(SedUnlockE2eTest, AnswersTheUnlockCannotTakeLeaveTheDriveLocked) {
  struct Case {
    std::string answer;  // simctl nvme opal --answer
    std::string logged;  // in the engine's log; empty: no unlock attempted
    bool session_ended;  // the drive saw an EndSession
  };
  // A SyncSession of status 0 whose TPer session number is a 9-byte integer.
  const std::string unreadable =
      "StartSession=hex:F8A800000000000000FFA8000000000000FF03F0840000010189"
      "010203040506070809F1F9F0000000F1";
  const Case cases[] = {
      {"StartSession=1", "UnlockGlobalRange failed(1380) (1)", false},
      {"Set=1", "UnlockGlobalRange failed(1359) (1)", true},
      {unreadable, "UnlockGlobalRange failed(1380) (63)", false},
      {"Discovery=cut:60", "", false},
  };
  UseMachine(1);
  StartEngine();
  CreateDrives(1);
  StopEngine();
  StoreKey(Ssds()[0].nqn, kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::filesystem::remove(machine_->folder() / "security.log");
    ASSERT_EQ(Opal({"nvme0", "--lock", kKey, "--answer", c.answer}), 0)
        << ReadText(Out() / "simctl.err");
    const size_t before = Log().size();
    StartEngine();
    ASSERT_TRUE(Eventually([&] { return Drives().size() == 1; }));
    std::string log = Log();
    if (log.size() > before) log.erase(0, before);
    const std::vector<std::string> drive = SecurityLog(Serial(0) + ": ");
    auto saw = [&](const std::string& what) {
      return std::any_of(drive.begin(), drive.end(),
                         [&](const std::string& l) { return l.find(what) != l.npos; });
    };
    if (c.logged.empty()) {
      EXPECT_FALSE(saw("StartSession"));
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_EQ(saw("EndSession"), c.session_ended);
    if (!c.logged.empty()) {
      EXPECT_EQ(Drive(0).state(), tvapi::PDS_MISSING);
    }
    EXPECT_TRUE(OpalState(0)["read_locked"].get<bool>());
    StopEngine();
    ASSERT_EQ(Opal({"nvme0", "--answer", c.answer.substr(0, c.answer.find('=')) + "=normal"}), 0);
  }
}

}  // namespace
}  // namespace tolva
