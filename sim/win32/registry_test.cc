/*
 * Checks the simulated registry calls on a test machine: values written through a key handle are
 * read back by path, through the handle and from a second process. The tests that run in one
 * process create a TestMachine before their first registry call, so they start without the key
 * they are about to make. The cross-process pair works on one machine folder as a handshake: the
 * child writes FromChild, the parent waits for it and writes FromParent, and the child's exit
 * status carries its verdict back.
 */
#include <sys/wait.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sim/machine/test_machine.h"
#include "sim/win32/process_test_util.h"

extern char** environ;

namespace {

const wchar_t* kKey = L"SOFTWARE\\Quorvex\\RegistryTest";

TEST(Registry, CreateSetAndReadEveryType) {
  sim::TestMachine t;
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_READ, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // The test machine starts without this key, so the call must report a creation and not an
  // opening.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  DWORD two = 2;
  uint64_t big = 0x1122334455667788ULL;
  const wchar_t text[] = L"Program Files";
  // The literal's own terminator closes the list: a, 0, b, c, 0, 0 is six characters, two strings
  // and the empty one that ends them.
  const wchar_t multi[] = L"a\0bc\0";
  const BYTE blob[] = {1, 2, 3};
  ASSERT_EQ(RegSetValueExW(key, L"HwSchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8),
            ERROR_SUCCESS);
  // sizeof counts the terminator, so 14 characters are stored for the 13 of the text.
  ASSERT_EQ(RegSetValueExW(key, L"S", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"M", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                           sizeof multi),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"B", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  RegCloseKey(key);

  DWORD value = 0, size = sizeof value, type = 0;
  // The value was written as HwSchMode; the lower-case name checks that lookup ignores case.
  EXPECT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"hwschmode", RRF_RT_REG_DWORD, &type, &value, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  uint64_t q = 0;
  // size is input and output: it must hold the buffer's capacity in bytes before a read, and the
  // read before this one has overwritten it.
  size = sizeof q;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Q", RRF_RT_QWORD, nullptr, &q, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(q, big);
  wchar_t s[32];
  size = sizeof s;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"S", RRF_RT_REG_SZ, nullptr, s, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(s), text);
  EXPECT_EQ(size, sizeof text);
  wchar_t m[8];
  size = sizeof m;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"M", RRF_RT_REG_MULTI_SZ, nullptr, m, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(m, multi, sizeof multi), 0);
  // RRF_RT_DWORD accepts 4-byte binary data only.
  size = sizeof value;
  // The flag admits REG_BINARY as well as REG_DWORD, so the type passes and the three-byte length
  // is what fails.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"B", RRF_RT_DWORD, nullptr, &value, &size),
            ERROR_DATATYPE_MISMATCH);
}

TEST(Registry, MissingValuesWrongTypesAndSmallBuffers) {
  sim::TestMachine t;
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const wchar_t text[] = L"a longer text";
  ASSERT_EQ(RegSetValueExW(key, L"S", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);

  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"HwSchMode", RRF_RT_REG_DWORD, nullptr, &value, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, L"HwSchMode", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  // The value exists but its REG_SZ type is outside the mask, which must give a different error
  // from a missing value.
  EXPECT_EQ(RegGetValueW(key, nullptr, L"S", RRF_RT_REG_DWORD, nullptr, &value, &size),
            ERROR_UNSUPPORTED_TYPE);

  // Room for 4 characters against the 14 stored. The call must fail yet report the full size, so
  // that a caller can allocate and retry.
  wchar_t small[4];
  size = sizeof small;
  EXPECT_EQ(RegGetValueW(key, nullptr, L"S", RRF_RT_REG_SZ, nullptr, small, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  size = 0;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"S", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);  // size query
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  RegCloseKey(key);

  // A key opened for reading cannot set values.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD two = 2;
  // Access belongs to the handle, so the write is refused although this test wrote to the same key
  // through its earlier handle.
  EXPECT_EQ(RegSetValueExW(key, L"HwSchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

// The second process of the cross-process case: writes a value, then waits
// for the first process's answer.
TEST(Registry, DISABLED_ChildProcessPart) {
  const char* folder = std::getenv("SIM_WIN32_TEST_CHILD_MACHINE");
  if (!folder) GTEST_SKIP() << "runs only as the child of SharedBetweenProcesses";
  // Joins the parent's machine instead of making one, and has to come before the first registry
  // call.
  sim::Machine::UseFolder(folder);
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD from_child = 41;
  ASSERT_EQ(RegSetValueExW(key, L"FromChild", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&from_child), 4),
            ERROR_SUCCESS);
  // The child's value is already written here; waiting first would leave both processes waiting
  // for each other. 5000 passes of 2 ms give the parent at least ten seconds.
  for (int i = 0; i < 5000; ++i) {
    DWORD v = 0, size = sizeof v;
    if (RegGetValueW(key, nullptr, L"FromParent", RRF_RT_REG_DWORD, nullptr, &v, &size) ==
        ERROR_SUCCESS) {
      EXPECT_EQ(v, 42u);
      return;
    }
    Sleep(2);
  }
  FAIL() << "the parent's value never arrived";
}

TEST(Registry, SharedBetweenProcesses) {
  sim::TestMachine t;
  pid_t pid = sim::win32::SpawnChildTest("Registry.DISABLED_ChildProcessPart", t.folder());
  ASSERT_GT(pid, 0);

  HKEY key = nullptr;
  for (int i = 0; i < 5000 && !key; ++i) {
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS) {
      // The loop runs until key is non-null, so a failed open has to leave it null.
      key = nullptr;
      Sleep(2);
    }
  }
  ASSERT_NE(key, nullptr);
  DWORD v = 0;
  for (int i = 0; i < 5000; ++i) {
    DWORD size = sizeof v;
    if (RegGetValueW(key, nullptr, L"FromChild", RRF_RT_REG_DWORD, nullptr, &v, &size) ==
        ERROR_SUCCESS)
      break;
    Sleep(2);
  }
  // A non-fatal check: if the value did not arrive, the parent still sends its answer and reaps
  // the child.
  EXPECT_EQ(v, 41u);
  DWORD from_parent = 42;
  ASSERT_EQ(RegSetValueExW(key, L"FromParent", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&from_parent), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  int status = 0;
  // The child ends only after it has seen FromParent or given up, so this wait must follow the
  // write above.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
