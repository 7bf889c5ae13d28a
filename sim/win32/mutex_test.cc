/*
 * Exercises the Win32 mutex calls on a simulated machine: repeated takes within one process, the
 * lifetime of a name, and ownership between two processes. The two-process case runs the disabled
 * test as its child, and the pair keep step through directories in the machine's folder. The child
 * makes "steps" once it owns the mutex; the parent then makes "release" and later "exit" inside
 * it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "sim/machine/test_machine.h"
#include "sim/win32/process_test_util.h"

extern char** environ;

namespace {

constexpr wchar_t kName[] = L"Global\\SimTestMutex";

// Gives up after 5000 rounds of 2 ms, roughly ten seconds, so a peer that never gets there fails
// the test instead of hanging it. Only existence counts, so the directories used as markers serve
// as well as files.
bool WaitForFile(const std::filesystem::path& file) {
  for (int i = 0; i < 5000; ++i) {
    if (std::filesystem::exists(file)) return true;
    Sleep(2);
  }
  return false;
}

TEST(Mutex, OwnedByOneThreadWhichMayTakeItAgain) {
  sim::TestMachine t;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // a second take

  DWORD other = 0;
  // The wait needs a thread of its own: on the main thread, which owns the mutex, it would count
  // as a further take and succeed.
  std::thread([&] { other = WaitForSingleObject(mutex, 0); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
  bool released_by_other = true;
  DWORD error = 0;
  std::thread([&] {
    released_by_other = ReleaseMutex(mutex);
    // Read on the thread that made the failing call, because Windows keeps the last error per
    // thread.
    error = GetLastError();
  }).join();
  EXPECT_FALSE(released_by_other);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));

  // Free only after both takes are given back; a waiting thread then gets it.
  DWORD waited = 0;
  std::thread waiter([&] {
    waited = WaitForSingleObject(mutex, 10000);
    ReleaseMutex(mutex);
  });
  ASSERT_TRUE(ReleaseMutex(mutex));
  Sleep(20);
  EXPECT_EQ(waited, 0u);  // still held once
  ASSERT_TRUE(ReleaseMutex(mutex));
  waiter.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(Mutex, ANameIsOneObjectUntilItsLastHandleCloses) {
  sim::TestMachine t;
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE first = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE second = CreateMutexW(nullptr, TRUE, kName);  // initial owner ignored
  ASSERT_NE(second, nullptr);
  // Creating a name that exists still returns a usable handle, so only the last error tells the
  // two outcomes apart.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
  ASSERT_NE(opened, nullptr);
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(opened, 0); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));  // the first creator owns it
  EXPECT_TRUE(ReleaseMutex(second));                   // the same object
  // The ignored owner request added no take, so the one release through `second` already brought
  // the count to zero.
  EXPECT_FALSE(ReleaseMutex(first));

  for (HANDLE h : {first, second, opened}) CloseHandle(h);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
}

// The second process of the cross-process case: creates and owns the mutex,
// gives it up when told, and exits when told.
TEST(Mutex, DISABLED_ChildProcessPart) {
  const char* folder = std::getenv("SIM_WIN32_TEST_CHILD_MACHINE");
  // Without the variable there is no parent to make the markers, so the part skips rather than
  // waiting for them.
  if (!folder) GTEST_SKIP() << "runs only as the child of OneObjectForEveryProcessOfTheMachine";
  sim::Machine::UseFolder(folder);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  std::filesystem::path dir(folder);
  // Made only after the mutex is owned, since the parent takes this directory as the sign that it
  // may look for the name.
  std::filesystem::create_directories(dir / "steps");
  ASSERT_TRUE(WaitForFile(dir / "steps" / "release"));
  EXPECT_TRUE(ReleaseMutex(mutex));
  ASSERT_TRUE(WaitForFile(dir / "steps" / "exit"));
  CloseHandle(mutex);
}

TEST(Mutex, OneObjectForEveryProcessOfTheMachine) {
  sim::TestMachine t;
  pid_t pid = sim::win32::SpawnChildTest("Mutex.DISABLED_ChildProcessPart", t.folder());
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(WaitForFile(t.folder() / "steps"));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(mutex, 50), static_cast<DWORD>(WAIT_TIMEOUT));  // the child owns it
  std::filesystem::create_directories(t.folder() / "steps" / "release");
  EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);

  // The name lives while the child holds it, and goes with its last holder.
  HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName);
  EXPECT_NE(opened, nullptr);
  CloseHandle(opened);
  std::filesystem::create_directories(t.folder() / "steps" / "exit");
  int status = 0;
  // Waiting for the child's end before the last open makes sure its handle is gone, and its exit
  // status brings failed checks over there into this test.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
