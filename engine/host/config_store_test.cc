/*
 * Exercises loading, upgrading, editing and saving the engine's configuration against a simulated
 * machine whose C: drive is a host folder. A test usually puts raw bytes at the host path, runs
 * the real loader through the fixture, then compares three things: the message in memory, the
 * bytes on disk and the captured log. The configuration epoch rises with a save, so many
 * expectations use it to count how often the file was written. Faults injected into simulated
 * system calls produce the failures, and their position before the call under test matters. The
 * last part kills a second process of this same binary in the middle of a save and checks what it
 * left.
 */
#include "engine/host/config_store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/uuid_text.h"
#include "common/version.h"
#include "engine/host/object_uuid.h"
#include "engine/host/protected_sed_key.h"
#include "engine/host/sed_key_codec.h"
#include "engine/platform/captured_log.h"
#include "engine/platform/manual_clock.h"
#include "engine/platform/paths.h"
#include "engine/raid/meta_header.h"
#include "engine/raid/test_file_drive.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

// SpawnSaver hands these variables on to the child process beside its own three.
extern char** environ;

namespace tolva {
namespace {

namespace fs = std::filesystem;

// The part after the build number is ignored by the comparison value: tests expect this text to
// encode as EncodeVersion(1, 2, 6, 185).
constexpr char kRunning[] = "1.2.6-185.g0123abcd";
// An identity pair as the engine draws it, in [2^61, 2^62].
constexpr uint64_t kUuidLow = (uint64_t{1} << 61) + 111;
// The halves differ from each other, so a test that compares them would notice low and high being
// swapped.
constexpr uint64_t kUuidHigh = (uint64_t{1} << 61) + 222;

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// need to tell the two apart ask fs::exists as well.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Creates the parent folders first, so a test can store a file before any load has run on the
// machine. Truncation matters when a shorter case follows a longer one, and the stream is closed
// on return, so the next Load sees all the bytes.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A parse failure marks the test as failed but does not stop it; the caller then goes on with
// whatever was decoded.
tvapi::TolvaConfig Decode(const std::string& bytes) {
  tvapi::TolvaConfig config;
  EXPECT_TRUE(config.ParseFromString(bytes));
  return config;
}

// Gives each test its own simulated machine, log capture and set of present drives. Tests reach
// the configuration file by its host path in file_, while the loader reaches it by the Windows
// path from get_config_path(); both must name the same file for the byte comparisons to mean
// anything.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = machine_.machine().drive_c() / "Program Files/Quorvex/conf/tolva.conf";
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, which is the last moment at which machine_
    // can be told to leave its folder for inspection.
    if (HasFailure()) {
      std::cerr << "The machine stays in " << machine_.folder() << "\n";
      machine_.Keep();
    }
  }

  // Builds the options afresh for each load. The nvme_present callback looks into present_ when it
  // is called, so a test can change the set between loads; with the set left empty, every drive
  // counts as absent.
  TolvaConfig::LoadOptions Options() {
    TolvaConfig::LoadOptions options;
    options.path = get_config_path();
    options.running_version = kRunning;
    options.nvme_present = [this](const std::string& guid) { return present_.count(guid) != 0; };
    return options;
  }
  std::shared_ptr<TolvaConfig> Load() { return TolvaConfig::Load(Options()); }
  // Writes a stored configuration as an older or newer engine left it.
  void Store(const tvapi::TolvaConfig& config) { WriteBytes(file_, config.SerializeAsString()); }
  // Searches everything captured since the last Clear(), so a message from an earlier load also
  // satisfies it. Loops that expect the same text in several cases clear the log first.
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }

  sim::TestMachine machine_;
  fs::path file_;
  // Guids of the drives that the loader is told are present.
  std::set<std::string> present_;
  CapturedLog log_;
};

// With no file there, Load makes a configuration and saves it once, hence epoch 1 on disk. The
// first expectation also pins the Windows path that matches file_.
TEST_F(ConfigStoreTest, FirstStartCreatesTheFile) {
  EXPECT_EQ(get_config_path(), "C:\\Program Files\\Quorvex\\conf\\tolva.conf");
  auto config = Load();
  ASSERT_TRUE(config);
  ASSERT_TRUE(fs::exists(file_));
  tvapi::TolvaConfig stored = Decode(ReadBytes(file_));
  EXPECT_EQ(stored.config_ver(), 4u);
  EXPECT_EQ(stored.config_epoch(), 1u);
  EXPECT_EQ(stored.tolva_ver(), EncodeVersion(1, 2, 6, 185));
  // Both ends of the range are allowed; ImplausibleFilesAreRefusedAndKept holds the loader to the
  // same limits.
  for (uint64_t half : {stored.uuid_low(), stored.uuid_high()}) {
    EXPECT_GE(half, uint64_t{1} << 61);
    EXPECT_LE(half, uint64_t{1} << 62);
  }
  EXPECT_EQ(config->UuidText(), ConfigUuidText(stored.uuid_low(), stored.uuid_high()));
  EXPECT_TRUE(Logged("Config UUID: " + config->UuidText()));

  // The file is the bare message: every byte belongs to a known field, and
  // its text form reads as the configuration.
  EXPECT_EQ(stored.GetReflection()->GetUnknownFields(stored).field_count(), 0);
  // Unknown fields count in ByteSizeLong too, so equal sizes alone would not reveal them; the
  // check above is needed as well.
  EXPECT_EQ(stored.ByteSizeLong(), ReadBytes(file_).size());
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(stored, &text));
  EXPECT_NE(text.find("config_ver: 4"), std::string::npos) << text;
  EXPECT_NE(text.find("config_epoch: 1"), std::string::npos) << text;
}

// An identity with both halves unset is accepted and drawn at load, unlike one with a single half
// set, which is refused. Loading a current file does not save it: the epoch stays 9 and the file
// still has no identity.
TEST_F(ConfigStoreTest, CurrentFileWithoutIdentityGetsOneInMemory) {
  tvapi::TolvaConfig stored;
  stored.set_config_ver(4);
  stored.set_config_epoch(9);
  stored.set_tolva_ver(EncodeVersion(1, 2, 6, 185));
  Store(stored);
  auto config = Load();
  ASSERT_TRUE(config);
  EXPECT_GE(config->message().uuid_low(), uint64_t{1} << 61);
  EXPECT_GE(config->message().uuid_high(), uint64_t{1} << 61);
  EXPECT_EQ(config->message().config_epoch(), 9u);
  EXPECT_EQ(Decode(ReadBytes(file_)).uuid_low(), 0u);  // reaches the file with the next save
}

TEST_F(ConfigStoreTest, UnusableFilesAreRefusedAndKept) {
  // Only the configuration version is set, so the first serialized byte is that field's tag. The
  // torn case keeps this tag and follows it with three 0xff bytes, each of which announces another
  // byte of the number; the input ends before the number does, and parsing fails.
  tvapi::TolvaConfig newer;
  newer.set_config_ver(5);
  // restore_hint says whether the log must suggest restoring the configuration. A file from a
  // newer engine is intact, so that case expects the hint to be absent, not merely ignores it.
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
    bool restore_hint;
  } kCases[] = {
      {"newer version", newer.SerializeAsString(), "Detected config of newer version; abort...",
       false},
      {"empty", "", "Invalid Tolva config file", true},
      {"torn", newer.SerializeAsString().substr(0, 1) + "\xff\xff\xff", "Invalid Tolva config file",
       true},
  };
  for (const auto& c : kCases) {
    // Two cases expect the same message, so without this the third would pass on the text of the
    // second.
    log_.Clear();
    WriteBytes(file_, c.bytes);
    EXPECT_FALSE(Load()) << c.what;
    EXPECT_TRUE(Logged(c.message)) << c.what;
    EXPECT_EQ(Logged("tolvactl restore config"), c.restore_hint) << c.what;
    // A refused file must stay byte for byte as it was, since it may be all that is left to
    // recover from.
    EXPECT_EQ(ReadBytes(file_), c.bytes) << c.what;
  }
  // An unreadable file is not taken for a missing one either.
  sim::Machine::Current().AddFault({"CreateFileW", get_config_path(), std::nullopt, 5, false, 1});
  // The injected error 5 makes the open fail although the file exists. Were this treated like a
  // first start, a new configuration would replace one that was only unreadable for the moment.
  EXPECT_FALSE(Load());
  EXPECT_TRUE(Logged("Failed to open config file"));
}

// Files that decode but cannot be a configuration this engine wrote.
TEST_F(ConfigStoreTest, ImplausibleFilesAreRefusedAndKept) {
  // Makes a version 4 file in which just the identity and the software version vary. A 0 argument
  // gives the value that an unset field reads as.
  auto current = [](uint64_t low, uint64_t high, uint64_t tolva_ver) {
    tvapi::TolvaConfig config;
    config.set_config_ver(4);
    config.set_config_epoch(3);
    config.set_uuid_low(low);
    config.set_uuid_high(high);
    config.set_tolva_ver(tolva_ver);
    return config.SerializeAsString();
  };
  // The range applies to files that still await an upgrade too, because a version 2 identity is
  // carried over and not drawn again.
  tvapi::TolvaConfig v2;
  v2.set_config_ver(2);
  v2.set_uuid_low(5);
  v2.set_uuid_high(6);
  const uint64_t kVersion = EncodeVersion(1, 2, 6, 185);
  // The two ends are themselves valid, as the last case shows; the cases one below and one above
  // them are refused.
  const uint64_t kLowest = uint64_t{1} << 61;
  const uint64_t kHighest = uint64_t{1} << 62;
  // Nine times 'A' parses as protobuf: 0x41 is a tag for field 8 with wire type 1, which takes the
  // eight bytes after it as its value. Field 8 is the configuration version, a varint, so the wire
  // type does not match and the value lands among the unknown fields. The parse succeeds with
  // nothing usable in it, which is why a check beyond parsing is needed.
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;  // null: the file is used
  } kCases[] = {
      {"nine bytes of A", std::string(9, 'A'), "no known field"},
      {"no software version", current(kUuidLow, kUuidHigh, 0), "no software version"},
      {"one half missing", current(kUuidLow, 0, kVersion), "identity out of range"},
      {"half below the range", current(kLowest - 1, kUuidHigh, kVersion), "identity out of range"},
      {"half above the range", current(kUuidLow, kHighest + 1, kVersion), "identity out of range"},
      {"older file, small identity", v2.SerializeAsString(), "identity out of range"},
      {"the range's own ends", current(kLowest, kHighest, kVersion), nullptr},
  };
  for (const auto& c : kCases) {
    log_.Clear();
    WriteBytes(file_, c.bytes);
    auto config = Load();
    EXPECT_EQ(static_cast<bool>(config), c.reason == nullptr) << c.what;
    if (c.reason == nullptr) continue;
    // The reason in brackets is compared as well, so a case cannot pass by being refused on other
    // grounds.
    EXPECT_TRUE(Logged("Invalid Tolva config file: " + get_config_path() + " (" + c.reason + ")"))
        << c.what << "\n"
        << log_.Text();
    EXPECT_TRUE(Logged("tolvactl restore config")) << c.what;
    EXPECT_EQ(ReadBytes(file_), c.bytes) << c.what;
    // The refusal comes before any upgrade step, so no copy is made, not even for the version 2
    // case.
    EXPECT_FALSE(fs::exists(file_.string() + ".bak")) << c.what;
  }
}

// A file cut short between two fields still decodes. Once the cut keeps the
// configuration version it lacks the software version (the last field) and
// is refused; a cut before it looks like a version-0 file, whose upgrade
// keeps the file as it was beside it.
TEST_F(ConfigStoreTest, FileCutAtAFieldBoundary) {
  {
    // One drive and one group put map entries into the file besides the plain numbers, so that
    // there are field boundaries before the configuration version to cut at.
    auto config = Load();
    ASSERT_TRUE(config);
    ASSERT_EQ(config->AddPhysicalDrive("nqn.cut:0", tvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0), 0);
    config->AddDriveGroup(tvapi::DGM_RAID1, tvapi::DGIT_DEFAULT, {});
    ASSERT_EQ(config->Save(), 0);
  }
  const std::string whole = ReadBytes(file_);
  namespace wire = google::protobuf::internal;
  // Walks the top-level fields of the encoded message. SkipField passes over a value with its
  // nested contents, so CurrentPosition is then the offset just after the field, a place where a
  // cut still parses. Each map entry is a field of its own and repeats its map's number. ReadTag
  // returns 0 at the end of the input and so ends the loop.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(whole.data()),
                                            static_cast<int>(whole.size()));
  std::vector<std::pair<int, size_t>> ends;  // field number, end of the field
  while (uint32_t tag = in.ReadTag()) {
    ASSERT_TRUE(wire::WireFormatLite::SkipField(&in, tag));
    ends.emplace_back(wire::WireFormatLite::GetTagFieldNumber(tag), in.CurrentPosition());
  }
  // The expectations below rest on this: every shorter cut lacks the software version. A field
  // written after number 16 would stop the test here instead of giving misleading results in the
  // loop.
  ASSERT_EQ(ends.back().first, 16);  // tolva_ver comes last
  bool has_version = false;
  int refused = 0;
  // The last end is left out because a cut there is the whole file, which loads.
  for (size_t i = 0; i + 1 < ends.size(); ++i) {
    // Stays true once set: the cuts grow, so each later one contains field 8 as well.
    has_version = has_version || ends[i].first == 8;
    const std::string cut = whole.substr(0, ends[i].second);
    // An upgrade in an earlier round leaves a copy behind, which would upset the checks on this
    // round's copy.
    fs::remove(file_.string() + ".bak");
    WriteBytes(file_, cut);
    auto config = Load();
    EXPECT_EQ(static_cast<bool>(config), !has_version) << "cut after field " << ends[i].first;
    if (has_version) {
      ++refused;
      EXPECT_EQ(ReadBytes(file_), cut);
      EXPECT_FALSE(fs::exists(file_.string() + ".bak"));
    } else {
      EXPECT_EQ(ReadBytes(fs::path(file_.string() + ".bak")), cut);
    }
  }
  EXPECT_GE(refused, 4);  // after config_ver, config_epoch, uuid_low and uuid_high
}

// An upgrade rewrites the file only after its bytes are kept in "<file>.bak";
// two upgrades in one load keep the file as it was before the first.
TEST_F(ConfigStoreTest, UpgradeKeepsTheOriginalBeside) {
  // This file needs two upgrades: configuration version 3 to 4, and software version 1.2.2-1 to
  // the running one. Each saves once, so epoch 7 becomes 8 and then 9.
  tvapi::TolvaConfig v3;
  v3.set_config_ver(3);
  v3.set_config_epoch(7);
  v3.set_uuid_low(kUuidLow);
  v3.set_uuid_high(kUuidHigh);
  v3.set_tolva_ver(EncodeVersion(1, 2, 2, 1));
  const std::string original = v3.SerializeAsString();
  const fs::path copy = file_.string() + ".bak";

  // The copy cannot be written: nothing is upgraded.
  WriteBytes(file_, original);
  // Fails the opening of the temporary name under which the copy is written. The fault works once,
  // so the second Load below goes through without clearing it.
  sim::Machine::Current().AddFault(
      {"CreateFileW", get_config_path() + ".bak.tmp", std::nullopt, 5, false, 1});
  EXPECT_FALSE(Load());
  EXPECT_TRUE(Logged("Failed to keep the config file"));
  EXPECT_EQ(ReadBytes(file_), original);

  auto config = Load();
  ASSERT_TRUE(config);
  // Comparing with the bytes from before both upgrades catches a second upgrade that overwrites
  // the copy with the half-upgraded file.
  EXPECT_EQ(ReadBytes(copy), original);
  tvapi::TolvaConfig stored = Decode(ReadBytes(file_));
  EXPECT_EQ(stored.config_ver(), 4u);
  EXPECT_EQ(stored.tolva_ver(), EncodeVersion(1, 2, 6, 185));
  EXPECT_EQ(stored.config_epoch(), 9u);  // one save per upgrade

  // A current file is loaded without a copy being made.
  fs::remove(copy);
  ASSERT_TRUE(Load());
  EXPECT_FALSE(fs::exists(copy));
}

// The software version equals the running one, so the configuration upgrade is the sole reason to
// save and the epoch goes from 40 to 41.
TEST_F(ConfigStoreTest, Version2FileIsUpgradedAndSavedOnce) {
  tvapi::TolvaConfig v2;
  v2.set_config_ver(2);
  v2.set_config_epoch(40);
  v2.set_tolva_ver(EncodeVersion(1, 2, 6, 185));
  v2.set_uuid_low(kUuidLow);
  v2.set_uuid_high(kUuidHigh);
  // Version 2 keeps drives in two maps: id to guid, and guid to record. The upgrade joins them
  // into pd_map_v3, which is keyed by id and carries the guid inside the record.
  for (int id : {0, 1}) {
    std::string guid = "nqn.test:" + std::to_string(id);
    (*v2.mutable_pd_id_map())[id] = guid;
    tvapi::PhysicalDriveConfig& legacy = (*v2.mutable_pd_map())[guid];
    legacy.set_pd_id(id);
    legacy.set_dg_id(0);
    legacy.set_flags(tvapi::PDF_USED);
  }
  tvapi::DriveGroupConfig& group = (*v2.mutable_dg_map())[0];
  group.set_dg_id(0);
  group.set_flags(tvapi::DGF_INIT);
  group.set_sync_pos(7);
  (*group.mutable_virtual_drives_map())[0].set_block_num(10);
  Store(v2);

  auto config = Load();
  ASSERT_TRUE(config);
  EXPECT_TRUE(Logged("Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(Logged("TOLVA config upgrade done"));
  tvapi::TolvaConfig stored = Decode(ReadBytes(file_));
  EXPECT_EQ(stored.config_ver(), 4u);
  EXPECT_EQ(stored.config_epoch(), 41u);   // one save
  EXPECT_EQ(stored.uuid_low(), kUuidLow);  // the identity stays from version 2 on
  ASSERT_EQ(stored.pd_map_v3().size(), 2u);
  for (const auto& [id, record] : stored.pd_map_v3()) {
    EXPECT_EQ(record.guid(), "nqn.test:" + std::to_string(id));
    EXPECT_EQ(record.flags(), tvapi::PDF_USED | tvapi::PDF_NO_METADATA);
    EXPECT_EQ(record.pd_type(), tvapi::PDT_NVME_PCI);
    EXPECT_EQ(record.timeout_ms(), 120000u);
    // The low six bits of an object uuid hold its type, and the bits from 22 up come from the
    // time. A time part of zero would mean that only the type had been filled in.
    EXPECT_EQ(record.uuid() & 0x3F, kUuidTypePhysicalDrive);
    EXPECT_NE(record.uuid() >> 22, 0u);
  }
  EXPECT_EQ(stored.pd_map().size(), 2u);  // the legacy maps stay
  EXPECT_EQ(stored.dg_map().at(0).init_type(), tvapi::DGIT_BACKGROUND);
  EXPECT_EQ(stored.dg_map().at(0).uuid() & 0x3F, kUuidTypeDriveGroup);
  EXPECT_EQ(stored.dg_map().at(0).virtual_drives_map().at(0).uuid() & 0x3F, kUuidTypeVirtualDrive);
}

// Runs small files of several versions through the upgrade to show which steps apply from which
// version, with one group and a few virtual drives in each.
TEST_F(ConfigStoreTest, UpgradeSteps) {
  struct Case {
    const char* what;
    uint32_t version;
    std::vector<std::pair<int32_t, uint64_t>> vds;  // id, block_num
    bool ok;
    std::vector<uint64_t> offsets;  // by id, when ok
    int32_t cache;                  // expected cache_dg_vd_id of every VD
    bool new_identity;
  };
  // Stored offsets are 100 * (id + 1). Version 0 replaces them with a running sum of the sizes:
  // 10, 20 and 5 blocks give offsets 0, 10 and 30. Version 1 keeps 100 and 200. Both get a new
  // identity and have the cache reference 77 reset to -1, while version 3 keeps both. In the last
  // case id 1 does not exist, so the packing cannot be done and the load fails.
  const Case kCases[] = {
      {"v0 packs the drives", 0, {{0, 10}, {1, 20}, {2, 5}}, true, {0, 10, 30}, -1, true},
      {"v1 keeps offsets", 1, {{0, 10}, {1, 20}}, true, {100, 200}, -1, true},
      {"v3 only adds uuids", 3, {{0, 10}}, true, {100}, 77, false},
      {"v0 with a gap", 0, {{0, 10}, {2, 20}}, false, {}, 0, false},
  };
  for (const Case& c : kCases) {
    tvapi::TolvaConfig stored;
    stored.set_config_ver(c.version);
    stored.set_tolva_ver(EncodeVersion(1, 2, 6, 185));
    stored.set_uuid_low(kUuidLow);
    stored.set_uuid_high(kUuidHigh);
    // Indexing creates group 0 when it is not there yet, so this reference leads straight to the
    // virtual drives of a new group.
    auto& vds = *(*stored.mutable_dg_map())[0].mutable_virtual_drives_map();
    for (const auto& [id, blocks] : c.vds) {
      vds[id].set_vd_id(id);
      vds[id].set_block_num(blocks);
      vds[id].set_block_offset(100 * (id + 1));
      vds[id].set_cache_dg_vd_id(77);
    }
    Store(stored);
    auto config = Load();
    ASSERT_EQ(static_cast<bool>(config), c.ok) << c.what;
    if (!c.ok) {
      // The starting version can be written out because the one failing case is a version 0 file.
      EXPECT_TRUE(Logged("Failed to upgrade config from version 0 to 4")) << c.what;
      continue;
    }
    const auto& loaded = config->message().dg_map().at(0).virtual_drives_map();
    for (size_t id = 0; id < c.offsets.size(); ++id) {
      EXPECT_EQ(loaded.at(id).block_offset(), c.offsets[id]) << c.what << " vd " << id;
      EXPECT_EQ(loaded.at(id).cache_dg_vd_id(), c.cache) << c.what;
      EXPECT_EQ(loaded.at(id).uuid() & 0x3F, kUuidTypeVirtualDrive) << c.what;
    }
    EXPECT_EQ(config->message().uuid_low() != kUuidLow, c.new_identity) << c.what;
  }
}

// The id map names a guid that has no record. The upgrade fails rather than invent an empty drive.
// The file has neither identity nor software version, yet the load gets as far as the upgrade, as
// the logged message shows.
TEST_F(ConfigStoreTest, UpgradeRefusesMissingLegacyRecord) {
  tvapi::TolvaConfig stored;
  stored.set_config_ver(2);
  (*stored.mutable_pd_id_map())[0] = "nqn.gone";
  Store(stored);
  EXPECT_FALSE(Load());
  EXPECT_TRUE(Logged("Failed to upgrade config from version 2 to 4"));
}

// Covers what happens to drive groups when a file from an older engine is loaded: some are marked
// dirty, and a running initialization or resync starts again from the beginning.
TEST_F(ConfigStoreTest, RunningVersionAdjustsDriveGroups) {
  enum Member { kSound, kAbsent, kFailed };
  struct Group {
    int32_t mode;
    uint32_t flags;
    std::vector<Member> members;
    uint32_t expect_flags;
    uint64_t expect_sync;
  };
  // Every group starts with sync position 9. The clean RAID5 and RAID6 groups become dirty and
  // keep the position; INIT and RESYNC keep their flag and fall back to 0. RAID0, a group under
  // rescue, and the mirrors with an absent or failed member stay as they are. A RAID6 group
  // without members counts as having none that is absent or failed, so it becomes dirty too.
  const std::vector<Group> kGroups = {
      {tvapi::DGM_RAID5, 0, {kSound, kSound}, tvapi::DGF_DIRTY, 9},
      {tvapi::DGM_RAID5, tvapi::DGF_INIT, {kSound}, tvapi::DGF_INIT, 0},
      {tvapi::DGM_RAID1, tvapi::DGF_RESYNC, {kSound}, tvapi::DGF_RESYNC, 0},
      {tvapi::DGM_RAID0, 0, {kSound}, 0, 9},
      {tvapi::DGM_RAID5, tvapi::DGF_RESCUE, {kSound}, tvapi::DGF_RESCUE, 9},
      {tvapi::DGM_RAID1, 0, {kSound, kAbsent}, 0, 9},
      {tvapi::DGM_RAID1, 0, {kFailed, kSound}, 0, 9},
      {tvapi::DGM_RAID6, 0, {}, tvapi::DGF_DIRTY, 9},
  };
  // The two versions lie on either side of the limit: 1.2.2 with the highest build number is still
  // adjusted, 1.2.3 with build 0 no longer is.
  const struct {
    uint64_t tolva_ver;
    bool adjusted;
  } kVersions[] = {{EncodeVersion(1, 2, 2, 65535), true}, {EncodeVersion(1, 2, 3, 0), false}};
  for (const auto& version : kVersions) {
    tvapi::TolvaConfig stored;
    stored.set_config_ver(4);
    stored.set_uuid_low(kUuidLow);
    stored.set_uuid_high(kUuidHigh);
    stored.set_tolva_ver(version.tolva_ver);
    // The set is filled again from the table below, with the absent members left out.
    present_.clear();
    for (size_t g = 0; g < kGroups.size(); ++g) {
      tvapi::DriveGroupConfig& group = (*stored.mutable_dg_map())[g];
      group.set_mode(static_cast<tvapi::DriveGroupMode>(kGroups[g].mode));
      group.set_flags(kGroups[g].flags);
      group.set_sync_pos(9);
      for (size_t m = 0; m < kGroups[g].members.size(); ++m) {
        // The name encodes its place in the table, so g5m1 in the log is member 1 of group 5, the
        // absent one.
        std::string guid = "g" + std::to_string(g) + "m" + std::to_string(m);
        (*group.mutable_physical_drives_map())[m] = guid;
        tvapi::PhysicalDriveConfig& record = (*stored.mutable_pd_map())[guid];
        record.set_guid(guid);
        if (kGroups[g].members[m] == kFailed) record.set_flags(tvapi::PDF_ERROR);
        if (kGroups[g].members[m] != kAbsent) present_.insert(guid);
      }
    }
    Store(stored);
    auto config = Load();
    ASSERT_TRUE(config);
    // The stored software version rises to the running one in both rounds, whether or not groups
    // were adjusted.
    EXPECT_EQ(config->message().tolva_ver(), EncodeVersion(1, 2, 6, 185));
    for (size_t g = 0; g < kGroups.size(); ++g) {
      const auto& group = config->message().dg_map().at(g);
      EXPECT_EQ(group.flags(), version.adjusted ? kGroups[g].expect_flags : kGroups[g].flags) << g;
      EXPECT_EQ(group.sync_pos(), version.adjusted ? kGroups[g].expect_sync : 9u) << g;
    }
  }
  EXPECT_TRUE(Logged("Not found guid: g5m1"));
  EXPECT_TRUE(
      Logged("Detected old Tolva version 1.2.2-65535; upgrade Tolva version to v1.2.6-185..."));
}

// The build part holds at most 65535, so build 70000 is lowered to that and the change is logged.
TEST_F(ConfigStoreTest, RunningVersionText) {
  auto options = Options();
  options.running_version = "1.2.6-70000.gabc";
  auto config = TolvaConfig::Load(options);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->message().tolva_ver(), EncodeVersion(1, 2, 6, 65535));
  EXPECT_TRUE(Logged("Local build number 70000 detected; Build number set to 65535"));

  // Text that cannot be read as a version fails the load even though a good file exists by now.
  options.running_version = "not a version";
  EXPECT_FALSE(TolvaConfig::Load(options));
  // A stored version above the running one is kept.
  options.running_version = "1.0.0-1";
  config = TolvaConfig::Load(options);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->message().tolva_ver(), EncodeVersion(1, 2, 6, 65535));
}

// Ids run from 0 to 31. Taking 0, 1 and 3 first leaves a hole at 2, so a request of -1 shows that
// the lowest free id is chosen and not the one after the highest.
TEST_F(ConfigStoreTest, PhysicalDriveIds) {
  auto config = Load();
  ASSERT_TRUE(config);
  for (int id : {0, 1, 3}) {
    ASSERT_EQ(
        config->AddPhysicalDrive("d" + std::to_string(id), tvapi::PDT_NVME_PCI, 0, id, 0, 0, 0),
        id);
  }
  const struct {
    int32_t requested;
    int result;
  } kCases[] = {
      {-1, 2},              // lowest free id
      {3, kConfigIdInUse},  // taken: refused, not replaced
      {31, 31},
      {32, kConfigIdOutOfRange},
      {-7, -7},  // returned unchanged
  };
  // The cases build on each other: the first takes id 2 and the third takes 31, which with the
  // three from above makes the five records counted below.
  for (const auto& c : kCases) {
    EXPECT_EQ(config->AddPhysicalDrive("new" + std::to_string(c.requested), tvapi::PDT_NVME_PCI, 0,
                                       c.requested, 0, 0, 0),
              c.result)
        << c.requested;
  }
  std::string guid;
  ASSERT_EQ(config->GetPhysicalDriveGuid(3, &guid), 0);
  EXPECT_EQ(guid, "d3");
  EXPECT_EQ(config->GetPhysicalDriveGuid(4, &guid), -2);
  EXPECT_EQ(config->message().pd_map_v3().size(), 5u);

  // A new drive belongs to no group and has no rebuild under way; -1 and UINT64_MAX stand for
  // that.
  const auto& record = config->message().pd_map_v3().at(2);
  EXPECT_EQ(record.dg_id(), -1);
  EXPECT_EQ(record.rebuild_pos(), UINT64_MAX);
  EXPECT_EQ(record.uuid() & 0x3F, kUuidTypePhysicalDrive);
  // The same guid is added again and again, so ids alone limit the number of records here. With
  // five in place, 27 more fit before the call returns a negative result and ends the loop.
  while (config->AddPhysicalDrive("fill", tvapi::PDT_FAKE, 0, -1, 0, 0, 0) >= 0) {
  }
  EXPECT_EQ(config->message().pd_map_v3().size(), 32u);
  EXPECT_EQ(config->AddPhysicalDrive("more", tvapi::PDT_FAKE, 0, -1, 0, 0, 0), -28);
  config->RemovePhysicalDrive(3);
  // A uuid other than 0 is taken as given. The earlier calls passed 0 and got a newly made one.
  EXPECT_EQ(config->AddPhysicalDrive("again", tvapi::PDT_FAKE, 0, 3, 0, 0, 42), 3);
  EXPECT_EQ(config->message().pd_map_v3().at(3).uuid(), 42u);
}

// Eight sectors make one block, so 1000000008 sectors are 125000001 blocks per member. RAID5
// counts 3 of 4 members (375000003) and RAID6 counts 2 (250000002). RAID10 also counts 2 of 4 but
// is rounded down, to 250000000.
TEST_F(ConfigStoreTest, DriveGroupsAndVirtualDrives) {
  const struct {
    int32_t mode;
    uint64_t members;
    uint64_t blocks;
  } kSizes[] = {
      {tvapi::DGM_RAID0, 4, 4 * 125000001ull}, {tvapi::DGM_RAID1, 2, 125000001ull},
      {tvapi::DGM_RAID10, 4, 250000000ull},    {tvapi::DGM_RAID5, 4, 375000003ull},
      {tvapi::DGM_RAID6, 4, 250000002ull},
  };
  for (const auto& s : kSizes) {
    EXPECT_EQ(DriveGroupBlocks(s.mode, 1000000008ull, s.members), s.blocks) << s.mode;
  }

  auto config = Load();
  ASSERT_TRUE(config);
  std::vector<DriveGroupMember> members;
  for (int id = 0; id < 4; ++id) {
    ASSERT_EQ(
        config->AddPhysicalDrive("m" + std::to_string(id), tvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0),
        id);
    DriveGroupMember member;
    member.drive = {id, 0, tvapi::PDF_USED, 5, 20000};
    member.guid = "m" + std::to_string(id);
    // One member is smaller than the others. The smallest sets the share of each, so the RAID5
    // group comes to 3 * 125000001 blocks.
    member.usable_sectors = id == 2 ? 1000000008ull : 2000000000ull;
    members.push_back(member);
  }
  // The returned pointer refers to the record inside the configuration. RAID5 with the default
  // initialization starts with DGF_INIT at position 0, whereas the two groups made below start
  // without it and at UINT64_MAX.
  tvapi::DriveGroupConfig* raid5 =
      config->AddDriveGroup(tvapi::DGM_RAID5, tvapi::DGIT_DEFAULT, members);
  EXPECT_EQ(raid5->dg_id(), 0);
  EXPECT_EQ(raid5->block_num(), 375000003ull);
  EXPECT_EQ(raid5->flags(), tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_INIT);
  EXPECT_EQ(raid5->sync_pos(), 0u);
  EXPECT_EQ(raid5->rebuild_speed(), tvapi::RBS_HIGH);
  EXPECT_EQ(raid5->physical_drives_map().at(2), "m2");
  // Adding a group also writes to its members' drive records: the group id and the timeout given
  // with the member.
  EXPECT_EQ(config->message().pd_map_v3().at(1).dg_id(), 0);
  EXPECT_EQ(config->message().pd_map_v3().at(1).timeout_ms(), 20000u);

  // One flagged member is enough here: both groups below come out at RBS_LOW, where the group
  // without a flagged member got RBS_HIGH.
  members[3].backend_flag = true;
  for (auto [mode, init] : {std::pair{tvapi::DGM_RAID0, tvapi::DGIT_DEFAULT},
                            std::pair{tvapi::DGM_RAID1, tvapi::DGIT_FORCE_CLEAN}}) {
    tvapi::DriveGroupConfig* group = config->AddDriveGroup(mode, init, members);
    EXPECT_EQ(group->flags(), tvapi::DGF_SKIP_HEAD_STRIPE) << mode;
    EXPECT_EQ(group->sync_pos(), UINT64_MAX) << mode;
    EXPECT_EQ(group->rebuild_speed(), tvapi::RBS_LOW) << mode;
  }

  // AddVirtualDrive calls this with the id it has chosen and the size in blocks, so the serial can
  // depend on both. Model and serial are then joined behind the fixed prefix to form the nqn.
  auto serial = [](int32_t vd_id, uint64_t blocks) {
    return "S" + std::to_string(vd_id) + "x" + std::to_string(blocks);
  };
  tvapi::VirtualDriveConfig* vd = config->AddVirtualDrive(0, serial, 0, 100);
  ASSERT_NE(vd, nullptr);
  EXPECT_EQ(vd->vd_id(), 0);
  EXPECT_EQ(vd->model(), "SER0001");
  EXPECT_EQ(vd->serial(), "S0x100");
  EXPECT_EQ(vd->nqn(), std::string(kVirtualDriveNqnPrefix) + "SER0001S0x100");
  EXPECT_EQ(vd->fw_rev(), "0.01");
  EXPECT_EQ(vd->cache_dg_vd_id(), -1);
  EXPECT_EQ(vd->uuid() & 0x3F, kUuidTypeVirtualDrive);
  EXPECT_EQ(config->AddVirtualDrive(0, serial, 100, 50)->vd_id(), 1);
  // There is no group 9, so the result is null and not a newly created group.
  EXPECT_EQ(config->AddVirtualDrive(9, serial, 0, 1), nullptr);
  // The reference packs two numbers: the group in the upper 16 bits and the virtual drive in the
  // lower ones, here 2 and 0.
  config->UpdateVirtualDriveCache(0, 1, (2 << 16) | 0, true);
  EXPECT_EQ(config->message().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), 2 << 16);

  DriveGroupUpdate update;
  update.dg_id = 0;
  update.flags = tvapi::DGF_DIRTY;
  update.sync_pos = 77;
  update.rebuild_speed = tvapi::RBS_NORMAL;
  // Places in the group follow the order of this list, so m3 moves to place 0. Drive records are
  // found by the drive's own id instead, which is why the rebuild position ends up in record 3.
  update.members = {members[3], members[1]};
  update.members[0].drive.rebuild_pos = 1234;
  config->UpdateDriveGroup(update);
  const auto& group = config->message().dg_map().at(0);
  EXPECT_EQ(group.sync_pos(), 77u);
  EXPECT_EQ(group.physical_drives_map().at(0), "m3");
  EXPECT_EQ(config->message().pd_map_v3().at(3).rebuild_pos(), 1234u);

  // The top byte becomes the domain and the lower 24 bits the rest: 0x12abcdef splits into 0x12
  // and 0xabcdef.
  config->SetPhysicalDriveSlot(0, 0x12abcdef);
  EXPECT_EQ(config->message().pd_map_v3().at(0).backup_slot_domain(), 0x12u);
  EXPECT_EQ(config->message().pd_map_v3().at(0).backup_slot_bdf(), 0xabcdefu);
  config->RemoveVirtualDrive(0, 1);
  config->RemoveDriveGroup(2);
  EXPECT_EQ(config->message().dg_map().at(0).virtual_drives_map().size(), 1u);
  EXPECT_EQ(config->message().dg_map().size(), 2u);
}

TEST_F(ConfigStoreTest, SedKeys) {
  // The key is XORed with the identifier read backwards and repeated: z, y, x, z, y, x for a
  // six-byte key. Applying the same mix again gives the key back.
  EXPECT_EQ(CombineSedKey("abcdef", "xyz"),
            std::string({'a' ^ 'z', 'b' ^ 'y', 'c' ^ 'x', 'd' ^ 'z', 'e' ^ 'y', 'f' ^ 'x'}));
  auto config = Load();
  ASSERT_TRUE(config);
  // Save refuses text that is not UTF-8, so these bytes show that a key is stored in a form that
  // passes that check. The length makes the identifier repeat.
  const std::string key = "s3cr\xc3\xa9t-\xff\x80-key-longer-than-its-id";  // not UTF-8
  config->SetSedKey("nqn.a", 0, key);
  config->SetSedKey("nqn.a", 1, "range one");
  EXPECT_TRUE(config->HasSedKey("nqn.a", 0));
  EXPECT_EQ(config->GetSedKey("nqn.a", 0), key);
  EXPECT_EQ(config->GetSedKey("nqn.b", 0), "");
  // Decoding under another drive's identifier must not give the key.
  EXPECT_NE(
      DecodeSedKey(config->message().sed_conf().key_map().at("nqn.a").range_key().at(0), "nqn.b"),
      key);
  // The drive is added after its key was set, and the record in memory receives the range 0 key in
  // the clear. The save below must keep that copy out of the file.
  ASSERT_EQ(config->AddPhysicalDrive("nqn.a", tvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0), 0);
  EXPECT_EQ(config->message().pd_map_v3().at(0).sed_key(), key);  // for the drive's bring-up

  ASSERT_EQ(config->Save(), 0);
  const std::string bytes = ReadBytes(file_);
  EXPECT_EQ(bytes.find("s3cr"), std::string::npos);  // never in the clear
  EXPECT_EQ(bytes.find("range one"), std::string::npos);
  EXPECT_FALSE(Logged("s3cr"));

  auto reloaded = Load();  // the key cannot make the file unloadable
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->GetSedKey("nqn.a", 0), key);
  EXPECT_EQ(reloaded->message().pd_map_v3().at(0).sed_key(), "");  // the key map holds it

  // Ranges are removed one by one. The drive's entry stays while a range is left and goes with the
  // last one; removing a key that does not exist does no harm.
  reloaded->RemoveSedKey("nqn.a", 0);
  EXPECT_TRUE(reloaded->HasSedKey("nqn.a", 1));
  reloaded->RemoveSedKey("nqn.a", 1);
  EXPECT_EQ(reloaded->message().sed_conf().key_map().count("nqn.a"), 0u);
  reloaded->RemoveSedKey("nqn.none", 3);

  // Older files: the key map holds the combined bytes, records a clear key.
  tvapi::TolvaConfig old;
  old.set_config_ver(4);
  old.set_uuid_low(kUuidLow);
  old.set_uuid_high(kUuidHigh);
  old.set_tolva_ver(EncodeVersion(1, 2, 6, 185));
  (*(*old.mutable_sed_conf()->mutable_key_map())["nqn.c"].mutable_range_key())[0] =
      CombineSedKey("plainkey", "nqn.c");
  auto& record = (*old.mutable_pd_map_v3())[0];
  record.set_guid("nqn.c");
  record.set_sed_key("plainkey");
  Store(old);
  auto legacy = Load();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->GetSedKey("nqn.c", 0), "plainkey");
  // The clear key stays in the record in memory for the drive's use, while the file written next
  // no longer contains it.
  EXPECT_EQ(legacy->message().pd_map_v3().at(0).sed_key(), "plainkey");
  ASSERT_EQ(legacy->Save(), 0);
  EXPECT_EQ(ReadBytes(file_).find("plainkey"), std::string::npos);
}

// True when `bytes` hold `key` in any form anyone with the code can read: in
// the clear, mixed with the drive's identifier, or that in hex.
bool HoldsReadableKey(const std::string& bytes, const std::string& key,
                      const std::string& identifier) {
  // The encoded form is a fixed prefix followed by hex digits. Dropping the prefix lets the search
  // find the digits even where the prefix is not beside them.
  const std::string hex = EncodeSedKey(key, identifier).substr(kHexForm.size());
  for (const std::string& form : {key, CombineSedKey(key, identifier), hex})
    if (bytes.find(form) != std::string::npos) return true;
  return false;
}

// Saves one key to both destinations, the file and a drive's metadata copy, and looks for readable
// traces in each.
TEST_F(ConfigStoreTest, SedKeysAreSealedInTheFileAndTheDriveCopies) {
  auto config = Load();
  ASSERT_TRUE(config);
  const std::string key = "drive-key-0123456789";
  ASSERT_EQ(config->SetSedKey("nqn.sealed", 0, key), 0u);
  ASSERT_EQ(config->AddPhysicalDrive("nqn.sealed", tvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0), 0);
  auto drive = std::make_shared<TestFileDrive>(machine_.folder() / "pd0.img", 0, 256ull << 20);
  // The table is keyed by the drive's guid; Save writes a copy of the configuration to the
  // eligible drives in it.
  ConfigDriveTable drives = {{"nqn.sealed", drive}};
  ASSERT_EQ(config->Save(&drives), 0);

  const std::string file = ReadBytes(file_);
  const std::string stored = Decode(file).sed_conf().key_map().at("nqn.sealed").range_key().at(0);
  EXPECT_TRUE(IsProtectedForm(stored)) << stored;
  EXPECT_FALSE(HoldsReadableKey(file, key, "nqn.sealed"));
  // Reads the whole backing image, so the key would be found wherever on the drive it had been
  // written.
  EXPECT_FALSE(HoldsReadableKey(ReadBytes(drive->path()), key, "nqn.sealed"));
  EXPECT_FALSE(Logged(key));

  // A sealed key is bound to its drive: moved under another identifier it
  // does not open.
  std::string opened;
  EXPECT_NE(UnprotectSedKey(stored, "nqn.other", &opened), 0u);
  EXPECT_EQ(Load()->GetSedKey("nqn.sealed", 0), key);
}

// Files written before keys were sealed: each place an older engine kept a
// key still gives it, and the first save seals it (a version 2 file is
// upgraded and saved at load).
TEST_F(ConfigStoreTest, OlderKeyFormsStillLoadAndAreSealedAtTheNextSave) {
  const std::string id = "nqn.old";
  const std::string key = "old-form-key";
  struct Case {
    const char* where;
    // Puts the key in its old place. It runs after the common fields are set, just before the file
    // is stored.
    std::function<void(tvapi::TolvaConfig*)> place;
    uint32_t version = 4;
  };
  auto in_map = [&](const std::string& stored) {
    // Captures by copy because the returned function outlives the call: `stored` is often bound to
    // a temporary that is gone by the time the function runs.
    return [=](tvapi::TolvaConfig* c) {
      (*(*c->mutable_sed_conf()->mutable_key_map())[id].mutable_range_key())[0] = stored;
    };
  };
  auto in_record = [&](const std::string& stored) {
    return [=](tvapi::TolvaConfig* c) {
      auto& record = (*c->mutable_pd_map_v3())[0];
      record.set_guid(id);
      record.set_sed_key(stored);
    };
  };
  const Case cases[] = {
      {"key map, hex form", in_map(EncodeSedKey(key, id))},
      {"key map, mixed bytes", in_map(CombineSedKey(key, id))},
      {"drive record, clear", in_record(key)},
      {"drive record, hex form", in_record(EncodeSedKey(key, id))},
      {"version 2 record, clear",
       [&](tvapi::TolvaConfig* c) {
         (*c->mutable_pd_id_map())[0] = id;
         (*c->mutable_pd_map())[id].set_sed_key(key);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    tvapi::TolvaConfig old;
    old.set_config_ver(c.version);
    old.set_uuid_low(kUuidLow);
    old.set_uuid_high(kUuidHigh);
    old.set_tolva_ver(EncodeVersion(1, 2, 6, 185));
    c.place(&old);
    Store(old);
    auto config = Load();
    ASSERT_TRUE(config);
    // The caller gets the key through the same call, wherever the older file kept it.
    EXPECT_EQ(config->GetSedKey(id, 0), key);
    ASSERT_EQ(config->Save(), 0);
    const std::string file = ReadBytes(file_);
    EXPECT_FALSE(HoldsReadableKey(file, key, id));
    // The sealed key is expected in the key map in each case, including those where the file had
    // it in a drive record alone.
    EXPECT_TRUE(IsProtectedForm(Decode(file).sed_conf().key_map().at(id).range_key().at(0)));
    EXPECT_EQ(Load()->GetSedKey(id, 0), key);
  }
}

// An upgrade keeps the file it replaces as "<file>.bak", for an administrator
// to take back; the keys that the load sealed are sealed there too (a
// record's key moves into the key map sealed), the rest is the file as it
// was, and the copy loads again with every key. A key that could not be
// sealed stays in the copy as in the file, so nothing is lost.
TEST_F(ConfigStoreTest, TheKeptOriginalHoldsTheSealedKeysAndTheRestAsItWas) {
  const std::string id = "nqn.kept";
  struct Case {
    const char* what;
    uint32_t config_ver;
    std::function<void(tvapi::TolvaConfig*)> place;
    // The keys that the kept copy must yield once opened, and that must be there again after the
    // copy is taken back.
    std::vector<std::pair<uint32_t, std::string>> keys;  // range, key
    bool seal_fails = false;
  };
  auto in_map = [&](uint32_t range, const std::string& stored) {
    return [=](tvapi::TolvaConfig* c) {
      (*(*c->mutable_sed_conf()->mutable_key_map())[id].mutable_range_key())[range] = stored;
    };
  };
  auto in_record = [&](const std::string& stored) {
    return [=](tvapi::TolvaConfig* c) {
      auto& record = (*c->mutable_pd_map_v3())[3];
      record.set_pd_id(3);
      record.set_guid(id);
      record.set_flags(tvapi::PDF_USED);
      record.set_sed_key(stored);
    };
  };
  // Applies two placements to one file, for cases with several ranges or with a key stored in two
  // places.
  auto both = [](auto first, auto second) {
    return [=](tvapi::TolvaConfig* c) {
      first(c);
      second(c);
    };
  };
  const Case cases[] = {
      {"key map, hex form, config upgrade",
       3,
       in_map(0, EncodeSedKey("hex-key", id)),
       {{0, "hex-key"}}},
      {"key map, mixed bytes, two ranges, running-version upgrade",
       4,
       both(in_map(0, CombineSedKey("mixed-key", id)), in_map(2, EncodeSedKey("range-two", id))),
       {{0, "mixed-key"}, {2, "range-two"}}},
      {"drive record only, clear", 3, in_record("record-key"), {{0, "record-key"}}},
      {"drive record, hex, and the key map",
       3,
       both(in_record(EncodeSedKey("both-key", id)), in_map(0, EncodeSedKey("both-key", id))),
       {{0, "both-key"}}},
      {"version 2 record, clear",
       2,
       [&](tvapi::TolvaConfig* c) {
         (*c->mutable_pd_id_map())[0] = id;
         (*c->mutable_pd_map())[id].set_sed_key("legacy-key");
         (*c->mutable_pd_map())[id].set_flags(tvapi::PDF_USED);
       },
       {{0, "legacy-key"}}},
      {"sealing fails",
       3,
       in_map(0, EncodeSedKey("unsealed-key", id)),
       {{0, "unsealed-key"}},
       true},
  };
  const fs::path copy = file_.string() + ".bak";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tvapi::TolvaConfig old;
    old.set_config_ver(c.config_ver);
    old.set_config_epoch(12);
    old.set_uuid_low(kUuidLow);
    old.set_uuid_high(kUuidHigh);
    // An older software version makes even the version 4 case an upgrade; without one no copy
    // would be written.
    old.set_tolva_ver(EncodeVersion(1, 2, 2, 1));
    (*old.mutable_dg_map())[0].set_dg_id(0);
    (*old.mutable_dg_map())[0].set_sync_pos(99);
    c.place(&old);
    const std::string original = old.SerializeAsString();
    WriteBytes(file_, original);
    fs::remove(copy);
    // The count of -1 keeps the fault active for each sealing attempt during the load, until
    // ClearFaults.
    if (c.seal_fails)
      machine_.machine().AddFault({"CryptProtectData", "", std::nullopt, 5, false, -1});
    auto config = Load();
    // Comes before the assertion, which may leave the test, and before the next case, whose load
    // must be able to seal.
    machine_.machine().ClearFaults();
    ASSERT_TRUE(config);
    const std::string kept = ReadBytes(copy);
    // Nothing was sealed, so the copy has to be identical to the file, and the checks for sealed
    // keys below do not apply.
    if (c.seal_fails) {
      EXPECT_EQ(kept, original);
      continue;
    }
    for (const auto& [range, key] : c.keys) {
      EXPECT_FALSE(HoldsReadableKey(kept, key, id)) << key;
      EXPECT_FALSE(Logged(key));
      const tvapi::TolvaConfig decoded = Decode(kept);
      std::string opened;
      ASSERT_EQ(
          UnprotectSedKey(decoded.sed_conf().key_map().at(id).range_key().at(range), id, &opened),
          0u);
      EXPECT_EQ(opened, key);
    }
    EXPECT_TRUE(Logged("are sealed"));
    // Apart from the keys, the copy is the file as it was.
    tvapi::TolvaConfig rest = Decode(kept);
    // Both sides have their keys removed and the rest compared as messages, since sealing changes
    // the bytes. The configuration version, epoch 12 and sync position 99 must still match, which
    // shows that the copy dates from before the upgrade.
    tvapi::TolvaConfig expected = old;
    for (tvapi::TolvaConfig* m : {&rest, &expected}) {
      m->clear_sed_conf();
      for (auto& [pd, record] : *m->mutable_pd_map_v3()) record.clear_sed_key();
      for (auto& [guid, record] : *m->mutable_pd_map()) record.clear_sed_key();
    }
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(rest, expected))
        << rest.DebugString();
    // Taken back, the copy is upgraded again and gives every key.
    config.reset();
    fs::copy_file(copy, file_, fs::copy_options::overwrite_existing);
    auto restored = Load();
    ASSERT_TRUE(restored);
    for (const auto& [range, key] : c.keys) EXPECT_EQ(restored->GetSedKey(id, range), key);
  }
}

// Keys that cannot be sealed or opened are never lost: an edit is kept whole
// or not at all, a key that an older file holds stays as it was, and a key
// sealed on another machine stays in the file as it came.
TEST_F(ConfigStoreTest, SedKeysThatCannotBeSealedOrOpenedAreKept) {
  auto config = Load();
  ASSERT_TRUE(config);
  // Two drives are changed in one call, so that a failure to seal one key would show if the other
  // had been kept.
  tvapi::SedConfig edit;
  (*(*edit.mutable_key_map())["nqn.a"].mutable_range_key())[0] = "secret-a";
  (*(*edit.mutable_key_map())["nqn.b"].mutable_range_key())[0] = "secret-b";
  machine_.machine().AddFault({"CryptProtectData", "", std::nullopt, 5, false, 1, 1});
  // The result is the error of the failed system call. The same edit succeeds on the next attempt,
  // because the fault is used up.
  EXPECT_EQ(config->SetSedKeys(edit), 5u);
  EXPECT_FALSE(config->HasSedKey("nqn.a", 0));
  EXPECT_FALSE(config->HasSedKey("nqn.b", 0));
  ASSERT_EQ(config->SetSedKeys(edit), 0u);
  ASSERT_EQ(config->Save(), 0);

  // An older file while sealing fails: the key still opens, and the next
  // load seals it.
  tvapi::TolvaConfig old = Decode(ReadBytes(file_));
  (*(*old.mutable_sed_conf()->mutable_key_map())["nqn.c"].mutable_range_key())[0] =
      EncodeSedKey("secret-c", "nqn.c");
  Store(old);
  machine_.machine().AddFault({"CryptProtectData", "", std::nullopt, 5, false, 1});
  auto unsealed = Load();
  // Failing to seal does not fail the load. The key remains usable from its older form, and the
  // warning names the drive and range but not the key.
  ASSERT_TRUE(unsealed);
  EXPECT_TRUE(Logged("The SED key of drive nqn.c (range 0) could not be sealed: error 5"));
  EXPECT_EQ(unsealed->GetSedKey("nqn.c", 0), "secret-c");
  ASSERT_EQ(Load()->Save(), 0);
  EXPECT_FALSE(HoldsReadableKey(ReadBytes(file_), "secret-c", "nqn.c"));

  // The file taken to another machine, as a restore from a drive's copy
  // there gives it: the key does not open, the warning names the drive, and
  // the sealed key is saved again unchanged.
  const std::string sealed = Decode(ReadBytes(file_)).SerializeAsString();
  // Remembered because creating the second machine makes it the current one, and the test returns
  // to the first at the end.
  const fs::path first = machine_.folder();
  sim::TestMachine other;
  WriteBytes(other.machine().drive_c() / "Program Files/Quorvex/conf/tolva.conf", sealed);
  auto foreign = Load();
  ASSERT_TRUE(foreign);
  // A key that cannot be opened still counts as present but reads as an empty string, so an empty
  // result alone does not mean that there is no key.
  EXPECT_TRUE(foreign->HasSedKey("nqn.a", 0));
  EXPECT_EQ(foreign->GetSedKey("nqn.a", 0), "");
  EXPECT_TRUE(Logged("The SED key of drive nqn.a (range 0) cannot be opened on this machine"));
  EXPECT_FALSE(Logged("secret-a"));
  ASSERT_EQ(foreign->Save(), 0);
  const tvapi::TolvaConfig saved =
      Decode(ReadBytes(other.machine().drive_c() / "Program Files/Quorvex/conf/tolva.conf"));
  // Compares the sealed value itself: it has to pass through load and save untouched to open again
  // on its own machine, as the last step confirms.
  EXPECT_EQ(saved.sed_conf().key_map().at("nqn.a").range_key().at(0),
            Decode(sealed).sed_conf().key_map().at("nqn.a").range_key().at(0));
  sim::Machine::UseFolder(first);
  EXPECT_EQ(Load()->GetSedKey("nqn.a", 0), "secret-a");
}

// A deleted key is gone from the drive records too: no later save or load
// brings it back.
TEST_F(ConfigStoreTest, ADeletedSedKeyStaysDeleted) {
  // Runs the same steps with both ways of deleting, by drive and range and all at once.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all keys" : "one drive");
    auto config = Load();
    ASSERT_TRUE(config);
    ASSERT_EQ(config->SetSedKey("nqn.gone", 0, "deleted key"), 0u);
    // Added after the key is set so that the record takes its own copy; that copy is what a
    // deletion could leave behind and a later save bring back.
    ASSERT_EQ(config->AddPhysicalDrive("nqn.gone", tvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0), 0);
    if (all) {
      config->RemoveAllSedKeys();
    } else {
      config->RemoveSedKey("nqn.gone", 0);
    }
    EXPECT_EQ(config->message().pd_map_v3().at(0).sed_key(), "");
    ASSERT_EQ(config->Save(), 0);
    EXPECT_FALSE(HoldsReadableKey(ReadBytes(file_), "deleted key", "nqn.gone"));
    EXPECT_FALSE(Load()->HasSedKey("nqn.gone", 0));
    // Lets the second round begin with a new configuration. Otherwise the drive from the first
    // round would still hold id 0 and the expected id would be wrong.
    fs::remove(file_);
  }
}

// 0xc3 opens a two-byte character and '(' cannot continue it, so the name is not UTF-8. The check
// runs before anything changes: the file keeps its bytes and the epoch stays at 1, and the log
// names the field at fault.
TEST_F(ConfigStoreTest, InvalidUtf8IsRefusedBeforeSaving) {
  auto config = Load();
  ASSERT_TRUE(config);
  const std::string before = ReadBytes(file_);
  (*config->message().mutable_dg_map())[0].set_name("bad \xc3(");
  EXPECT_EQ(config->Save(), kConfigNotUtf8);
  EXPECT_EQ(ReadBytes(file_), before);
  EXPECT_EQ(config->message().config_epoch(), 1u);
  EXPECT_TRUE(Logged("tvapi.DriveGroupConfig.name"));
  (*config->message().mutable_dg_map())[0].set_name("good \xc3\xa9");
  EXPECT_EQ(config->Save(), 0);
}

// A change taken back leaves the consistency-check record where it was, as
// the manager that holds a pointer to it expects, with the snapshot's
// contents.
TEST_F(ConfigStoreTest, ARestoreKeepsTheConsistencyCheckRecordInPlace) {
  auto config = Load();
  ASSERT_TRUE(config);
  tvapi::CCConfig* record = config->message().mutable_cc_conf();
  record->mutable_cur_task()->set_cur_idx(3);
  const ConfigSnapshot before(*config);
  // Changes made after the snapshot: one inside the record that others point to, and one new
  // group. Restore must undo both.
  record->mutable_cur_task()->set_cur_idx(5);
  (*config->message().mutable_dg_map())[0].set_name("taken back");
  config->Restore(before);
  // The same address, not just equal contents: a restore that swapped in another record would
  // leave the holder's pointer aimed at something no longer part of the configuration.
  EXPECT_EQ(config->message().mutable_cc_conf(), record);
  EXPECT_EQ(record->cur_task().cur_idx(), 3);
  EXPECT_EQ(config->message().dg_map().count(0), 0u);
  // Still the message's own: written through, it is what a save encodes.
  record->mutable_cur_task()->set_cur_idx(7);
  EXPECT_EQ(Decode(config->message().SerializeAsString()).cc_conf().cur_task().cur_idx(), 7);
}

TEST_F(ConfigStoreTest, FailedReplaceKeepsTheOldFile) {
  auto config = Load();
  ASSERT_TRUE(config);
  const std::string before = ReadBytes(file_);
  // Lets the new contents be written but fails the move that puts them in place of the old file.
  sim::Machine::Current().AddFault({"MoveFileExW", "", std::nullopt, 5, false, 1});
  EXPECT_EQ(config->Save(), -5);
  EXPECT_EQ(ReadBytes(file_), before);
  EXPECT_TRUE(Logged("Failed to write config to file"));
  EXPECT_EQ(config->Save(), 0);
  // The failed attempt used up epoch 2, so the next save writes 3. A save refused for its
  // contents, as in InvalidUtf8IsRefusedBeforeSaving, uses none.
  EXPECT_EQ(Decode(ReadBytes(file_)).config_epoch(), 3u);
}

TEST_F(ConfigStoreTest, SaveWritesTheCopyToEligibleDrives) {
  auto config = Load();
  ASSERT_TRUE(config);
  constexpr uint64_t kCapacity = 256ull << 20;
  auto make = [&](int id) {
    return std::make_shared<TestFileDrive>(machine_.folder() / ("pd" + std::to_string(id) + ".img"),
                                           id, kCapacity);
  };
  // Two drives qualify for a copy, the online one and the rebuilding one. The other three are each
  // ruled out by a single property: type, flag or state.
  auto online = make(0);
  auto fake = make(1);
  fake->set_pd_type(tvapi::PDT_FAKE);
  auto legacy = make(2);
  legacy->set_flags(tvapi::PDF_NO_METADATA);
  auto offline = make(3);
  offline->set_state(tvapi::PDS_OFFLINE);
  auto rebuilding = make(4);
  rebuilding->set_state(tvapi::PDS_REBUILD);
  ConfigDriveTable drives = {{"a-online", online},
                             {"b-fake", fake},
                             {"c-legacy", legacy},
                             {"d-offline", offline},
                             {"e-rebuild", rebuilding}};
  ASSERT_EQ(config->Save(&drives), 0);

  const std::string file = ReadBytes(file_);
  const uint64_t area = online->area_offset();
  // The metadata area takes up the last 64 MiB, so on this 256 MiB drive it begins at 192 MiB.
  EXPECT_EQ(area, kCapacity - (64ull << 20));
  for (const auto& drive : {online, rebuilding}) {
    // The area starts with a 4096-byte header block, and the configuration's bytes follow directly
    // after it.
    std::string header_bytes = drive->ReadAt(area, 4096);
    TolvaMetaHeader header;
    std::memcpy(&header, header_bytes.data(), sizeof(header));
    // Compares 16 bytes, the closing zero included, which is why this is not a string comparison.
    EXPECT_EQ(std::memcmp(header_bytes.data(), "Tolvamark Magic\0", 16), 0);
    EXPECT_EQ(header.Version, 1u);
    // This checksum covers the first 64 bytes of the header; the configuration has a checksum of
    // its own, over exactly TolvaConfSize bytes.
    EXPECT_EQ(header.HeaderCrc, MetaCrc32(header_bytes.data(), 64));
    EXPECT_EQ(header.UuidLow, config->message().uuid_low());
    EXPECT_EQ(header.UuidHigh, config->message().uuid_high());
    std::string copy = drive->ReadAt(area + 4096, header.TolvaConfSize);
    EXPECT_EQ(copy, file);
    EXPECT_EQ(header.TolvaConfCrc, MetaCrc32(copy.data(), copy.size()));
    EXPECT_EQ(Decode(copy).config_epoch(), Decode(file).config_epoch());
    EXPECT_EQ(Decode(copy).config_epoch(), 2u);
  }
  for (const auto& drive : {fake, legacy, offline}) {
    // No request reached these drives, so they were not even read. ReadAt on the test drive does
    // not count as a request, so looking at the contents leaves the counter alone.
    EXPECT_EQ(drive->requests(), 0);
    EXPECT_EQ(drive->ReadAt(area, 16), std::string(16, '\0'));
  }

  // One failing drive: the file and the other drives still get the new copy.
  offline->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
  offline->set_fail_io(true);
  EXPECT_EQ(config->Save(&drives), -5);
  EXPECT_TRUE(Logged("Failed to write meta header to PD3 "));
  EXPECT_TRUE(Logged("Failed to write config to metadata"));
  // The save reports an error, yet the file and the online drive both hold epoch 3: one failing
  // drive does not undo the rest.
  EXPECT_EQ(Decode(ReadBytes(file_)).config_epoch(), 3u);
  EXPECT_EQ(Decode(online->ReadAt(area + 4096, ReadBytes(file_).size())).config_epoch(), 3u);

  // A configuration too large for the drives' region is refused before the
  // file or any drive is written; one that just fits is saved.
  offline->set_fail_io(false);
  const std::string saved = ReadBytes(file_);
  const int requests = online->requests();
  const std::string header = online->ReadAt(area, 4096);
  // A reference into the configuration itself, so both assignments below change what the next Save
  // encodes.
  auto& description = *(*config->message().mutable_dg_map())[0].mutable_description();
  description.assign(2u << 20, 'x');
  EXPECT_EQ(config->Save(&drives), -132);
  EXPECT_TRUE(Logged("Config not saved: "));
  EXPECT_EQ(ReadBytes(file_), saved);
  // The size is checked ahead of all writing: no request, no new header and no use of an epoch.
  EXPECT_EQ(online->requests(), requests);
  EXPECT_EQ(online->ReadAt(area, 4096), header);
  EXPECT_EQ(config->message().config_epoch(), 3u);
  // The earlier file had no group. The 16 bytes held back leave room for the tags and lengths that
  // wrap the description, which brings the result to just under 2 MiB.
  description.assign((2u << 20) - saved.size() - 16, 'x');
  EXPECT_EQ(config->Save(&drives), 0);
  EXPECT_LE(ReadBytes(file_).size(), 2u << 20);
  EXPECT_EQ(config->message().config_epoch(), 4u);
}

TEST(ObjectUuidTest, OneMillisecondPerUuid) {
  ManualClock clock(1700000000);
  // The random source always gives the same value, so two uuids can differ in their upper bits
  // through the clock alone.
  ObjectUuidMaker maker(&clock, [] { return 1u; });
  uint64_t first = maker.Make(kUuidTypeDriveGroup);
  uint64_t second = maker.Make(kUuidTypeVirtualDrive);
  EXPECT_EQ(second >> 22, (first >> 22) + 1);  // waited until the clock moved on
  // One pause of one millisecond is enough: the maker waits for the next millisecond rather than
  // reuse the current one.
  EXPECT_EQ(clock.pauses(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1)});
  EXPECT_EQ(first & 0x3F, kUuidTypeDriveGroup);
  EXPECT_EQ(second & 0x3F, kUuidTypeVirtualDrive);
  EXPECT_EQ((first >> 14) & 0xFF, 0u);  // bits 21..14 stay clear
  EXPECT_NE(NewObjectUuid(0) >> 22, NewObjectUuid(0) >> 22);
}

// --- A crash at any point of a save ---------------------------------------------------------

// The child side: loads the machine's configuration and saves it once per
// byte it reads from the parent, reporting each finished save with a byte.
// Each save names its own epoch in a field, so a mix of two saves would show.
TEST(ConfigCrashChild, DISABLED_SaveOnRequest) {
  const char* machine = std::getenv("TOLVA_CRASH_MACHINE");
  const char* go_text = std::getenv("TOLVA_CRASH_GO");
  const char* done_text = std::getenv("TOLVA_CRASH_DONE");
  // Without the parent's variables there is nothing to do, so running the disabled tests by hand
  // skips this one.
  if (machine == nullptr || go_text == nullptr || done_text == nullptr) GTEST_SKIP();
  sim::Machine::UseFolder(machine);
  int go = std::atoi(go_text);
  int done = std::atoi(done_text);
  TolvaConfig::LoadOptions options;
  options.path = get_config_path();
  options.running_version = kRunning;
  auto config = TolvaConfig::Load(options);
  // The exit codes differ by step: 3 for the load, 5 for a save, 4 for reporting back. The parent
  // prints the status when the child ends early.
  if (!config) std::_Exit(3);
  char byte;
  // Blocks until the parent asks for a save. When the parent's end is closed, read returns 0 and
  // the child leaves the loop and exits with 0.
  while (::read(go, &byte, 1) == 1) {
    auto& group = (*config->message().mutable_dg_map())[0];
    // Save raises the epoch by one, so the name written equals the epoch stored in the same file.
    group.set_name(std::to_string(config->message().config_epoch() + 1));
    // At 256 KiB and more the write takes some time, and the length changes from save to save, so
    // remains of another save would not line up.
    group.set_description(std::string((256u << 10) + config->message().config_epoch() % 5000, 'd'));
    if (config->Save() != 0) std::_Exit(5);
    if (::write(done, "d", 1) != 1) std::_Exit(4);
  }
  std::_Exit(0);
}

// Starts the child test in a process of its own.
pid_t SpawnSaver(const fs::path& machine, int go, int done, int parent_go, int parent_done) {
  std::vector<std::string> env_store = {"TOLVA_CRASH_MACHINE=" + machine.string(),
                                        "TOLVA_CRASH_GO=" + std::to_string(go),
                                        "TOLVA_CRASH_DONE=" + std::to_string(done)};
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken once env_store is complete; adding to it later could move the strings and
  // leave the pointers dangling. The list must end with a null pointer.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=ConfigCrashChild.DISABLED_SaveOnRequest";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's standard output so that its test report does not mix with the parent's.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // If the child kept a writing end of its own request pipe, its read would never see the end of
  // input, even with the parent gone.
  posix_spawn_file_actions_addclose(&actions, parent_go);
  posix_spawn_file_actions_addclose(&actions, parent_done);
  pid_t child = -1;
  if (posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()) != 0) child = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

TEST_F(ConfigStoreTest, CrashDuringSaveLeavesOldOrNew) {
  // Creates the file with epoch 1, the value from which last_epoch starts.
  ASSERT_TRUE(Load());
  // A fixed seed repeats the same numbers of saves in each run; the moment of the kill still
  // depends on measured time.
  std::mt19937 random(12345);
  uint64_t last_epoch = 1;
  for (int round = 0; round < 30; ++round) {
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = SpawnSaver(machine_.folder(), go[0], done[1], go[1], done[0]);
    // The parent then closes the child's ends. With the writing end of done still open here,
    // reading from a dead child would block instead of returning 0.
    ASSERT_GT(child, 0);
    ::close(go[0]);
    ::close(done[1]);

    // n - 1 saves run to their end and show how long a save takes here; the
    // kill comes at a random moment in the first half of the n-th (its flushes
    // take the time): before it writes, while it writes, or after it replaced
    // the file.
    int saves = 2 + static_cast<int>(random() % 7);
    char byte;
    int finished = 0;
    auto started = std::chrono::steady_clock::now();
    for (; finished < saves - 1; ++finished) {
      // A short write or read means that the child has ended; finished then stays below saves - 1
      // and the assertion after the cleanup reports it.
      if (::write(go[1], "g", 1) != 1 || ::read(done[0], &byte, 1) != 1) break;
    }
    // The time includes the child's start, so the average is somewhat above the cost of a save.
    // The lower bound of 1 avoids dividing by zero when no save finished.
    auto per_save = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started) /
                    std::max(finished, 1);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::usleep(static_cast<useconds_t>(random() % (per_save.count() / 2 + 1)));
    ::kill(child, SIGKILL);
    // The file is examined only after the killed process has been waited for, so nothing can still
    // be writing to it.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(go[1]);
    ::close(done[0]);
    ASSERT_EQ(finished, saves - 1) << "child ended early, status " << status;

    tvapi::TolvaConfig stored;
    ASSERT_TRUE(stored.ParseFromString(ReadBytes(file_))) << "round " << round;
    // Finished saves must have lasted, and the interrupted one may count or not. With last_epoch 1
    // and saves 4, three were confirmed, so the file holds epoch 4 or 5.
    EXPECT_GE(stored.config_epoch(), last_epoch + saves - 1) << "round " << round;
    EXPECT_LE(stored.config_epoch(), last_epoch + saves) << "round " << round;
    if (stored.config_epoch() > 1) {
      // Name and epoch come from the same save, so a difference would mean that parts of two saves
      // were mixed.
      EXPECT_EQ(stored.dg_map().at(0).name(), std::to_string(stored.config_epoch()))
          << "round " << round;
    }
    // The next round counts from what is really on disk, since the interrupted save may or may not
    // have got there.
    last_epoch = stored.config_epoch();
    // What the killed save left behind must not hinder a load. The load itself does not save a
    // current file, so the epoch noted above still holds for the next round.
    ASSERT_TRUE(Load()) << "round " << round;
  }
}

}  // namespace
}  // namespace tolva
