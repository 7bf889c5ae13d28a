// A test of the built tolvactl against a fake engine, on an empty simulated machine of its own.
#ifndef TOLVA_CTL_CMD_FAKE_ENGINE_FIXTURE_H_
#define TOLVA_CTL_CMD_FAKE_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "ctl/cmd/fake_engine.h"
#include "sim/machine/machine.h"

namespace tolvactl {

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder = (std::filesystem::temp_directory_path() / "tolvactl-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    machine_ = std::filesystem::absolute(folder);
    sim::Machine::CreateEmpty(machine_);
    engine_ = std::make_unique<FakeEngine>();
  }
  void TearDown() override {
    engine_.reset();
    std::error_code error;
    std::filesystem::remove_all(machine_, error);
  }

  std::filesystem::path machine_;
  std::unique_ptr<FakeEngine> engine_;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_CMD_FAKE_ENGINE_FIXTURE_H_
