/*
 * Checks the service manager's calls from the caller's side: names, deletion, stored
 * configuration, access rights, failed starts, drivers and injected faults. Each test runs on a
 * temporary machine with an all-access manager handle from the fixture, and creates the services
 * it needs through that handle. Results are read back through the same API, and GetLastError is
 * compared right after each failing call, before another call can change it. No real service
 * program runs here; at most a helper that exits at once is started.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sim/machine/machine.h"
#include "sim/win32/process_test_util.h"

namespace sim::win32 {
namespace {

class ServiceManagerTest : public TempMachineTest {
 protected:
  // The base class goes first, since the manager has to be opened on the temporary machine;
  // TearDown closes it before that machine goes.
  void SetUp() override {
    TempMachineTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(scm_);
    TempMachineTest::TearDown();
  }
  // Creates a demand-start service whose display name equals its name. The all-access handle, null
  // on failure, is the caller's to close.
  SC_HANDLE Create(const wchar_t* name, const wchar_t* binary_path,
                   DWORD type = SERVICE_WIN32_OWN_PROCESS) {
    return CreateServiceW(scm_, name, name, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, binary_path, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceManagerTest, NamesAreUniqueWithoutRegardToCase) {
  SC_HANDLE first = Create(L"TolvaServer", L"C:\\x.exe");
  ASSERT_NE(first, nullptr);
  // The same spelling and a different case must both collide with the first service.
  for (const wchar_t* again : {L"TolvaServer", L"tolvaserver"}) {
    EXPECT_EQ(Create(again, L"C:\\x.exe"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  }
  SC_HANDLE opened = OpenServiceW(scm_, L"TOLVASERVER", SERVICE_QUERY_STATUS);
  EXPECT_NE(opened, nullptr);
  CloseServiceHandle(opened);
  CloseServiceHandle(first);
}

// Once a service is deleted, opening it by name says it doesn't exist, while a handle from before
// says it is marked for deletion.
TEST_F(ServiceManagerTest, DeletedAndMissingServicesAreGone) {
  EXPECT_EQ(OpenServiceW(scm_, L"Missing", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  SC_HANDLE svc = Create(L"Gone", L"C:\\x.exe");
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(DeleteService(svc));
  EXPECT_EQ(OpenServiceW(scm_, L"Gone", DELETE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // A handle opened before the deletion sees the service as marked for it.
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(svc);
  // The name is free again.
  SC_HANDLE again = Create(L"Gone", L"C:\\x.exe");
  EXPECT_NE(again, nullptr);
  CloseServiceHandle(again);
}

TEST_F(ServiceManagerTest, ConfigurationIsStoredAsGiven) {
  // Quotes, spaces and arguments are part of the stored text and must come back unchanged.
  const wchar_t* path = L"\"C:\\Program Files\\Quorvex\\tolva_server.exe\" -p 50100";
  SC_HANDLE svc = Create(L"TolvaServer", path);
  ASSERT_NE(svc, nullptr);

  SERVICE_PRESHUTDOWN_INFO preshutdown{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<LPBYTE>(&preshutdown),
                                   sizeof(preshutdown), &needed));
  // The value a new service has before anyone sets it: 180000 ms, or three minutes.
  EXPECT_EQ(preshutdown.dwPreshutdownTimeout, 180000u);
  preshutdown.dwPreshutdownTimeout = 120000;
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
  wchar_t text[] = L"RAID engine";
  SERVICE_DESCRIPTIONW description{text};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &description));
  CloseServiceHandle(svc);

  // Read back through a new handle, as another process would.
  svc = OpenServiceW(scm_, L"TolvaServer", SERVICE_QUERY_CONFIG);
  ASSERT_NE(svc, nullptr);
  // Cleared so that the value checked next can't be left over from the first query.
  preshutdown = {};
  ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<LPBYTE>(&preshutdown),
                                   sizeof(preshutdown), &needed));
  EXPECT_EQ(preshutdown.dwPreshutdownTimeout, 120000u);

  // Eight bytes can't hold the structure and its text, so the first call fails but sets `needed`.
  // With 8-byte pointers and a 4-byte wchar_t that is 8 + 12 * 4 = 56 bytes for the 11 characters
  // and their terminator.
  std::vector<BYTE> buffer(8);
  EXPECT_FALSE(QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, buffer.data(), 8, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  buffer.resize(needed);
  ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, buffer.data(), needed, &needed));
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription, L"RAID engine");

  // A null buffer only measures. The second call gets exactly the size reported, so a size counted
  // too small would fail there.
  EXPECT_FALSE(QueryServiceConfigW(svc, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  buffer.assign(needed, 0);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(svc, config, needed, &needed));
  // The strings lie in `buffer` behind the structure, so they must be compared before it is
  // resized or destroyed.
  EXPECT_STREQ(config->lpBinaryPathName, path);
  EXPECT_STREQ(config->lpDisplayName, L"TolvaServer");
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  SERVICE_STATUS status{};
  EXPECT_FALSE(QueryServiceStatus(svc, &status));  // opened without SERVICE_QUERY_STATUS
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(svc);
}

TEST_F(ServiceManagerTest, HandlesCarryOnlyTheirAccess) {
  SC_HANDLE svc = Create(L"Svc", L"C:\\x.exe");
  ASSERT_NE(svc, nullptr);
  // Gives up the all-access handle, so that what follows rests on the rights of the narrower one
  // alone.
  CloseServiceHandle(svc);
  svc = OpenServiceW(scm_, L"Svc", SERVICE_QUERY_STATUS);
  ASSERT_NE(svc, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(svc, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // A service that was never started is told apart from one that ran and stopped by its exit code.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The service is stopped, yet the error is about access: rights are checked before the control
  // is sent. With SERVICE_STOP it would be ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(svc);

  // GENERIC_READ maps to rights without SC_MANAGER_CREATE_SERVICE, so the creation must fail
  // although its arguments are valid.
  SC_HANDLE reader = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(CreateServiceW(reader, L"Other", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\x.exe", nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(reader);
  // A second close is refused by looking the pointer up among the live handles; the freed object
  // isn't read.
  EXPECT_FALSE(CloseServiceHandle(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceManagerTest, StartFailuresLeaveTheServiceStopped) {
  SC_HANDLE missing = Create(L"NoProgram", L"\"C:\\Program Files\\Nowhere\\x.exe\" -p 1");
  ASSERT_NE(missing, nullptr);
  // Creating the service didn't check that its program exists; only the start finds out.
  EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(missing, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(missing);

  // A program that is no service ends without connecting.
  SC_HANDLE plain = Create(L"NotAService", (L"\"" + HelperPath() + L"\" exit 0").c_str());
  ASSERT_NE(plain, nullptr);
  // Exit code 0 doesn't make the start a success: what counts is that the process connects as a
  // service.
  EXPECT_FALSE(StartServiceW(plain, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  ASSERT_TRUE(QueryServiceStatus(plain, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(plain);
}

TEST_F(ServiceManagerTest, DriverServicesRunWithoutAProcess) {
  SC_HANDLE svc = Create(L"DIRECTIO", L"C:\\Windows\\System32\\drivers\\DirectIO.sys", SERVICE_KERNEL_DRIVER);
  ASSERT_NE(svc, nullptr);
  SERVICE_STATUS status{};
  // Before the start the stop fails as for any service that isn't running; after it the same call
  // must succeed.
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status));
  // A driver has no process to wait for, so it is already stopped when the control returns.
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(svc);
}

TEST_F(ServiceManagerTest, InjectedFaultFailsTheCall) {
  // Meant for one call: the first open fails with the error given here, the second, with the same
  // arguments, succeeds.
  Machine::Current().AddFault(Fault{"OpenSCManagerW", "", std::nullopt, ERROR_ACCESS_DENIED, false, 1});
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_WRITE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE next = OpenSCManagerW(nullptr, nullptr, GENERIC_READ | GENERIC_WRITE);
  EXPECT_NE(next, nullptr);
  CloseServiceHandle(next);
}

}  // namespace
}  // namespace sim::win32
