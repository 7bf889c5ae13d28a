/*
 * Registers a source, reports through it, deregisters it, then reads Application.log back and
 * parses its lines as JSON, with calls that must fail placed among the good ones to show that they
 * leave no line behind.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "sim/win32/process_test_util.h"

namespace sim::win32 {
namespace {

class EventLogTest : public TempMachineTest {};

TEST_F(EventLogTest, EntriesAreAppendedToTheApplicationLog) {
  HANDLE source = RegisterEventSourceW(nullptr, L"TolvaServer");
  ASSERT_NE(source, nullptr);
  LPCWSTR strings[] = {L"TolvaServer", L"StartServiceCtrlDispatcher failed with 1063"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0, strings, nullptr));
  const BYTE data[] = {0xde, 0xad};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 3, 7, nullptr, 0, 2, nullptr,
                           const_cast<BYTE*>(data)));
  EXPECT_FALSE(ReportEventW(source, 3, 0, 1, nullptr, 0, 0, nullptr, nullptr));  // no such type
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  std::ifstream in(folder() / "eventlog" / "Application.log");
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  // Two of the four reports succeeded, so a third line would mean that a refused one was written.
  EXPECT_FALSE(std::getline(in, rest));
  auto a = nlohmann::json::parse(first);
  EXPECT_EQ(a["source"], "TolvaServer");
  EXPECT_EQ(a["type"], EVENTLOG_ERROR_TYPE);
  // The value has its top bit set and must come back as unsigned 3221356545, not as a negative
  // number.
  EXPECT_EQ(a["event_id"], 0xC0020001u);
  EXPECT_EQ(a["strings"], nlohmann::json({"TolvaServer", "StartServiceCtrlDispatcher failed with 1063"}));
  auto b = nlohmann::json::parse(second);
  EXPECT_EQ(b["category"], 3);
  // The bytes 0xde and 0xad read back as their hex digits.
  EXPECT_EQ(b["data"], "dead");
}

}  // namespace
}  // namespace sim::win32
