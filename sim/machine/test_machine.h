// A machine in a fresh temporary folder for one test, made current for the
// process while it lives. Header-only, for the tests of every sim layer and
// of the system code.

#ifndef TOLVA_SIM_MACHINE_TEST_MACHINE_H_
#define TOLVA_SIM_MACHINE_TEST_MACHINE_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"

namespace sim {

class TestMachine {
 public:
  // An empty device tree; add devices with machine().AddDevice(...).
  TestMachine() : folder_(MakeFolder()) {
    Machine::CreateEmpty(folder_);
    machine_ = &Machine::UseFolder(folder_);
  }
  // A machine built from `spec` (sparse backing files are cheap).
  explicit TestMachine(const MachineSpec& spec) : folder_(MakeFolder()) {
    Machine::Create(folder_, spec);
    machine_ = &Machine::UseFolder(folder_);
  }
  ~TestMachine() {
    // What the process ran of this machine (the simulated kernel's drivers)
    // stops while the folder is still there, and never serves the next test.
    if (Machine::Current().folder() == machine_->folder()) Machine::LeaveCurrent();
    DeviceObjects::Instance().Clear();
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(folder_, ec);
  }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  Machine& machine() { return *machine_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Leaves the folder in place when the fixture ends (a failed test's
  // evidence).
  void Keep() { keep_ = true; }

 private:
  static std::filesystem::path MakeFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolva-sim-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Absolute, so that child processes started elsewhere find it too.
    return std::filesystem::absolute(tmpl);
  }

  std::filesystem::path folder_;
  Machine* machine_ = nullptr;
  bool keep_ = false;
};

// Points TMPDIR into a machine's folder while it lives. The child of a
// thread-safe death test runs the test again in a new process and may end by
// ExitProcess, which skips every destructor; the machine that child makes then
// lies inside this one and goes with it.
class TempInside {
 public:
  explicit TempInside(const TestMachine& machine) {
    const char* old = getenv("TMPDIR");
    if (old) old_ = old;
    had_ = old != nullptr;
    std::filesystem::path dir = machine.folder() / "tmp";
    std::filesystem::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempInside() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TempInside(const TempInside&) = delete;
  TempInside& operator=(const TempInside&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_TEST_MACHINE_H_
