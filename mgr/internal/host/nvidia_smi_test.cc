// Reports of the GPU vendor's program, well-formed and not, as the parser reads them.

#include "mgr/internal/host/nvidia_smi.h"

#include <gtest/gtest.h>

#include "mgr/internal/host/logged_machine_test.h"
#include "sim/machine/paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::host {
namespace {

using LoggedTest = LoggedMachineTest;

// One GPU block with the five lines the parser reads, each value as given.
std::string Block(const std::string& name, const std::string& arch, const std::string& serial,
                  const std::string& uuid) {
  // The brand is fixed, so the tests of Series expect "NVIDIA RTX". Display Mode and Minor Number
  // are lines the parser has to pass over, one between two keys it reads and one after the last.
  return "GPU 00000000:3B:00.0\n"
         "    Product Name                          : " +
         name +
         "\n"
         "    Product Brand                         : NVIDIA RTX\n"
         "    Product Architecture                  : " +
         arch +
         "\n"
         "    Display Mode                          : Disabled\n"
         "    Serial Number                         : " +
         serial +
         "\n"
         "    GPU UUID                              : " +
         uuid +
         "\n"
         "    Minor Number                          : 0\n";
}

// The count is free text, independent of how many blocks follow, so a test can announce two GPUs
// and supply one, or put "x" where a number belongs.
std::string Report(const std::string& count, const std::string& blocks) {
  return "\n==============NVSMI LOG==============\n\n"
         "Driver Version                            : 550.54\n"
         "Attached GPUs                             : " +
         count + "\n" + blocks;
}

using GPUInfoTest = LoggedTest;

TEST_F(GPUInfoTest, TwoBlocksGiveTwoGPUsInReportOrder) {
  std::string report =
      Report("2", Block("NVIDIA RTX A2000", "Ampere", "1320921032541", "GPU-aaaa") +
                      Block("NVIDIA RTX 2000 Ada Generation  ", "Ada Lovelace", "N/A", "GPU-bbbb"));
  // Carriage returns of the other platform's line ends are dropped first.
  std::string crlf;
  for (char c : report) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Both texts must meet the same expectations. Had a "\r" stayed on its line, the first model
  // would read "NVIDIA RTX A2000\r" and the comparison would fail.
  for (const std::string& text : {report, crlf}) {
    std::vector<GPUInfo> gpus = parseNvidiaSMI(text);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].Model, "NVIDIA RTX A2000");
    EXPECT_EQ(gpus[0].Series, "NVIDIA RTX");
    EXPECT_EQ(gpus[0].Serial, "1320921032541");
    EXPECT_EQ(gpus[0].Uuid, "GPU-aaaa");
    EXPECT_EQ(gpus[0].Arch, Ampere);
    // Values keep the line's trailing blanks; a serial of "N/A" is absent.
    EXPECT_EQ(gpus[1].Model, "NVIDIA RTX 2000 Ada Generation  ");
    EXPECT_EQ(gpus[1].Arch, AdaLovelace);
    EXPECT_EQ(gpus[1].Serial, std::nullopt);
    EXPECT_EQ(gpus[1].Uuid, "GPU-bbbb");
  }
  // The log quotes the architecture as the report spells it, with its blank, not the enumerator's
  // name.
  EXPECT_NE(LogText().find("[Host] GPU Arch: 'Ada Lovelace'"), std::string::npos);
}

TEST_F(GPUInfoTest, ArchitectureTexts) {
  // Case does not matter, as "maxwell" and "PASCAL" show, but blanks do: "Ampere " with a trailing
  // blank matches no name, because values are not trimmed at the end. A name outside the known
  // ones, such as "Fermi", gives UnknownArch and the GPU is still returned.
  const std::pair<const char*, GPUArchT> cases[] = {
      {"Kepler", Kepler}, {"maxwell", Maxwell},   {"PASCAL", Pascal},       {"Volta", Volta},
      {"Turing", Turing}, {"Hopper", Hopper},     {"Blackwell", Blackwell}, {"T23x", T23X},
      {"Orin", Orin},     {"Fermi", UnknownArch}, {"Ampere ", UnknownArch},
  };
  for (auto [text, arch] : cases) {
    std::vector<GPUInfo> gpus = parseNvidiaSMI(Report("1", Block("G", text, "1", "GPU-1")));
    ASSERT_EQ(gpus.size(), 1u) << text;
    EXPECT_EQ(gpus[0].Arch, arch) << text;
  }
}

TEST_F(GPUInfoTest, AGPUWithoutArchitectureIsLeftOutOneWithoutUuidIsKept) {
  // Three GPUs are announced and B, whose architecture is "N/A", is dropped. A position in the
  // result is therefore not the position in the report: C is third there and has index 1 here.
  std::vector<GPUInfo> gpus = parseNvidiaSMI(Report("3", Block("A", "Ampere", "1", "N/A") +
                                                             Block("B", "N/A", "2", "GPU-2") +
                                                             Block("C", "Turing", "3", "GPU-3")));
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].Model, "A");
  EXPECT_EQ(gpus[0].Uuid, std::nullopt);
  EXPECT_EQ(gpus[1].Model, "C");
  std::string text = LogText();
  // The second search starts one past the first hit and must find nothing, so the message was
  // logged once, for B. A's absent uuid does not cause it.
  size_t first = text.find("failed to parse GPU info: failed to get GPU Arch");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("failed to parse GPU info: failed to get GPU Arch", first + 1),
            std::string::npos);
}

// The uuid is the block's last key: an "N/A" there ends the block as any value does, so the
// GPU neither takes the next one's lines nor is lost; and a block that lacks a key stops at
// the next GPU's first line.
TEST_F(GPUInfoTest, ATrailingUuidOfNAEndsItsBlock) {
  // This block has no architecture line at all, and its GPU is still expected in the result. That
  // differs from an architecture line reading "N/A", for which the GPU is left out.
  const std::string lacking = "GPU 00000000:3A:00.0\n    Product Name : Short\n";
  const struct {
    std::string blocks;
    std::vector<std::string> models;
    std::vector<std::optional<std::string>> uuids;
  } cases[] = {
      {Block("A", "Ampere", "1", "N/A") + Block("B", "Turing", "N/A", "GPU-2"),
       {"A", "B"},
       {std::nullopt, "GPU-2"}},
      {Block("A", "Ampere", "1", "GPU-1") + Block("B", "Turing", "2", "N/A"),
       {"A", "B"},
       {"GPU-1", std::nullopt}},
      {lacking + Block("B", "Turing", "2", "GPU-2"), {"Short", "B"}, {std::nullopt, "GPU-2"}},
  };
  for (const auto& k : cases) {
    // Each case announces two GPUs and must give two. If the first block ran on into the second,
    // it would take B's lines and only one GPU would come out.
    std::vector<GPUInfo> gpus = parseNvidiaSMI(Report("2", k.blocks));
    ASSERT_EQ(gpus.size(), 2u) << k.blocks;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(gpus[i].Model, k.models[i]) << k.blocks;
      EXPECT_EQ(gpus[i].Uuid, k.uuids[i]) << k.blocks;
    }
    EXPECT_EQ(gpus[1].Arch, Turing) << k.blocks;
    // The short block has no serial line, so its serial must be absent and not B's "2". In the
    // other cases the first GPU is A, with serial "1".
    EXPECT_EQ(gpus[0].Serial,
              k.models[0] == "Short" ? std::nullopt : std::optional<std::string>("1"));
  }
}

TEST_F(GPUInfoTest, ACountAboveTheBlocksGivesWhatIsThereAndLogsTheReport) {
  // Two are announced and one block follows, so the log must say "1 left", which is 2 - 1, while
  // the GPU that was read is still returned.
  std::string report = Report("2", Block("A", "Ampere", "1", "GPU-1"));
  std::vector<GPUInfo> gpus = parseNvidiaSMI(report);
  ASSERT_EQ(gpus.size(), 1u);
  std::string text = LogText();
  size_t left = text.find("failed to find the rest GPUs, 1 left");
  ASSERT_NE(left, std::string::npos);
  // Searching from `left` onwards demands that the report's own text follow the warning, not
  // merely that it occur somewhere in the log.
  EXPECT_NE(text.find("Attached GPUs", left), std::string::npos);
}

TEST_F(GPUInfoTest, CountLinesThatAnswerNoGPU) {
  // Every case holds a complete block, so the empty result is due to the count line alone: it is
  // missing, is not a number, has a second colon, or is zero. A nullptr means that no warning text
  // is checked for that case.
  const std::pair<std::string, const char*> cases[] = {
      {"Driver Version : 550\n" + Block("A", "Ampere", "1", "GPU-1"), nullptr},
      {Report("x", Block("A", "Ampere", "1", "GPU-1")), "failed to parse nGPUs: \n\t"},
      {"Attached GPUs : 1 : 2\n" + Block("A", "Ampere", "1", "GPU-1"),
       "failed to parse nGPUs: \n\tAttached GPUs : 1 : 2"},
      {Report("0", Block("A", "Ampere", "1", "GPU-1")), nullptr},
  };
  for (const auto& [report, warning] : cases) {
    EXPECT_TRUE(parseNvidiaSMI(report).empty()) << report;
    if (warning) {
      EXPECT_NE(LogText().find(warning), std::string::npos) << warning;
    }
  }
}

TEST_F(GPUInfoTest, ABlockRunsToTheEndOfTheLines) {
  // The text ends right after the uuid, without a line break, and that value must still be read
  // whole. The block has no architecture line, so the GPU is kept with UnknownArch.
  std::vector<GPUInfo> gpus = parseNvidiaSMI(
      "Attached GPUs : 1\nGPU 0000:01:00.0\n    Product Name : Lone\n    GPU UUID : GPU-9");
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].Model, "Lone");
  EXPECT_EQ(gpus[0].Uuid, "GPU-9");
  EXPECT_EQ(gpus[0].Arch, UnknownArch);
}

}  // namespace
}  // namespace tolvamgr::host
