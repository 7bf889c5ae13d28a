/*
 * Tests the text made from raw property values, the case-folding comparisons, and device
 * enumeration in its callback and list forms. The formatting cases build input with Bytes or
 * WideBytes, and the table of types passes it through Format. The enumeration cases run on the
 * ProductMachine held by the EnumerateTest fixture, which gtest constructs anew for each test.
 * Where a list form filters, the returned count and the list are checked separately, because the
 * count covers the devices examined and the list only those that matched.
 */
#include "setup/device_enum.h"

#include <winioctl.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "setup/property_format.h"
#include "setup/setup_fixture.h"

namespace {

using setup_test::ProductMachine;

// FormatPropertyValue is given no length, so short values are padded with zeros to 64 bytes to
// leave something readable behind them. Input longer than 64 bytes would be cut by the same
// resize.
std::wstring Format(DEVPROPTYPE type, std::vector<BYTE> bytes) {
  bytes.resize(64, 0);
  std::wstring text;
  FormatPropertyValue(bytes.data(), type, text);
  return text;
}

// Copies the object representation, so T must be trivially copyable and the bytes come in host
// order. That is why the GUID row below expects 60 FE CC 2A for a first field of 0x2ACCFE60.
template <typename T>
std::vector<BYTE> Bytes(T v) {
  std::vector<BYTE> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// The size counts embedded zeros, so a string list can be passed whole. One more zero is added at
// the end: the four characters A, 0, B, 0 become A, 0, B, 0, 0, a properly ended list.
std::vector<BYTE> WideBytes(const std::wstring& s) {
  std::vector<BYTE> b((s.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(b.data(), s.data(), s.size() * sizeof(wchar_t));
  return b;
}

TEST(FormatPropertyValueTest, GivesEachTypeItsText) {
  struct Case {
    DEVPROPTYPE type;
    std::vector<BYTE> bytes;
    std::wstring text;
  } cases[] = {
      {DEVPROP_TYPE_SBYTE, Bytes<int8_t>(-1), L"-1"},
      {DEVPROP_TYPE_BYTE, Bytes<uint8_t>(255), L"255"},
      {DEVPROP_TYPE_INT16, Bytes<int16_t>(-2), L"-2"},
      {DEVPROP_TYPE_UINT16, Bytes<uint16_t>(65535), L"65535"},
      {DEVPROP_TYPE_INT32, Bytes<int32_t>(-3), L"-3"},
      // Unsigned values stay unsigned.
      {DEVPROP_TYPE_UINT32, Bytes<uint32_t>(0xFFFFFFFFu), L"4294967295"},
      {DEVPROP_TYPE_UINT64, Bytes<uint64_t>(~uint64_t{0}), L"18446744073709551615"},
      {DEVPROP_TYPE_INT64, Bytes<int64_t>(-4), L"-4"},
      {DEVPROP_TYPE_CURRENCY, Bytes<int64_t>(12345), L"12345"},
      {DEVPROP_TYPE_FLOAT, Bytes<float>(1.5f), L"1.500000"},
      {DEVPROP_TYPE_DOUBLE, Bytes<double>(2.25), L"2.250000"},
      {DEVPROP_TYPE_GUID, Bytes(GUID_DEVINTERFACE_STORAGEPORT),
       L"60 FE CC 2A 30 C1 D2 11 B0 82 00 A0 C9 1E FB 8B"},
      {DEVPROP_TYPE_DATE, Bytes<double>(1.0), L""},
      // 2024-01-02 03:04:05.678 UTC.
      {DEVPROP_TYPE_FILETIME, Bytes<uint64_t>(133486382456780000ull), L"2024/01/02 03:04:05.678"},
      {DEVPROP_TYPE_BOOLEAN, Bytes<uint8_t>(0xFF), L"TRUE"},
      {DEVPROP_TYPE_BOOLEAN, Bytes<uint8_t>(0), L"FALSE"},
      {DEVPROP_TYPE_STRING, WideBytes(L"Tolva"), L"Tolva"},
      {DEVPROP_TYPE_STRING_LIST, WideBytes(std::wstring(L"A\0B\0\0C", 6)), L"A,B"},
      {DEVPROP_TYPE_SECURITY_DESCRIPTOR, Bytes<uint32_t>(1), L""},
  };
  // The type is printed on failure because the rows have no names, and EXPECT lets the remaining
  // rows run.
  for (const Case& c : cases) EXPECT_EQ(Format(c.type, c.bytes), c.text) << c.type;
}

// The separator also goes before the first item when the text already holds something, so x
// becomes x,A,B and not xA,B.
TEST(FormatPropertyValueTest, AppendsToTheTextItIsGiven) {
  std::wstring text = L"x";
  std::vector<BYTE> list = WideBytes(std::wstring(L"A\0B\0", 4));
  list.resize(64, 0);
  FormatPropertyValue(list.data(), DEVPROP_TYPE_STRING_LIST, text);
  EXPECT_EQ(text, L"x,A,B");
}

// The accented pair U+00C9 and U+00E9 and the pair [ and { each differ by 0x20, just like an ASCII
// letter and its other case. They catch a fold that flips that bit without checking for A to Z.
TEST(TextComparisonTest, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(IsEqualIgnoreCase(L"ROOT\\TolvaMark", L"root\\tolvamark"));
  EXPECT_FALSE(IsEqualIgnoreCase(L"\u00C9", L"\u00E9"));
  EXPECT_FALSE(IsEqualIgnoreCase(L"abc", L"abcd"));
  EXPECT_FALSE(IsEqualIgnoreCase(L"[", L"{"));  // 0x5B is not a letter
  EXPECT_TRUE(ContainsIgnoreCase(L"TOLVA NVMe Controller 2", L"Tolva NVMe Controller"));
  EXPECT_FALSE(ContainsIgnoreCase(L"Tolva DummyNVMe Controller", L"Tolva NVMe Controller"));
  EXPECT_TRUE(ContainsIgnoreCase(L"", L""));
  EXPECT_FALSE(ContainsIgnoreCase(L"ab", L"abc"));
  EXPECT_FALSE(ContainsIgnoreCase(L"\u00C9cole", L"\u00E9cole"));
}

class EnumerateTest : public ::testing::Test {
 protected:
  ProductMachine m_;
};

// The context must point to an int; it is raised once per device handed over.
void Count(void* context, _DEVICE_PROPERTY_INFO&) {
  ++*static_cast<int*>(context);
}

// All bits set keeps a missing callback apart from a device set that cannot be opened, which gives
// 0.
TEST_F(EnumerateTest, NullCallbackOpensNothing) {
  EXPECT_EQ(EnumerateDevices(nullptr, nullptr, nullptr, L"", false), ~UINT64{0});
}

TEST_F(EnumerateTest, StoragePortRecordsCarryPathAndProperties) {
  std::list<_DEVICE_PROPERTY_INFO> devices;
  // The enumerator is ignored with a class GUID.
  EXPECT_EQ(EnumerateDevices(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"NOPE", false), 4u);
  // Stops the test on a wrong size, since front() and back() on an empty list are undefined.
  ASSERT_EQ(devices.size(), 4u);
  const _DEVICE_PROPERTY_INFO& d = devices.front();
  EXPECT_EQ(d.DevicePath, sim::Utf8ToWide(ProductMachine::ControllerLink(0)));
  EXPECT_EQ(d.InstanceId, sim::Utf8ToWide(ProductMachine::ControllerId(0)));
  EXPECT_EQ(d.DriverInfPath, L"oem5.inf");
  EXPECT_EQ(d.InfFullPath, L"C:\\Windows\\INF\\oem5.inf");
  EXPECT_EQ(d.InfNames, (std::list<std::wstring>{L"C:\\Windows\\INF\\stornvme.inf",
                                                 L"C:\\Windows\\INF\\oem3.inf",
                                                 L"C:\\Windows\\INF\\oem5.inf"}));
  EXPECT_EQ(d.DriverVersion, L"1.0.0.0");
  EXPECT_EQ(d.DeviceDesc, L"Tolva NVMe Controller");
  EXPECT_TRUE(d.IsPresent);
  EXPECT_FALSE(devices.back().IsPresent);
  // Reuses the filled list; of the four devices two are present.
  EXPECT_EQ(EnumerateDevices(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"", true), 2u);
}

TEST_F(EnumerateTest, OtherClassesAndEnumeratorsLeaveThePathEmpty) {
  std::list<_DEVICE_PROPERTY_INFO> devices;
  EXPECT_EQ(EnumerateDevices(devices, nullptr, L"ROOT", false), 2u);
  for (const auto& d : devices) EXPECT_TRUE(d.DevicePath.empty());
  // With neither a class GUID nor an enumerator every device is examined: six in all, four of them
  // present.
  EXPECT_EQ(EnumerateDevices(devices, nullptr, L"", false), 6u);
  int seen = 0;
  EXPECT_EQ(EnumerateDevices(Count, &seen, nullptr, L"", true), 4u);
  EXPECT_EQ(seen, 4);
}

TEST_F(EnumerateTest, ListFormsCountExaminedAndEmptyTheListFirst) {
  // Starts with three default records, so an empty list after the call proves that it was cleared
  // and not merely left without additions.
  std::list<_DEVICE_PROPERTY_INFO> devices(3);
  EXPECT_EQ(EnumerateDevicesByDeviceDesc(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"",
                                         L"Tolva DummyNVMe Controller", false),
            4u);
  EXPECT_TRUE(devices.empty());
  // An empty description rejects nothing, so all four examined devices are collected.
  EXPECT_EQ(EnumerateDevicesByDeviceDesc(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"", L"", false),
            4u);
  EXPECT_EQ(devices.size(), 4u);
  // The older driver's upper-case description finds the same controllers.
  EnumerateDevicesByDeviceDesc(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"",
                               L"TOLVA NVMe Controller", false);
  EXPECT_EQ(devices.size(), 4u);
  // Two devices are examined under ROOT and one is collected, which also shows that the name is
  // compared without case.
  EXPECT_EQ(EnumerateDevicesByDeviceName(devices, nullptr, L"ROOT", L"tolva controller", false),
            2u);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().InstanceId, L"ROOT\\SYSTEM\\0000");
}

// The ids are compared as one text joined with commas. One id of the two therefore finds nothing,
// while both in order match, whatever their case.
TEST_F(EnumerateTest, HardwareIdsMatchOnlyAsAWhole) {
  m_.machine().SetProperty("ROOT\\SYSTEM\\0000", "HardwareIds",
                           nlohmann::json::array({"ROOT\\TOLVAMARK\\CONTROLLER", "ROOT\\OTHER"}));
  std::list<_DEVICE_PROPERTY_INFO> devices;
  EnumerateDevicesByHwid(devices, nullptr, L"ROOT", L"ROOT\\TOLVAMARK\\CONTROLLER", false);
  EXPECT_TRUE(devices.empty());
  EnumerateDevicesByHwid(devices, nullptr, L"ROOT", L"root\\tolvamark\\controller,ROOT\\other",
                         false);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().HardwareIds, L"ROOT\\TOLVAMARK\\CONTROLLER,ROOT\\OTHER");
}

TEST_F(EnumerateTest, WithoutDriverInfPathTheLastCompatibleDriverWins) {
  // An empty binding leaves the device without a DriverInfPath to look up, so InfFullPath has to
  // come from the compatible drivers, where oem5.inf is last.
  m_.machine().Bind(ProductMachine::ControllerId(0), {});
  std::list<_DEVICE_PROPERTY_INFO> devices;
  EnumerateDevices(devices, &GUID_DEVINTERFACE_STORAGEPORT, L"", false);
  EXPECT_TRUE(devices.front().DriverInfPath.empty());
  EXPECT_EQ(devices.front().InfFullPath, L"C:\\Windows\\INF\\oem5.inf");
}

}  // namespace
