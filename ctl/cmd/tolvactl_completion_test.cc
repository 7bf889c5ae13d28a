// The shell completion of the built tolvactl: the candidates its completion request answers from
// the engine and from the attribute tables, and the scripts that ask for them.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctl/cmd/fake_engine.h"
#include "ctl/cmd/fake_engine_fixture.h"
#include "ctl/cmd/tool_run.h"

namespace tolvactl {
namespace {

using ::testing::HasSubstr;

class CompletionTest : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    engine_->Answer("PhysicalDriveListID", "pd_ids: 0 pd_ids: 1 pd_ids: 2");
    engine_->Answer("DriveGroupListID", "dg_ids: 0 dg_ids: 1");
    engine_->Answer("VirtualDriveListID", "vd_ids: 0 vd_ids: 1");
    engine_->Answer("NVMeDriveListPath", "nvme_paths: '/dev/nvme3' nvme_paths: '/dev/nvme4'");
  }

  // The answer for a command line whose last word is the one being completed; the engine's port
  // goes before that word.
  ToolRun Complete(std::vector<std::string> line, int port) {
    std::string current = line.back();
    line.pop_back();
    std::vector<std::string> args = {"__candidates"};
    args.insert(args.end(), line.begin(), line.end());
    args.insert(args.end(), {"--daemon-port", std::to_string(port), current});
    return RunTool(machine_, args);
  }
};

TEST_F(CompletionTest, RequestAnswersFromTheEngineAndTheAttributeTables) {
  struct Case {
    std::vector<std::string> line;
    std::string answer;
  };
  const std::vector<Case> cases = {
      // Existing ids, without those typed; the last one left takes no blank after it.
      {{"delete", "pd", ""}, "0\n1\n2\n:nofile\n"},
      {{"delete", "pd", "0", "2", ""}, "1\n:nospace\n"},
      {{"del", "dg", "1"}, "1\n:nofile\n"},
      // A VD needs an existing DG first.
      {{"delete", "vd", ""}, "0\n1\n:nofile\n"},
      {{"delete", "vd", "1", "0", ""}, "1\n:nospace\n"},
      {{"delete", "vd", "7", ""}, ":nospace\n"},
      // An id, then an attribute, then its values.
      {{"edit", "dg", ""}, "0\n1\n:nofile\n"},
      {{"edit", "dg", "0", ""}, "locating\nmarker\nrebuild_speed\nrescue_mode\n:nofile\n"},
      {{"edit", "dg", "0", "rebuild_speed", ""}, "low\nnormal\nhigh\n:nofile\n"},
      {{"edit", "dg", "0", "rebuild_speed", "h"}, "high\n:nospace\n"},
      {{"edit", "dg", "0", "speed", ""}, ":nofile\n"},
      {{"e", "pd", "0", "hotspare", ""}, "none\nglobal\n0\n1\n:nofile\n"},
      {{"edit", "dg", "--format", "json", "0", "rebuild_speed", "n"}, "normal\n:nospace\n"},
      // Devices and modes of the create commands; a size is the user's own.
      {{"create", "pd", "/dev/nvme3", ""}, "/dev/nvme4\n:nospace\n"},
      {{"create", "dg", "RAID1"}, "RAID1\nRAID10\n:nofile\n"},
      {{"create", "dg", "RAID5", "0", ""}, "2\n1\n:nofile\n"},
      {{"create", "vd", "0", ""}, "\n:nofile\n"},
      {{"update", "mount_dependency", ""}, "\n:nospace\n"},
      // Fixed words, and a verb's objects.
      {{"set", "cc", "p"}, "policy\n:nofile\n"},
      {{"start", "cc", ""}, "manual_task\n:nofile\n"},
      {{"completion", "f"}, "fish\n:nofile\n"},
      {{"describe", "c"}, "config\nconsistency_check\n:nofile\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = Complete(c.line, engine_->port());
    std::string line;
    for (const auto& word : c.line) line += "[" + word + "]";
    EXPECT_EQ(run.status, 0) << line;
    EXPECT_EQ(run.out, c.answer) << line;
    EXPECT_EQ(run.err, "") << line;
  }
  EXPECT_THAT(engine_->Requests("VirtualDriveListID"), ::testing::Contains(HasSubstr("dg_id: 1")));
}

TEST_F(CompletionTest, WithoutAnEngineThereAreNoEngineCandidatesAndNoComplaint) {
  int port = engine_->port();
  engine_.reset();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"delete", "pd", ""}, ":nospace\n"},
      {{"edit", "pd", "0", "hotspare", ""}, "none\nglobal\n:nofile\n"},
      {{"list", "pd", "--bad", ""}, ":nofile\n"},
  };
  for (const auto& [line, answer] : cases) {
    ToolRun run = Complete(line, port);
    EXPECT_EQ(run.status, 0) << line[0];
    EXPECT_EQ(run.out, answer) << line[0];
    EXPECT_EQ(run.err, "") << line[0];
  }
}

TEST_F(CompletionTest, EveryScriptAsksTheTool) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    ToolRun run = RunTool(machine_, {"completion", shell});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("tolvactl __candidates")) << shell;
  }
}

// The bash script in a real bash, with the built tolvactl on the path.
TEST_F(CompletionTest, BashOffersTheEngineCandidates) {
  std::filesystem::path script = machine_ / "tolvactl.bash";
  std::ofstream(script) << RunTool(machine_, {"completion", "bash"}).out;
  std::string port = std::to_string(engine_->port());
  struct Case {
    std::string words;
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"tolvactl delete pd --daemon-port " + port + " ''", "0 1 2"},
      {"tolvactl edit dg --daemon-port " + port + " 0 rebuild_speed ''", "low normal high"},
      {"tolvactl edit pd --daemon-port " + port + " 0 hotspare g", "global"},
      {"tolvactl edit dg 0 --fo", "--format"},
      {"tolvactl del", "delete del"},
  };
  std::filesystem::path folder = std::filesystem::path(TOLVACTL_PATH).parent_path();
  for (const Case& c : cases) {
    std::string program = "source " + script.string() + "; COMP_WORDS=(" + c.words +
                          "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _tolvactl; "
                          "echo \"${COMPREPLY[*]}\"";
    ToolRun run = RunProgram(machine_, "/usr/bin/bash", {"-c", program},
                             {"PATH=" + folder.string() + ":/usr/bin:/bin"});
    EXPECT_EQ(run.out, c.offered + "\n") << c.words << "\n" << run.err;
  }
}

}  // namespace
}  // namespace tolvactl
