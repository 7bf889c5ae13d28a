// The Windows helpers of the restore over a simulated machine: the disk list and what leaves a
// disk out of it, and which controllers give up which driver.

#include "ctl/subcmd/restore/windowslib/windowslib.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/machine/test_machine.h"

namespace tolvactl::windowslib {
namespace {

// The binding the test puts on the controllers by hand. Its first text is the description that
// FindAndUnbindDriver is asked to match, and "tolvanvme" is the service Services reports while it
// is bound.
const sim::DriverBinding kProductDriver{"Tolva NVMe Controller", "oem1.inf", "tolvanvme", "1.0.0.0",
                                        "Quorvex"};

// Three NVMe controllers of 1 GiB (1 << 30 bytes) and no GPU. The expected service lists below
// hold three entries each, so a change of nvme_count must change them too.
sim::MachineSpec Spec(bool product_installed) {
  sim::MachineSpec spec;
  spec.nvme_count = 3;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  spec.gpu_count = 0;
  spec.product_installed = product_installed;
  return spec;
}

std::vector<std::string> Controllers(sim::Machine& machine) {
  std::vector<std::string> ids;
  for (const auto& ssd : machine.State()->at("nvme")) ids.push_back(ssd.at("device"));
  return ids;
}

// Follows the order of Controllers, so the result compares entry by entry with a case's list. A
// controller without a driver gives an empty string.
std::vector<std::string> Services(sim::Machine& machine) {
  std::vector<std::string> services;
  for (const std::string& id : Controllers(machine))
    services.push_back(machine.FindDevice(id)->driver.service);
  return services;
}

TEST(WindowsLib, DiskThatCannotBeOpenedIsLeftOutOfTheList) {
  sim::TestMachine t(Spec(true));
  std::vector<std::string> links, all;
  for (const sim::Device& d : t.machine().Devices()) {
    // The expected list is built from the machine's own devices: a disk counts only if it is
    // present, has a number and has an interface to open it by.
    if (d.kind != "disk" || !d.present || !d.disk_number || d.interfaces.empty()) continue;
    links.push_back(d.interfaces.at(0).symbolic_link);
    all.push_back(fmt::format("\\\\.\\PhysicalDrive{}", *d.disk_number));
  }
  // The faults below hit links[1]; with three disks there is one before it and one after it that
  // must survive.
  ASSERT_GE(all.size(), 3u);
  std::vector<std::string> paths;
  ASSERT_TRUE(EnumPhysicalDrives(&paths).ok());
  EXPECT_EQ(paths, all);

  const struct {
    uint32_t error;
    std::string text;
  } cases[] = {
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    // The second round expects only its own message, so the first fault has to be used up by then.
    t.machine().AddFault({"CreateFileW", links[1], std::nullopt, c.error, false, 1});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(EnumPhysicalDrives(&paths).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CreateFile() failed, errmsg = " + c.text + "\n");
    std::vector<std::string> expected = all;
    // `paths` still holds the result of the call before, so equality also shows that the list is
    // replaced and not appended to.
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(paths, expected) << c.text;
  }
}

TEST(WindowsLib, ControllersGiveUpOnlyTheNamedDriverForAnother) {
  const struct {
    const char* name;
    bool product_installed;  // the product's driver is in the store and on the controllers
    bool first_without_driver;
    std::string description;
    std::vector<std::string> services;
    std::string printed;  // the start of standard output
  } cases[] = {
      {"case differs",
       true,
       false,
       "TOLVA nvme CONTROLLER",
       {"stornvme", "stornvme", "stornvme"},
       ""},
      {"no match", true, false, "Other Controller", {"tolvanvme", "tolvanvme", "tolvanvme"}, ""},
      {"no other driver",
       false,
       false,
       "Standard NVM Express Controller",
       {"stornvme", "stornvme", "stornvme"},
       ""},
      {"no description",
       true,
       true,
       "Tolva NVMe Controller",
       {"", "stornvme", "stornvme"},
       "SetupDiGetDeviceProperty() failed. err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TestMachine t(Spec(c.product_installed));
    std::vector<std::string> controllers = Controllers(t.machine());
    if (c.product_installed) {
      for (const std::string& id : controllers) t.machine().Bind(id, kProductDriver);
    }
    // An empty binding leaves the first controller without a description. The failed query is
    // reported, and the other two controllers must still change to "stornvme".
    if (c.first_without_driver) t.machine().Bind(controllers[0], sim::DriverBinding{});
    testing::internal::CaptureStdout();
    FindAndUnbindDriver(c.description);
    std::string printed = testing::internal::GetCapturedStdout();
    // Only the start is compared, since the error's own text follows it.
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << printed;
    // An empty prefix equals the start of every output, so silence needs its own check.
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(Services(t.machine()), c.services);
  }
}

}  // namespace
}  // namespace tolvactl::windowslib
