/*
 * Runs simctl commands inside the test process by calling Main with string streams, then checks
 * the exit code, the printed text and what the command left in the machine's record or files.
 * Apart from the first test, each one builds a TestMachine and names a folder on the command line,
 * so that the commands act there and not on the default machine. Exit code 2 stands for a command
 * line that was refused, 1 for a well-formed request that failed. Bad inputs sit in tables of
 * words, expected code and a piece of the error text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/machine/pci_config.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/opal_config.h"
#include "sim/tools/simctl/verb.h"

namespace sim::simctl {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Main drops the first word as the program name, so one is put in front here; without it the first
// real word would be lost. Main also forgets the --machine folder of the call before, so each call
// has to name its machine again.
Outcome Simctl(std::vector<std::string> words) {
  words.insert(words.begin(), "simctl");
  std::ostringstream out, err;
  int code = Main(words, out, err);
  return {code, out.str(), err.str()};
}

TEST(Simctl, EveryVerbHasHelpAndBadInputIsRefused) {
  // Verbs() holds whatever the linked source files registered, so a new verb is covered here
  // without a change to the test.
  for (const Verb& v : Verbs()) {
    SCOPED_TRACE(v.name);
    std::vector<std::string> words;
    std::istringstream name(v.name);
    // A verb name of two words, such as "service start", has to arrive as two words, because
    // FindVerb compares word by word.
    for (std::string w; name >> w;) words.push_back(w);
    words.push_back("--help");
    Outcome r = Simctl(words);
    EXPECT_EQ(r.code, 0);
    // The text after "Usage: " is the verb's own usage string, so this also holds each
    // registration to a usage that begins with "simctl".
    EXPECT_NE(r.out.find("Usage: simctl"), std::string::npos);
  }
  // An empty command line prints the same help as --help does, but to the error stream and with
  // code 2.
  EXPECT_EQ(Simctl({}).code, 2);
  EXPECT_EQ(Simctl({"frobnicate"}).code, 2);
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  // The first two are refused by Args::Parse. It takes "x", "100M", "12Q" and "2" as plain text,
  // so the other refusals come from the verb itself, which has to return 2 and not throw, since
  // Main turns an exception into 1.
  const Case cases[] = {
      {{"create", "--bogus"}, "unknown option --bogus"},
      {{"create", "--nvme"}, "--nvme needs COUNT"},
      {{"create", "--nvme", "x"}, "--nvme wants a number"},
      {{"create", "--size", "100M"}, "--size wants a size of 128M or more"},
      {{"create", "--size=12Q"}, "--size wants a size"},
      {{"create", "--nvme", "4", "--slots", "2"}, "leaves no slot for 4 NVMe SSDs"},
  };
  for (const Case& c : cases) {
    Outcome r = Simctl(c.words);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(Simctl, CreateThenShow) {
  TestMachine t;  // a place for the new machine's folder
  std::string folder = (t.folder() / "m1").string();
  Outcome created = Simctl({"create", "--nvme", "2", "--size", "1G", "--numa-nodes", "2", folder});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(Simctl({"create", folder}).code, 1);  // never over an existing machine
  Outcome shown = Simctl({"--machine", folder, "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("NUMA nodes: 2"), std::string::npos);
  // SSD names count from 0, and nvme1 is expected in slot 2. The size 1G is shown as 1024 MiB.
  EXPECT_NE(shown.out.find("nvme1  slot 2  1024 MiB"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("driver: stornvme"), std::string::npos);
  EXPECT_NE(shown.out.find("TOLVA Virtual NVMe Controller"), std::string::npos);
}

TEST(Simctl, NvmeCorruptFlipsOneBlockOfTheBackingStore) {
  TestMachine t(MachineSpec{.nvme_count = 1, .nvme_size_bytes = uint64_t{1} << 30, .gpu_count = 0});
  std::filesystem::path backing = t.folder() / "nvme" / "nvme0.img";
  std::string m = t.folder().string();
  Outcome flipped = Simctl({"--machine", m, "nvme", "corrupt", "nvme0", "3"});
  ASSERT_EQ(flipped.code, 0) << flipped.err;
  // Opens the file anew for each block, so that it reads what the last command wrote and not bytes
  // an older stream had buffered. Block 3 covers bytes 1536 to 2047.
  auto block = [&](uint64_t lba) {
    std::ifstream in(backing, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(lba * 512));
    std::string b(512, '\0');
    in.read(b.data(), 512);
    return b;
  };
  // The new store reads as zeros, so a flip of every bit gives 0xFF throughout. The blocks on both
  // sides are checked to catch a wrong offset or length.
  EXPECT_EQ(block(3), std::string(512, '\xFF'));
  EXPECT_EQ(block(2), std::string(512, '\0'));
  EXPECT_EQ(block(4), std::string(512, '\0'));
  ASSERT_EQ(Simctl({"--machine", m, "nvme", "corrupt", "nvme0", "3"}).code, 0);
  EXPECT_EQ(block(3), std::string(512, '\0'));  // flipped twice: as it was

  // The SSD has 2^30 / 512 = 2097152 blocks, numbered 0 to 2097151, so LBA 2097152 is the first
  // one past the end. It is a well-formed number and fails with 1, while -1 is no block number and
  // fails with 2.
  struct Case {
    std::vector<std::string> words;
    int code;
    const char* error;
  } const cases[] = {
      {{"nvme", "corrupt", "nvme7", "0"}, 1, "no SSD 'nvme7'"},
      {{"nvme", "corrupt", "nvme0", "2097152"}, 1, "past its end"},
      {{"nvme", "corrupt", "nvme0", "-1"}, 2, "LBA is a block number"},
      {{"nvme", "corrupt", "nvme0"}, 2, "wants NAME LBA"},
      {{"disk", "read", "PhysicalDrive9", "0", "1"}, 1, "no PhysicalDrive9"},
      {{"disk", "read", "D:", "0", "1"}, 1, "is no disk"},
      {{"disk", "read", "1", "0x10", "1"}, 2, "byte counts"},
  };
  for (const Case& c : cases) {
    // --machine has to come before the verb, since Main looks for it only in the first word.
    std::vector<std::string> words = {"--machine", m};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Outcome r = Simctl(words);
    EXPECT_EQ(r.code, c.code) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(Simctl, NvmeOpalLocksAnSsdWithTheDerivedCredentialAndShowTellsIt) {
  TestMachine t(MachineSpec{.nvme_count = 2, .nvme_size_bytes = uint64_t{1} << 30, .gpu_count = 0});
  const std::string m = t.folder().string();
  // Asks for State() on each call, so a check sees the record as the latest command left it. An
  // SSD without an "opal" entry gives null.
  auto opal = [&](int index) {
    return t.machine().State()->at("nvme").at(index).value("opal", nlohmann::json());
  };
  Outcome locked = Simctl({"--machine", m, "nvme", "opal", "nvme1", "--lock", "TestKey123",
                           "--try-limit", "5", "--answer", "Set=1"});
  ASSERT_EQ(locked.code, 0) << locked.err;
  EXPECT_EQ(locked.out, "nvme1: Opal drive, global range locked\n");
  std::array<uint8_t, 32> key = DeriveOpalKey("TestKey123");
  // The record keeps the derived key as hex text.
  EXPECT_EQ(opal(1)["admin1_key"], HexText(key.data(), key.size()));
  EXPECT_EQ(opal(1)["answers"]["Set"]["status"], 1);
  // Searches the whole record, since the text given to --lock must not be stored under any entry,
  // only the key derived from it.
  EXPECT_EQ(t.machine().State()->dump().find("TestKey123"), std::string::npos);
  // The command named nvme1 alone, so its neighbour must stay without Opal.
  EXPECT_TRUE(opal(0).is_null());
  Outcome shown = Simctl({"--machine", m, "show"});
  // The newline is part of the match, so these words have to end their line.
  EXPECT_NE(shown.out.find("no Opal\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Opal locked\n"), std::string::npos) << shown.out;

  ASSERT_EQ(Simctl({"--machine", m, "nvme", "opal", "nvme1", "--unlock"}).code, 0);
  EXPECT_NE(Simctl({"--machine", m, "show"}).out.find("Opal unlocked\n"), std::string::npos);
  ASSERT_EQ(Simctl({"--machine", m, "nvme", "opal", "nvme1", "--off"}).code, 0);
  // After --off the entry looks the same as that of an SSD which never had Opal.
  EXPECT_TRUE(opal(1).is_null());

  // Only the unknown SSD is a failure of the request, with code 1; the other rows are faults in
  // the words and give 2. Those rows name nvme0, which has no Opal yet, so the check after the
  // loop can tell whether a refused command wrote something.
  struct Case {
    std::vector<std::string> words;
    int code;
    const char* error;
  } const cases[] = {
      {{"nvme", "opal", "nvme7", "--lock", "k"}, 1, "no SSD 'nvme7'"},
      {{"nvme", "opal", "nvme0", "--answer", "Set"}, 2, "--answer wants"},
      {{"nvme", "opal", "nvme0", "--answer", "Revert=1"}, 2, "unknown method Revert"},
      {{"nvme", "opal", "nvme0", "--answer", "Set=300"}, 2, "is no status"},
      {{"nvme", "opal", "nvme0", "--answer", "Set=hex:F"}, 2, "odd number of hex digits"},
      {{"nvme", "opal", "nvme0", "--features", "tper,opal3"}, 2, "unknown feature opal3"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"--machine", m};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Outcome r = Simctl(words);
    EXPECT_EQ(r.code, c.code) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_TRUE(opal(0).is_null());  // nothing written for refused input
}

TEST(Simctl, DiskReadAndWriteOfAnOrdinaryDiskTakeAnyAlignment) {
  TestMachine t(MachineSpec{.nvme_count = 1, .nvme_size_bytes = uint64_t{1} << 30, .gpu_count = 0});
  std::string m = t.folder().string();
  Outcome listed = Simctl({"--machine", m, "disk", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // 1 GiB is 1073741824 bytes, the size given in the spec above.
  EXPECT_NE(listed.out.find("PhysicalDrive1  1073741824 bytes"), std::string::npos) << listed.out;
  std::istringstream input("unaligned bytes");
  // The write verb takes its data from std::cin, so the stream's buffer is swapped for one that
  // holds the test's bytes.
  std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
  Outcome wrote = Simctl({"--machine", m, "disk", "write", "\\\\.\\PhysicalDrive1", "1000"});
  // Put back before the first ASSERT after it, which leaves the function on failure; std::cin
  // would then still point to the buffer of a destroyed stream.
  std::cin.rdbuf(saved);
  ASSERT_EQ(wrote.code, 0) << wrote.err;
  // The text is 15 bytes long and lies at 1000 to 1014. Reading 19 bytes from 998 covers 998 to
  // 1016, which adds two untouched zero bytes on each side. Neither the offsets nor the lengths
  // are multiples of 512. The plain "1" names the same disk as the full device path used for the
  // write.
  Outcome read = Simctl({"--machine", m, "disk", "read", "1", "998", "19"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, std::string(2, '\0') + "unaligned bytes" + std::string(2, '\0'));
}

// Without a running engine only the machine's record changes: the SSD is
// absent until it is plugged, and as new hardware it has a new serial
// number, NQN and empty store.
TEST(Simctl, NvmePullAndPlugOfAMachineAtRest) {
  TestMachine t(MachineSpec{.nvme_count = 2, .nvme_size_bytes = uint64_t{1} << 30, .gpu_count = 0});
  std::string m = t.folder().string();
  // Returns a copy, so `before` keeps the old values while later commands change the record.
  auto entry = [&](int index) { return (*t.machine().State())["nvme"][index]; };
  // An SSD's entry names its device, and whether it is in the slot is told by that device and not
  // by the entry.
  auto present = [&](int index) {
    return t.machine().FindDevice(entry(index)["device"].get<std::string>())->present;
  };
  const nlohmann::json before = entry(1);

  Outcome pulled = Simctl({"--machine", m, "nvme", "pull", "nvme1"});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(0));
  Outcome again = Simctl({"--machine", m, "nvme", "pull", "nvme1"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("is not in its slot"), std::string::npos) << again.err;

  // The SSD is named by its old serial number here, which must still find it while it is out of
  // its slot.
  Outcome plugged = Simctl({"--machine", m, "nvme", "plug", "--new", before["serial"]});
  ASSERT_EQ(plugged.code, 0) << plugged.err;
  EXPECT_TRUE(present(1));
  const nlohmann::json after = entry(1);
  EXPECT_NE(after["serial"], before["serial"]);
  // The new serial number still has to begin with SIM00001, and the new NQN has to contain that
  // serial number, so a plug that renews only one of the two is caught.
  EXPECT_EQ(after["serial"].get<std::string>().substr(0, 8), "SIM00001");
  EXPECT_NE(after["nqn"], before["nqn"]);
  EXPECT_NE(after["nqn"].get<std::string>().find(after["serial"].get<std::string>()),
            std::string::npos);
  EXPECT_NE(after["backing"], before["backing"]);
  EXPECT_EQ(t.machine().FindDevice(after["device"].get<std::string>())->driver.service, "stornvme");
  // The new store is another file but must have the old capacity. The record holds a path as the
  // machine sees it, which HostPath turns into one the test can open.
  EXPECT_EQ(std::filesystem::file_size(t.machine().HostPath(after["backing"].get<std::string>())),
            before["capacity_bytes"].get<uint64_t>());
  EXPECT_NE(plugged.out.find("as new hardware, serial " + after["serial"].get<std::string>()),
            std::string::npos);

  // nvme0 was not pulled, so there is nothing to plug. Two names are refused as a whole, with the
  // code for a bad command line.
  struct Case {
    std::vector<std::string> words;
    int code;
    const char* error;
  } const cases[] = {
      {{"nvme", "plug", "nvme0"}, 1, "is in its slot"},
      {{"nvme", "pull", "nvme5"}, 1, "no SSD 'nvme5'"},
      {{"nvme", "pull"}, 2, "wants NAME"},
      {{"nvme", "plug", "nvme0", "nvme1"}, 2, "wants NAME"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"--machine", m};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Outcome r = Simctl(words);
    EXPECT_EQ(r.code, c.code) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(Simctl, SlotsShowTheIndicatorsAsSeen) {
  TestMachine t(MachineSpec{.nvme_count = 1, .nvme_size_bytes = uint64_t{1} << 30, .gpu_count = 0});
  std::string m = t.folder().string();
  std::optional<Device> port;
  // Keeps the last port that has a slot; a negative slot number means the port has none. The port
  // is held by value, so it does not depend on the list after the loop.
  for (const Device& d : t.machine().Devices()) {
    if (d.kind == "pci_port" && d.pci && d.pci->slot >= 0) port = d;
  }
  ASSERT_TRUE(port);
  // Off is encoded as 11b, so both fields have to be set in a new machine; a register of zeros
  // would print "reserved".
  Outcome before = Simctl({"--machine", m, "slots"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_NE(before.out.find(port->pci->Text() + "  slot " + std::to_string(port->pci->slot) +
                            "  power off  attention off"),
            std::string::npos)
      << before.out;
  // Power indicator blinking, attention on (the capability is at 0x70).
  ASSERT_TRUE(WritePciConfig(t.machine().HostPath(port->pci->config_file), 0x88, 2, 0x240));
  // The write went to 0x70 + 0x18 = 0x88, the Slot Control register. In 0x240, bits 9:8 are 10b,
  // which is blink, and bits 7:6 are 01b, which is on.
  Outcome after = Simctl({"--machine", m, "slots"});
  EXPECT_NE(after.out.find("power blink  attention on"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace sim::simctl
