/*
 * Runs the device information calls, and the driver and configuration manager calls next to them,
 * against a simulated machine. Most tests share a fixture that seeds a small device tree whose
 * controllers differ in presence and interface state, so each filter has something to keep and
 * something to drop. The driver test stands apart and builds its own machine from a spec. Tests
 * open a set, pass the structs it fills from call to call, and destroy it at the end. GetLastError
 * is read straight after the failing call, before another API call can overwrite it.
 */
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <newdev.h>
#include <setupapi.h>
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cwchar>

#include "sim/machine/machine_builder.h"
#include "sim/machine/test_machine.h"
#include "sim/machine/utf.h"

namespace {

// Builds a storage controller with one storage port interface. Presence and interface state are
// separate arguments because the calls under test treat them separately.
sim::Device Controller(const std::string& id, const std::string& desc, bool present, bool active) {
  sim::Device d;
  d.instance_id = id;
  d.class_guid = sim::kClassScsiAdapter;
  d.present = present;
  d.properties["DeviceDesc"] = desc;
  d.properties["HardwareIds"] = nlohmann::json::array({"ROOT\\TEST\\" + desc, "ROOT\\TEST"});
  d.properties["LocationInfo"] = "PCI bus 3, device 0, function 0";
  // PropertiesStoredAndDerived reads three of these back: "Test Driver" as the driver description,
  // "oem9.inf" as the INF path and "testdrv" as the service.
  d.driver = {"Test Driver", "oem9.inf", "testdrv", "1.0", "Test"};
  std::string link = "\\\\?\\" + id + "#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  // Turns the backslashes of the instance id into '#', as in device paths, but spares the
  // four-character prefix at offsets 0 to 3. "\\?\ROOT\SCSIADAPTER\0002#{...}" becomes
  // "\\?\ROOT#SCSIADAPTER#0002#{...}".
  for (char& c : link) c = c == '\\' && &c > link.data() + 3 ? '#' : c;
  d.interfaces.push_back({sim::kInterfaceStoragePort, link, active});
  return d;
}

class SetupApi : public ::testing::Test {
 protected:
  // Controller 0000 is present with an inactive interface, 0001 is absent with an active one, and
  // 0002 is present and active. The descriptions of 0000 and 0002 differ only in case, so a search
  // by description meets the inactive one first. The order of the AddDevice calls matters, since
  // the tests expect sets to follow it.
  void SetUp() override {
    sim::Machine& m = t_.machine();
    m.AddDevice(
        Controller("ROOT\\SCSIADAPTER\\0000", "Tolva Virtual NVMe Controller", true, false));
    m.AddDevice(Controller("ROOT\\SCSIADAPTER\\0001", "Other Controller", false, true));
    m.AddDevice(Controller("ROOT\\SCSIADAPTER\\0002", "TOLVA VIRTUAL NVME CONTROLLER", true, true));
    // The disk hangs under controller 0002 and is given no properties, which lets a test ask for
    // one that is missing. Its presence flag keeps the default, which a later test expects to read
    // as true.
    sim::Device disk;
    disk.instance_id = "SCSI\\DISK&VEN_NVME&PROD_X\\5&1&0&000000";
    disk.class_guid = sim::kClassDiskDrive;
    disk.parent = "ROOT\\SCSIADAPTER\\0002";
    disk.interfaces.push_back(
        {sim::kInterfaceDisk, "\\\\?\\scsi#disk&ven_nvme&prod_x#5&1&0&000000#{53f56307}", true});
    m.AddDevice(disk);
  }

  // Collects the instance ids of a set in enumeration order.
  static std::vector<std::string> Ids(HDEVINFO set) {
    std::vector<std::string> ids;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
      wchar_t id[256];
      EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &info, id, 256, nullptr));
      ids.push_back(sim::WideToUtf8(id));
    }
    // Makes sure the loop stopped at the end of the set. An invalid handle would also end it at
    // once and look like an empty set.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    return ids;
  }

  sim::TestMachine t_;
};

TEST_F(SetupApi, SetsFollowTreeOrderAndFlags) {
  // Controller 0000 is kept although its interface is inactive, and 0001 is dropped although its
  // interface is active: DIGCF_PRESENT looks at the device alone.
  HDEVINFO present = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(present, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ids(present),
            (std::vector<std::string>{"ROOT\\SCSIADAPTER\\0000", "ROOT\\SCSIADAPTER\\0002"}));
  SetupDiDestroyDeviceInfoList(present);

  HDEVINFO all =
      SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(Ids(all).size(), 3u);
  SetupDiDestroyDeviceInfoList(all);

  // The filter is compared with the whole first segment of the id, so "SCSI" picks the disk and
  // not the controllers, whose ids merely contain those letters further on.
  HDEVINFO scsi = SetupDiGetClassDevsW(nullptr, L"SCSI", nullptr, DIGCF_ALLCLASSES);
  EXPECT_EQ(Ids(scsi), (std::vector<std::string>{"SCSI\\DISK&VEN_NVME&PROD_X\\5&1&0&000000"}));
  SetupDiDestroyDeviceInfoList(scsi);

  // Without DIGCF_DEVICEINTERFACE the GUID is a setup class. The lower-case "root" shows that the
  // enumerator ignores case, and the absent 0001 leaves two.
  HDEVINFO adapters =
      SetupDiGetClassDevsW(&GUID_DEVCLASS_SCSIADAPTER, L"root", nullptr, DIGCF_PRESENT);
  EXPECT_EQ(Ids(adapters).size(), 2u);
  SetupDiDestroyDeviceInfoList(adapters);

  // With neither a GUID nor DIGCF_ALLCLASSES there is nothing to select by, so the call fails
  // instead of returning an empty set.
  EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The walk a program makes to find its control device: the first present
// device with the wanted description whose first interface is active.
TEST_F(SetupApi, InterfaceListsOfTheConfigurationManager) {
  // Compares the configuration manager's interface lists with the seeded tree, then checks the
  // machine name argument of SetupDiGetClassDevsExW. Lengths of these lists are in characters.
  GUID port = GUID_DEVINTERFACE_STORAGEPORT;
  ULONG length = 0;
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &port, nullptr,
                                               CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            static_cast<CONFIGRET>(CR_SUCCESS));
  std::vector<wchar_t> list(length);
  ASSERT_EQ(CM_Get_Device_Interface_ListW(&port, nullptr, list.data(), length,
                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            static_cast<CONFIGRET>(CR_SUCCESS));
  // Only the active interface of a present device, then the list's closing zero.
  std::wstring expected =
      sim::Utf8ToWide("\\\\?\\ROOT#SCSIADAPTER#0002#{2accfe60-c130-11d2-b082-00a0c91efb8b}");
  // One path takes its characters plus its own zero, and the list adds a closing zero, hence the
  // 2.
  ASSERT_EQ(length, expected.size() + 2);
  EXPECT_EQ(std::wstring(list.data()), expected);
  EXPECT_EQ(list[length - 1], L'\0');
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &port, nullptr,
                                               CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES),
            static_cast<CONFIGRET>(CR_SUCCESS));
  // All three controllers are listed now, including the inactive and the absent one. Their paths
  // are equally long, so n characters each make 3 * (n + 1) + 1, which is above 3 * n.
  EXPECT_GT(length, expected.size() * 3);
  // The list still has its earlier, smaller size while length has grown, so the call is given 4
  // and not length. Four characters cannot hold even one path.
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&port, nullptr, list.data(), 4,
                                          CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES),
            static_cast<CONFIGRET>(CR_BUFFER_SMALL));
  // A set on another machine is refused; on this one it is the plain set.
  HDEVINFO remote = SetupDiGetClassDevsExW(&port, nullptr, nullptr, DIGCF_DEVICEINTERFACE, nullptr,
                                           L"\\\\other", nullptr);
  EXPECT_EQ(remote, INVALID_HANDLE_VALUE);
  HDEVINFO local = SetupDiGetClassDevsExW(
      &port, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  ASSERT_NE(local, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ids(local).size(), 2u);
  SetupDiDestroyDeviceInfoList(local);
}

// Walks the set as a program looking for its control device would: match the description, take the
// first interface, skip it if inactive, and read the path of the first active one.
TEST_F(SetupApi, FindsTheFirstActiveInterfaceOfAMatchingDevice) {
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  std::wstring found;
  int inactive_skipped = 0;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    BYTE desc[520] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_DeviceDesc, &type, desc, sizeof desc,
                                   nullptr, 0)) {
      continue;
    }
    ASSERT_EQ(type, static_cast<DEVPROPTYPE>(DEVPROP_TYPE_STRING));
    // Ignoring case, both 0000 and 0002 match. Controller 0000 comes first and must be rejected by
    // its interface flag, not by its name.
    if (wcscasecmp(reinterpret_cast<wchar_t*>(desc), L"Tolva Virtual NVMe Controller") != 0)
      continue;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
    // Each controller has a single interface, so index 1 is past the end. Asking for index 0 again
    // afterwards shows that enumeration keeps no position between calls.
    EXPECT_FALSE(
        SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 1, &iface));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
    if (!(iface.Flags & SPINT_ACTIVE)) {
      ++inactive_skipped;
      continue;
    }
    DWORD needed = 0;
    // The sizing call: no buffer, an expected failure, and the byte count left in needed.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buf(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // Must be the size of the fixed struct, not of buf, or the call is refused with
    // ERROR_INVALID_USER_BUFFER.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA owner{};
    owner.cbSize = sizeof owner;
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, &owner));
    // The interface must lead back to the very device it was enumerated from.
    EXPECT_EQ(owner.DevInst, info.DevInst);
    found = detail->DevicePath;
    break;
  }
  SetupDiDestroyDeviceInfoList(set);
  // Exactly one skip proves that the walk met 0000 and passed over it before settling on 0002.
  EXPECT_EQ(inactive_skipped, 1);
  EXPECT_EQ(found, L"\\\\?\\ROOT#SCSIADAPTER#0002#{2accfe60-c130-11d2-b082-00a0c91efb8b}");
}

// Opens devices by id into an empty set and reads their properties through both the property key
// call and the older registry property call.
TEST_F(SetupApi, PropertiesStoredAndDerived) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  // The id is given in lower case while the device was added in upper case, so the lookup must
  // ignore case.
  ASSERT_TRUE(
      SetupDiOpenDeviceInfoW(set, L"scsi\\disk&ven_nvme&prod_x\\5&1&0&000000", nullptr, 0, &info));
  EXPECT_TRUE(IsEqualGUID(info.ClassGuid, GUID_DEVCLASS_DISKDRIVE));
  BYTE buf[512];
  DEVPROPTYPE type;
  DWORD needed = 0;
  ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_Parent, &type, buf, sizeof buf,
                                        &needed, 0));
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(buf)), L"ROOT\\SCSIADAPTER\\0002");
  ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_IsPresent, &type, buf,
                                        sizeof buf, nullptr, 0));
  EXPECT_EQ(type, static_cast<DEVPROPTYPE>(DEVPROP_TYPE_BOOLEAN));
  EXPECT_NE(buf[0], 0);
  // The fixture gave the disk no location, and a missing property is ERROR_NOT_FOUND here, unlike
  // ERROR_INVALID_DATA from the registry call further down.
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_LocationInfo, &type, buf,
                                         sizeof buf, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  // A second device goes into the same set. It needs its own struct, because info goes on naming
  // the disk.
  SP_DEVINFO_DATA ctl{};
  ctl.cbSize = sizeof ctl;
  ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, L"ROOT\\SCSIADAPTER\\0002", nullptr, 0, &ctl));
  ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &ctl, &DEVPKEY_Device_HardwareIds, &type, buf,
                                        sizeof buf, &needed, 0));
  EXPECT_EQ(type, static_cast<DEVPROPTYPE>(DEVPROP_TYPE_STRING_LIST));
  auto* ids = reinterpret_cast<wchar_t*>(buf);
  EXPECT_EQ(std::wstring(ids), L"ROOT\\TEST\\TOLVA VIRTUAL NVME CONTROLLER");
  // A string list is stored as zero-terminated strings back to back, so the second starts one
  // character after the end of the first.
  EXPECT_EQ(std::wstring(ids + wcslen(ids) + 1), L"ROOT\\TEST");
  // Eight bytes are too few for "Test Driver", which needs 12 characters with its zero. The
  // required size must be reported even though the call fails.
  EXPECT_FALSE(
      SetupDiGetDevicePropertyW(set, &ctl, &DEVPKEY_Device_DriverDesc, &type, buf, 8, &needed, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, (wcslen(L"Test Driver") + 1) * sizeof(wchar_t));
  ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &ctl, &DEVPKEY_Device_DriverInfPath, &type, buf,
                                        sizeof buf, nullptr, 0));
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(buf)), L"oem9.inf");

  DWORD reg_type = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &ctl, SPDRP_LOCATION_INFORMATION, &reg_type,
                                                buf, sizeof buf, nullptr));
  EXPECT_EQ(reg_type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(buf)), L"PCI bus 3, device 0, function 0");
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &ctl, SPDRP_SERVICE, &reg_type, buf,
                                                sizeof buf, nullptr));
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(buf)), L"testdrv");
  // The code is one the registry call knows, but this controller has no friendly name, so the
  // error concerns the value and not the code.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &ctl, SPDRP_FRIENDLYNAME, &reg_type, buf,
                                                 sizeof buf, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, L"\\\\?\\no#such", 0, &iface));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVICE_INTERFACE));
  EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, L"ROOT\\NONE\\0000", nullptr, 0, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

namespace {

// Moving an NVMe controller from the inbox driver to the product's, the way a
// program does it: interface path -> device -> compatible drivers -> install.
TEST(SetupApiDrivers, InstallingACompatibleDriverRebindsTheController) {
  // One NVMe disk of 1 GiB (1 << 30 bytes) is enough, since the machine also supplies the
  // controller whose driver is replaced.
  sim::MachineSpec spec;
  spec.nvme_count = 1;
  spec.nvme_size_bytes = uint64_t{1} << 30;
  sim::TestMachine t(spec);
  // The controller's id is read from the machine's state, so the test does not depend on how ids
  // are assigned.
  std::string controller = t.machine().State()->at("nvme").at(0).at("device");
  std::wstring path =
      sim::Utf8ToWide(t.machine().FindDevice(controller)->interfaces.at(0).symbolic_link);

  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &iface));
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  // The failure is expected: there is no detail buffer, but the call fills info with the owning
  // device before it reports that, and info is all the test needs.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));

  std::vector<std::wstring> descriptions, infs;
  SP_DRVINFO_DATA_V2_W driver{};
  driver.cbSize = sizeof driver;
  // Stands for "not found" until the loop meets the wanted driver; the assertion after the loop
  // checks for it.
  DWORD tolva = ~0u;
  for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, i, &driver); ++i) {
    descriptions.push_back(driver.Description);
    // The struct ends in a variable part, so 512 spare bytes follow the fixed size. As with
    // interface details, cbSize names the fixed size only.
    std::vector<BYTE> buf(sizeof(SP_DRVINFO_DETAIL_DATA_W) + 512);
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set, &info, &driver, detail,
                                            static_cast<DWORD>(buf.size()), nullptr));
    infs.push_back(detail->InfFileName);
    // Remembers the index and not the struct, because driver is overwritten on each pass.
    if (descriptions.back() == L"Tolva NVMe Controller") tolva = i;
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(descriptions, (std::vector<std::wstring>{L"Standard NVM Express Controller",
                                                     L"Tolva NVMe Controller"}));
  EXPECT_EQ(infs[0], L"C:\\Windows\\INF\\stornvme.inf");
  ASSERT_NE(tolva, ~0u);

  // Fills driver again with the chosen entry, since after the loop it no longer has to hold that
  // one.
  ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, tolva, &driver));
  // Starts as TRUE so that the later check for FALSE proves the call wrote to it.
  BOOL reboot = TRUE;
  ASSERT_TRUE(DiInstallDevice(nullptr, set, &info, &driver, 0, &reboot));
  EXPECT_FALSE(reboot);
  SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER);
  SetupDiDestroyDeviceInfoList(set);

  // Asks the machine again and not the set, whose elements are copies taken before the
  // installation.
  sim::Device bound = *t.machine().FindDevice(controller);
  EXPECT_EQ(bound.driver.service, "tolvanvme");
  EXPECT_EQ(bound.driver.inf, "oem1.inf");
  // The old disk stays in the device list under the same parent but must be marked absent once the
  // controller has changed drivers.
  for (const sim::Device& d : t.machine().Devices()) {
    if (d.parent == controller) {
      EXPECT_FALSE(d.present) << "the inbox driver's disk is gone";
    }
  }
}

}  // namespace
