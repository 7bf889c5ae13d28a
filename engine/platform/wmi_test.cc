/*
 * Drives wmi_query_property() and wmi_connect() on a simulated machine and compares the return
 * code, the caller's string and the logged errors. Each test builds its own sim::TestMachine
 * first; some then replace its WMI data or make one named API call fail. ThreadLeftCom() is the
 * leak check, showing that the COM initialisation was given back after success and after failure
 * alike.
 */
#include "engine/platform/wmi.h"

#include <wbemidl.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "engine/platform/captured_log.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

namespace tolva {
namespace {

using nlohmann::json;

constexpr char kCimv2[] = "ROOT\\CIMV2";

// True when the calling thread is in no COM apartment: a single-threaded
// join then succeeds afresh.
bool ThreadLeftCom() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE also counts as success and adds a reference, so it is released here too, but only S_OK
  // proves that the thread had not joined before.
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr == S_OK;
}

TEST(WmiQueryProperty, ReadsTheDefaultMachineAttributes) {
  sim::TestMachine machine;
  struct Case {
    const char* class_name;
    const char* property;
    const char* value;
  } cases[] = {
      {"Win32_ComputerSystem", "Manufacturer", "Tolva Sim"},
      {"Win32_ComputerSystem", "Model", "Simulated Server"},
      {"Win32_ComputerSystemProduct", "Version", "1.0"},
      {"Win32_BIOS", "SMBIOSBIOSVersion", "1.0.0"},
      {"win32_bios", "smbiosbiosversion", "1.0.0"},  // WMI names have no case
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(wmi_query_property(kCimv2, c.property, c.class_name, &value), 0) << c.property;
    EXPECT_EQ(value, c.value) << c.class_name << "." << c.property;
  }
  std::string value;
  EXPECT_EQ(wmi_query_property("root\\cimv2", "Model", "Win32_ComputerSystem", &value), 0);
  EXPECT_EQ(value, "Simulated Server");
  EXPECT_TRUE(ThreadLeftCom());
}

TEST(WmiQueryProperty, LastObjectWinsAndNoObjectLeavesTheValue) {
  sim::TestMachine machine;
  // Replaces the whole namespace, so the classes hold just these rows: three computer systems, no
  // BIOS, and one product with a null, a number and a text.
  machine.machine().Update([](json& s) {
    s["wmi"]["ROOT\\CIMV2"] = {
        {"Win32_ComputerSystem",
         json::array({{{"Model", "first"}}, {{"Model", "second"}}, {{"Model", "Größe 3"}}})},
        {"Win32_BIOS", json::array()},
        {"Win32_ComputerSystemProduct",
         json::array({{{"Version", nullptr}, {"Count", 4}, {"Vendor", "V"}}})}};
    return true;
  });
  // The preset text shows whether a query wrote to the string. Of the three models the last one
  // must come back, with its non-ASCII letters as UTF-8.
  std::string value = "kept";
  EXPECT_EQ(wmi_query_property(kCimv2, "Model", "Win32_ComputerSystem", &value), 0);
  EXPECT_EQ(value, "Größe 3");
  value = "kept";
  EXPECT_EQ(wmi_query_property(kCimv2, "SMBIOSBIOSVersion", "Win32_BIOS", &value), 0);
  EXPECT_EQ(value, "kept");
  // A null property reads as the empty text; a number is not a text.
  EXPECT_EQ(wmi_query_property(kCimv2, "Version", "Win32_ComputerSystemProduct", &value), 0);
  // The string still held "kept" from the query before, so the empty text was written by this one.
  EXPECT_EQ(value, "");
  value = "kept";
  CapturedLog log;
  EXPECT_EQ(wmi_query_property(kCimv2, "Count", "Win32_ComputerSystemProduct", &value), -1);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(log.At(spdlog::level::err),
            std::vector<std::string>{
                "Property Count of Win32_ComputerSystemProduct is not a text (type 3)"});
  EXPECT_TRUE(ThreadLeftCom());
}

TEST(WmiQueryProperty, UnknownNamesAreRefused) {
  sim::TestMachine machine;
  // The rows give the class before the property, while wmi_query_property() takes the property
  // first. The row with "WHERE 1=1" ends in another code (0x80041017) than an unknown class
  // (0x80041010).
  struct Case {
    const char* name_space;
    const char* class_name;
    const char* property;
    const char* log;
  } cases[] = {
      {"ROOT\\NOWHERE", "Win32_BIOS", "SMBIOSBIOSVersion",
       "Could not connect. Error code = 0x8004100e"},
      {"\\\\otherhost\\ROOT\\CIMV2", "Win32_BIOS", "SMBIOSBIOSVersion",
       "Could not connect. Error code = 0x8004100e"},
      {kCimv2, "Win32_Nothing", "Name",
       "Query for operating system name failed.. Error code = 0x80041010"},
      {kCimv2, "Win32_BIOS WHERE 1=1", "Name",
       "Query for operating system name failed.. Error code = 0x80041017"},
      {kCimv2, "Win32_BIOS", "NoSuchProperty",
       "Failed to get property NoSuchProperty of Win32_BIOS. Error code = 0x80041002"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    std::string value = "kept";
    EXPECT_EQ(wmi_query_property(c.name_space, c.property, c.class_name, &value), -1) << c.log;
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(log.At(spdlog::level::err), std::vector<std::string>{c.log});
    EXPECT_TRUE(ThreadLeftCom()) << c.log;
  }
}

// Fails the API calls of connecting and querying one by one; the later the failing step, the more
// has to be released before -1 is returned.
TEST(WmiQueryProperty, EveryFailedStepIsLoggedAndUndone) {
  sim::TestMachine machine;
  struct Case {
    const char* api;
    uint32_t error;
    const char* log;
  } cases[] = {
      {"CoInitializeEx", 0x8007000E, "Failed to initialize COM library. Error code = 0x8007000e"},
      {"CoInitializeSecurity", 0x80070005,
       "Failed to initialize security. Error code = 0x80070005"},
      {"CoCreateInstance", 0x80040154,
       "Failed to create IWbemLocator object. Error code = 0x80040154"},
      {"ConnectServer", 0x80070005, "Could not connect. Error code = 0x80070005"},
      {"CoSetProxyBlanket", 0x80070005, "Could not set proxy blanket. Error code = 0x80070005"},
      {"ExecQuery", 0x80041001, "Query for operating system name failed.. Error code = 0x80041001"},
  };
  for (const Case& c : cases) {
    // The query below must use the fault up: ThreadLeftCom() calls CoInitializeEx itself, and a
    // fault left over from the first row would make it report a thread still in COM.
    machine.machine().AddFault({c.api, "", std::nullopt, c.error, false, 1});
    CapturedLog log;
    std::string value = "kept";
    EXPECT_EQ(wmi_query_property(kCimv2, "Model", "Win32_ComputerSystem", &value), -1) << c.api;
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(log.At(spdlog::level::err), std::vector<std::string>{c.log});
    EXPECT_TRUE(ThreadLeftCom()) << c.api;
    // The fault was one call only: the next query reads again.
    EXPECT_EQ(wmi_query_property(kCimv2, "Model", "Win32_ComputerSystem", &value), 0) << c.api;
    EXPECT_EQ(value, "Simulated Server");
  }
}

TEST(WmiQueryProperty, RunsInAThreadAlreadyUsingCom) {
  sim::TestMachine machine;
  std::string value;
  // A thread of another apartment model cannot join the multithreaded one.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    CapturedLog log;
    EXPECT_EQ(wmi_query_property(kCimv2, "Model", "Win32_ComputerSystem", &value), -1);
    EXPECT_EQ(
        log.At(spdlog::level::err),
        std::vector<std::string>{"Failed to initialize COM library. Error code = 0x80010106"});
  }
  // Leaves the single-threaded apartment, since the thread could not join the multithreaded one
  // below while still in it.
  CoUninitialize();
  // Process security set earlier by this process's own COM use is kept.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // COM accepts this call once per process, so a second attempt by the query is turned down and
  // must not count as a failure.
  ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
  EXPECT_EQ(wmi_query_property(kCimv2, "Model", "Win32_ComputerSystem", &value), 0);
  EXPECT_EQ(value, "Simulated Server");
  CoUninitialize();
  EXPECT_TRUE(ThreadLeftCom());
}

TEST(WmiConnect, HandsOverTheConnection) {
  sim::TestMachine machine;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  ASSERT_EQ(wmi_connect(&locator, &services, kCimv2), 0);
  ASSERT_NE(locator, nullptr);
  ASSERT_NE(services, nullptr);
  // The open connection keeps the thread in the multithreaded apartment, so the single-threaded
  // join in ThreadLeftCom() is refused.
  EXPECT_FALSE(ThreadLeftCom());
  // Both interfaces must go before CoUninitialize(), which may unload the code behind them.
  services->Release();
  locator->Release();
  CoUninitialize();
  EXPECT_TRUE(ThreadLeftCom());
  // Both pointers still hold the released addresses here, so the null checks prove that a failed
  // connect clears them.
  EXPECT_EQ(wmi_connect(&locator, &services, "ROOT\\NOWHERE"), -1);
  EXPECT_EQ(locator, nullptr);
  EXPECT_EQ(services, nullptr);
  EXPECT_TRUE(ThreadLeftCom());
}

}  // namespace
}  // namespace tolva
