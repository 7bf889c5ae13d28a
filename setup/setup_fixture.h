// A machine with the product installed, as the setup tests need it: four
// product NVMe controllers (two present, two absent), the two root devices,
// the product's packages oem3, oem5, oem6 and oem7 beside the inbox NVMe
// driver, the placeholder package's INF, and the engine and DirectIO services
// with the DirectIO driver file.

#ifndef TOLVA_SETUP_SETUP_FIXTURE_H_
#define TOLVA_SETUP_SETUP_FIXTURE_H_

#include <windows.h>
#include <winsvc.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/machine_builder.h"
#include "sim/machine/test_machine.h"
#include "sim/machine/utf.h"

namespace setup_test {

// The storage port interface class, under which the uninstaller looks for controllers;
// ControllerLink ends in the same GUID in lower case.
inline constexpr const char* kStoragePort = "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}";

// Builds one driver-store entry with a single driver and a single hardware id. The original INF
// name comes from the service, so tolvactrl gives tolvactrl.inf.
inline nlohmann::json Package(const std::string& published, const std::string& class_guid,
                              const std::string& description, const std::string& service,
                              const std::string& hwid) {
  return {{"published", published},
          {"original", service + ".inf"},
          {"class_guid", class_guid},
          {"provider", "Quorvex"},
          {"version", "1.0.0.0"},
          {"drivers", nlohmann::json::array({{{"description", description},
                                              {"service", service},
                                              {"hardware_ids", nlohmann::json::array({hwid})}}})}};
}

// Fills the machine in its constructor, so tests start from the same state; the engine service is
// added separately through AddEngineService.
class ProductMachine {
 public:
  ProductMachine() {
    sim::Machine& m = machine();
    m.Update([](nlohmann::json& state) {
      auto& store = state["driver_store"];
      store.push_back(Package("stornvme.inf", sim::kClassScsiAdapter,
                              "Standard NVM Express Controller", "stornvme", "PCI\\CC_010802"));
      // Marks just the entry pushed last, which is why this line must directly follow that push.
      store.back()["inbox"] = true;
      store.push_back(Package("oem3.inf", sim::kClassScsiAdapter, "TOLVA NVMe Controller",
                              "tolvapcinvme", "PCI\\CC_010802"));
      store.push_back(Package("oem5.inf", sim::kClassScsiAdapter, "Tolva NVMe Controller",
                              "tolvanvme", "PCI\\CC_010802"));
      store.push_back(Package("oem6.inf", sim::kClassScsiAdapter, "TOLVA Virtual NVMe Controller",
                              "tolvavnvme", "ROOT\\TOLVAMARK\\VIRTUAL-NVME"));
      store.push_back(Package("oem7.inf", sim::kClassSystem, "TOLVA Controller", "tolvactrl",
                              "ROOT\\TOLVAMARK\\CONTROLLER"));
      return true;
    });
    // Controllers 0 and 1 are present, 2 and 3 absent; the tests rely on this split.
    for (int i = 0; i < 4; ++i) AddController(i, /*present=*/i < 2);
    // The hardware id and INF name repeat those of the oem6 package above, and the id must stay
    // equal to the one the uninstaller searches for.
    AddRoot("ROOT\\SCSIADAPTER\\0000", sim::kClassScsiAdapter, "ROOT\\TOLVAMARK\\VIRTUAL-NVME",
            {"TOLVA Virtual NVMe Controller", "oem6.inf", "tolvavnvme", "1.0.0.0", "Quorvex"});
    AddRoot("ROOT\\SYSTEM\\0000", sim::kClassSystem, "ROOT\\TOLVAMARK\\CONTROLLER",
            {"TOLVA Controller", "oem7.inf", "tolvactrl", "1.0.0.0", "Quorvex"});
    // This is the host side of the placeholder INF path the uninstaller uses. The driver's
    // description must match the one it binds by, and its hardware id is the controllers'
    // compatible id.
    WriteFile("Program Files/Quorvex/driver/DummyNvme.inf",
              "[Version]\nClass=SCSIAdapter\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\n"
              "Provider=Quorvex\nDriverVer=01/01/2024,1.0.0.0\n[Models]\n"
              "Driver=Tolva DummyNVMe Controller;dummynvme;PCI\\CC_010802\n");
    WriteFile("Windows/System32/drivers/DirectIO.sys", "driver");
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    CreateService(scm, L"DIRECTIO", SERVICE_KERNEL_DRIVER,
                  L"C:\\Windows\\System32\\drivers\\DirectIO.sys");
    CloseServiceHandle(scm);
  }

  sim::Machine& machine() { return test_.machine(); }
  const std::filesystem::path& folder() const { return test_.folder(); }

  // Index 2 gives an id ending in 4&1c3e5a02&0&0000; the index is the one part that differs
  // between controllers.
  static std::string ControllerId(int i) {
    return "PCI\\VEN_7E57&DEV_0001&SUBSYS_00017E57&REV_01\\4&1c3e5a0" + std::to_string(i) +
           "&0&0000";
  }
  // The device path form of ControllerId: lower case, # in place of the id's backslashes, and the
  // interface class at the end. Change the two together.
  static std::string ControllerLink(int i) {
    return "\\\\?\\pci#ven_7e57&dev_0001&subsys_00017e57&rev_01#4&1c3e5a0" + std::to_string(i) +
           "&0&0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  }

  // The engine's service, with a program that runs as a service and stops
  // when asked.
  void AddEngineService(const std::wstring& binary) {
    // Registers the service without starting it; that is left to the test.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    CreateService(scm, L"TolvaServer", SERVICE_WIN32_OWN_PROCESS, binary);
    CloseServiceHandle(scm);
  }

  // Published INF names in driver-store order; an entry without one gives an empty string.
  std::vector<std::string> Packages() {
    std::vector<std::string> out;
    for (const auto& p : (*machine().State())["driver_store"])
      out.push_back(p.value("published", ""));
    return out;
  }

  // drive_c stands for C:, so Windows/System32 here is C:\Windows\System32 to the program under
  // test.
  std::filesystem::path HostFile(const std::string& relative) const {
    return test_.folder() / "drive_c" / relative;
  }

 private:
  void AddController(int i, bool present) {
    sim::Device d;
    d.instance_id = ControllerId(i);
    d.class_guid = sim::kClassScsiAdapter;
    d.kind = "nvme";
    // The same flag goes to the device and to its interface below, so the two agree.
    d.present = present;
    d.properties["HardwareIds"] =
        nlohmann::json::array({"PCI\\VEN_7E57&DEV_0001&SUBSYS_00017E57&REV_01"});
    d.properties["CompatibleIds"] = nlohmann::json::array({"PCI\\CC_010802"});
    d.properties["DeviceDesc"] = "Tolva NVMe Controller";
    d.driver = {"Tolva NVMe Controller", "oem5.inf", "tolvanvme", "1.0.0.0", "Quorvex"};
    d.interfaces.push_back({kStoragePort, ControllerLink(i), present});
    machine().AddDevice(d);
  }

  void AddRoot(const std::string& id, const std::string& class_guid, const std::string& hwid,
               const sim::DriverBinding& driver) {
    sim::Device d;
    d.instance_id = id;
    d.class_guid = class_guid;
    d.kind = "root";
    d.properties["HardwareIds"] = nlohmann::json::array({hwid});
    d.properties["DeviceDesc"] = driver.description;
    d.driver = driver;
    machine().AddDevice(d);
  }

  // Creates missing parent folders first, since opening a stream does not.
  void WriteFile(const std::string& relative, const std::string& text) {
    std::filesystem::path path = HostFile(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Registers a demand-start service with its name as display name and closes the service handle;
  // `scm` stays the caller's to close.
  static void CreateService(SC_HANDLE scm, const wchar_t* name, DWORD type,
                            const std::wstring& binary) {
    SC_HANDLE s = CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    if (s) CloseServiceHandle(s);
  }

  // As a member, it is constructed before the constructor body that fills the machine.
  sim::TestMachine test_;
};

}  // namespace setup_test

#endif  // TOLVA_SETUP_SETUP_FIXTURE_H_
