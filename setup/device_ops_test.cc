/*
 * Tests the machine-changing setup operations on the simulated ProductMachine. A case arranges
 * devices or faults, calls one operation, and reads the outcome back from the machine's state, the
 * journal of API calls, the last error or the captured console output. DeviceOpsTest holds the
 * machine, the restart indicator and the helpers; CreateDeviceTest extends it with an INF file and
 * a cleared root device. Return values are checked next to the machine's state, because several
 * operations report less than they did.
 */
#include "setup/device_ops.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/setup_fixture.h"
#include "sim/win32/driver_package.h"

namespace {

using setup_test::ProductMachine;
using ::testing::ElementsAre;

class DeviceOpsTest : public ::testing::Test {
 protected:
  bool Has(const std::string& id) { return m_.machine().FindDevice(id).has_value(); }
  bool HasPackage(const std::string& name) {
    auto p = m_.Packages();
    return std::find(p.begin(), p.end(), name) != p.end();
  }
  // Gives the arguments of each journaled call to one API, in order: a line "DiUninstallDriverW
  // C:\Windows\INF\oem6.inf" yields just the path. The space in the prefix keeps out APIs whose
  // names merely begin the same. An empty result means that the API was not journaled.
  std::vector<std::string> Journal(const std::string& api) {
    std::vector<std::string> out;
    for (const auto& line : sim::win32::ReadJournal()) {
      if (line.rfind(api + " ", 0) == 0) out.push_back(line.substr(api.size() + 1));
    }
    return out;
  }
  // The device is marked as not present, so removing it also shows that absent devices are
  // reached. It has one hardware id, so the joined text equals the id itself. An empty `inf`
  // leaves it without a driver.
  void AddRootDevice(const std::string& id, const std::string& hwid, const std::string& inf) {
    sim::Device d;
    d.instance_id = id;
    d.class_guid = sim::kClassSystem;
    d.present = false;
    d.properties["HardwareIds"] = nlohmann::json::array({hwid});
    if (!inf.empty()) d.driver = {"TOLVA Controller", inf, "tolvactrl", "1.0.0.0", "Quorvex"};
    m_.machine().AddDevice(d);
  }

  ProductMachine m_;
  INT32 restart_ = 0;
};

TEST_F(DeviceOpsTest, RemovalByHwidKeepsToTheIdsEnumerator) {
  // Has the same hardware id as the device to be removed but another enumerator, so it must
  // survive.
  AddRootDevice("OTHER\\SYSTEM\\0001", "ROOT\\TOLVAMARK\\CONTROLLER", "oem7.inf");
  std::list<std::wstring> infs;
  EXPECT_EQ(RemoveDeviceByHwid(restart_, infs, L"root\\tolvamark\\controller"), 1);
  EXPECT_FALSE(Has("ROOT\\SYSTEM\\0000"));
  EXPECT_TRUE(Has("OTHER\\SYSTEM\\0001"));
  EXPECT_THAT(infs, ElementsAre(L"C:\\Windows\\INF\\oem7.inf"));
  // An id without a backslash reaches every enumerator.
  AddRootDevice("OTHER\\SYSTEM\\0002", "PLAIN", "");
  AddRootDevice("ROOT\\SYSTEM\\0003", "PLAIN", "oem7.inf");
  // `infs` is not emptied between calls: the first call left one path, and this one adds another
  // for ROOT\SYSTEM\0003.
  EXPECT_EQ(RemoveDeviceByHwid(restart_, infs, L"PLAIN"), 1);
  EXPECT_FALSE(Has("OTHER\\SYSTEM\\0002"));
  EXPECT_FALSE(Has("ROOT\\SYSTEM\\0003"));
  // The device without a driver adds nothing; shared packages repeat.
  EXPECT_THAT(infs, ElementsAre(L"C:\\Windows\\INF\\oem7.inf", L"C:\\Windows\\INF\\oem7.inf"));
  EXPECT_EQ(RemoveDeviceByHwid(restart_, infs, L"PLAIN"), 0);
}

TEST_F(DeviceOpsTest, PartialRemovalFailsButUninstallsWhatWasRemoved) {
  AddRootDevice("ROOT\\SYSTEM\\0001", "ROOT\\TOLVAMARK\\VIRTUAL-NVME", "oem7.inf");
  // The fault is tied to this instance id, so removing ROOT\SCSIADAPTER\0000, which has the same
  // hardware id, still succeeds.
  m_.machine().AddFault({"SetupDiRemoveDevice", "ROOT\\SYSTEM\\0001", {}, ERROR_ACCESS_DENIED});
  EXPECT_EQ(RemoveDeviceByHwid(restart_, L"ROOT\\TOLVAMARK\\VIRTUAL-NVME"), 0);
  EXPECT_FALSE(Has("ROOT\\SCSIADAPTER\\0000"));
  EXPECT_TRUE(Has("ROOT\\SYSTEM\\0001"));
  // The removed device's package is gone; the kept device's is not.
  EXPECT_FALSE(HasPackage("oem6.inf"));
  EXPECT_TRUE(HasPackage("oem7.inf"));
}

TEST_F(DeviceOpsTest, RemovalByInstanceIdFindsAbsentDevicesAndOrsTheRestart) {
  // Makes the simulated machine ask for a restart. Removal alone does not write `restart_`, so the
  // 1 expected below can only come from the uninstall.
  m_.machine().Update([](nlohmann::json& s) {
    s["restart_needed"] = true;
    return true;
  });
  std::wstring id = sim::Utf8ToWide(ProductMachine::ControllerId(3));
  EXPECT_EQ(RemoveDeviceByInstanceId(restart_, id), 1);
  EXPECT_FALSE(Has(ProductMachine::ControllerId(3)));
  EXPECT_FALSE(HasPackage("oem5.inf"));
  EXPECT_EQ(restart_, 1);
  // The controllers that used it fall back to the next compatible driver.
  EXPECT_EQ(m_.machine().FindDevice(ProductMachine::ControllerId(0))->driver.inf, "stornvme.inf");
}

TEST_F(DeviceOpsTest, UninstallByNameMatchesPiecesWithoutCaseAndNeverTheEmptyName) {
  // The result is 1 because the driver list was walked, so only the journal shows that nothing was
  // uninstalled.
  EXPECT_EQ(UninstallDriverByName(restart_, L""), 1);
  EXPECT_TRUE(Journal("DiUninstallDriverW").empty());
  EXPECT_EQ(UninstallDriverByName(restart_, L"OEM6"), 1);
  EXPECT_THAT(Journal("DiUninstallDriverW"), ElementsAre("C:\\Windows\\INF\\oem6.inf"));
}

TEST_F(DeviceOpsTest, UninstallByDescsCallsOncePerEqualDescription) {
  // The two entries differ only in case; the set keeps both, while the comparison treats them as
  // equal.
  std::set<std::wstring> descs{L"Tolva NVMe Controller", L"TOLVA NVMe Controller"};
  EXPECT_EQ(UninstallDriverByDescs(restart_, descs, 1), 1);
  // Both packages answer to both descriptions: four calls, the second of
  // each finding its package already gone.
  EXPECT_THAT(Journal("DiUninstallDriverW"),
              ElementsAre("C:\\Windows\\INF\\oem3.inf", "C:\\Windows\\INF\\oem3.inf",
                          "C:\\Windows\\INF\\oem5.inf", "C:\\Windows\\INF\\oem5.inf"));
  EXPECT_FALSE(HasPackage("oem3.inf"));
  EXPECT_FALSE(HasPackage("oem5.inf"));
  // No descriptions means nothing to uninstall, yet the walk still counts as done.
  EXPECT_EQ(UninstallDriverByDescs(restart_, {}, 1), 1);
}

TEST_F(DeviceOpsTest, QueryInfFullPathIsCaseSensitive) {
  // The marker text shows that a failed lookup leaves the output alone.
  std::wstring path = L"unchanged";
  EXPECT_EQ(QueryInfFullPath(path, L"OEM7"), 0);
  EXPECT_EQ(path, L"unchanged");
  EXPECT_EQ(QueryInfFullPath(path, L""), 0);
  EXPECT_EQ(QueryInfFullPath(path, L"oem7"), 1);
  EXPECT_EQ(path, L"C:\\Windows\\INF\\oem7.inf");
}

TEST_F(DeviceOpsTest, BindDriverInstallsTheCompatibleDriverOfThatDescription) {
  std::wstring link = sim::Utf8ToWide(ProductMachine::ControllerLink(0));
  // This call fails at the description and the next one at opening the interface. The empty
  // journal proves that neither got as far as an installation.
  EXPECT_EQ(BindDriver(restart_, link, L"No Such Driver"), 0);
  EXPECT_EQ(BindDriver(restart_, L"\\\\?\\nope", L"Tolva NVMe Controller"), 0);
  EXPECT_TRUE(Journal("DiInstallDevice").empty());
  // The lower-case text still matches, and the named driver is installed although the controller
  // had another one bound.
  EXPECT_EQ(BindDriver(restart_, link, L"standard nvm express controller"), 1);
  EXPECT_EQ(m_.machine().FindDevice(ProductMachine::ControllerId(0))->driver.inf, "stornvme.inf");
}

TEST_F(DeviceOpsTest, AddDriverPackagePublishesUnderANewName) {
  std::wstring published = L"unchanged";
  EXPECT_EQ(AddDriverPackage(published, L"C:\\Program Files\\Quorvex\\driver\\Missing.inf"), 0);
  EXPECT_EQ(published, L"unchanged");
  // Compared with 0 and not with 1, since the function passes on the BOOL of SetupCopyOEMInfW,
  // where any non-zero value means success.
  EXPECT_NE(AddDriverPackage(published, L"C:\\Program Files\\Quorvex\\driver\\DummyNvme.inf"), 0);
  EXPECT_EQ(published, L"oem8.inf");
  // The same package again keeps its name.
  AddDriverPackage(published, L"C:\\Program Files\\Quorvex\\driver\\DummyNvme.inf");
  EXPECT_EQ(published, L"oem8.inf");
}

// Prepares for device creation: no ROOT\SYSTEM\0000 at the start, and an INF whose class and
// hardware id suit the device to be made.
class CreateDeviceTest : public DeviceOpsTest {
 protected:
  void SetUp() override {
    // Frees the number 0000, which the first test expects the new device to get, and leaves
    // RootDevices to show only what a test created.
    m_.machine().RemoveDevice("ROOT\\SYSTEM\\0000");
    auto inf = m_.HostFile("Program Files/Quorvex/driver/tolvactrl.inf");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test reads it. The Driver line ties the description and service to the hardware id.
    std::ofstream(inf) << "[Version]\nClass=System\n"
                          "ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\n"
                          "Provider=Quorvex\nDriverVer=01/01/2024,2.0.0.0\n"
                          "Driver=TOLVA Controller;tolvactrl;ROOT\\TOLVAMARK\\CONTROLLER\n";
  }
  std::vector<sim::Device> RootDevices() {
    std::vector<sim::Device> out;
    for (const auto& d : m_.machine().Devices()) {
      // The middle part comes from the INF's class System, from which the new id is generated.
      if (d.instance_id.rfind("ROOT\\SYSTEM\\", 0) == 0) out.push_back(d);
    }
    return out;
  }
  // The path as the code under test sees it, for the file that SetUp writes on the host.
  const std::wstring inf_ = L"C:\\Program Files\\Quorvex\\driver\\tolvactrl.inf";
};

TEST_F(CreateDeviceTest, CreatesARootDeviceWithTheDriver) {
  EXPECT_NE(CreateDeviceByHwid(restart_, L"ROOT\\TOLVAMARK\\CONTROLLER", inf_), 0);
  auto devices = RootDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instance_id, "ROOT\\SYSTEM\\0000");
  EXPECT_EQ(devices[0].driver.service, "tolvactrl");
  EXPECT_EQ(devices[0].properties["HardwareIds"],
            nlohmann::json::array({"ROOT\\TOLVAMARK\\CONTROLLER"}));
}

TEST_F(CreateDeviceTest, RefusesAnIdLongerThanItsBuffer) {
  // With the two closing zeros these need 256 and 257 characters, just within and just past the
  // buffer.
  std::wstring fits(254, L'A'), too_long(255, L'A');
  EXPECT_EQ(CreateDeviceByHwid(restart_, too_long, inf_), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The refusal comes before anything is created, so there is no device to take away.
  EXPECT_TRUE(RootDevices().empty());
  // An id that fits is registered; with no driver for it, taken away again.
  testing::internal::CaptureStdout();
  // The INF serves another hardware id, so registration works and the driver update then finds no
  // device to install on.
  EXPECT_EQ(CreateDeviceByHwid(restart_, fits, inf_), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "UpdateDriverForPlugAndPlayDevices() failed. LastError=" +
                     std::to_string(static_cast<int>(ERROR_NO_SUCH_DEVINST)));
  EXPECT_TRUE(RootDevices().empty());
}

TEST_F(CreateDeviceTest, RemovesTheRegisteredDeviceWhenInstallationFails) {
  // Fails the last step, after registration, so the device must be removed again and the error
  // must outlive that removal.
  m_.machine().AddFault({"UpdateDriverForPlugAndPlayDevicesW", "", {}, ERROR_ACCESS_DENIED});
  EXPECT_EQ(CreateDeviceByHwid(restart_, L"ROOT\\TOLVAMARK\\CONTROLLER", inf_), 0);
  EXPECT_TRUE(RootDevices().empty());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  testing::internal::CaptureStdout();
  // A missing INF already fails at the class query, with error 2, file not found, before a device
  // exists.
  EXPECT_EQ(CreateDeviceByHwid(restart_, L"ROOT\\TOLVAMARK\\CONTROLLER", L"C:\\missing.inf"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SetupDiGetINFClass() failed. LastError=2");
}

TEST(GetSystemInfDirTest, IsTheWindowsInfFolder) {
  sim::TestMachine machine;
  // Starts with text in it to show that the result replaces the old content and is not appended to
  // it.
  std::wstring dir = L"x";
  GetSystemInfDir(dir);
  EXPECT_EQ(dir, L"C:\\Windows\\INF\\");
}

}  // namespace
