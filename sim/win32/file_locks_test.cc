#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sim/machine/test_machine.h"

namespace {

constexpr wchar_t kLockPath[] = L"C:\\data.lock";

HANDLE OpenLockFile() {
  return CreateFileW(kLockPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr uint64_t kRange = 0x0000FFFF0000FFFFull;  // the range the configuration store locks

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

BOOL Lock(HANDLE h, DWORD flags, uint64_t offset = 0, uint64_t length = kRange) {
  OVERLAPPED ov = At(offset);
  return LockFileEx(h, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov);
}

BOOL Unlock(HANDLE h, uint64_t offset = 0, uint64_t length = kRange) {
  OVERLAPPED ov = At(offset);
  return UnlockFileEx(h, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov);
}

constexpr DWORD kTry = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kTryShared = LOCKFILE_FAIL_IMMEDIATELY;

TEST(FileLocks, ConflictsWithinOneProcess) {
  sim::TestMachine t;
  HANDLE a = OpenLockFile();
  HANDLE b = OpenLockFile();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);

  ASSERT_TRUE(Lock(a, kTry));
  EXPECT_FALSE(Lock(a, kTry));  // the same handle does not lock its own range twice
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  EXPECT_FALSE(Lock(b, kTryShared));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  EXPECT_FALSE(Unlock(b));  // b holds nothing
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_FALSE(Unlock(a, 0, kRange - 1));  // not the range that was locked
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  ASSERT_TRUE(Unlock(a));

  // Shared locks coexist; an exclusive one waits for both.
  ASSERT_TRUE(Lock(a, kTryShared));
  ASSERT_TRUE(Lock(b, kTryShared));
  EXPECT_FALSE(Lock(b, kTry));
  ASSERT_TRUE(Unlock(a));
  ASSERT_TRUE(Unlock(b));

  // Closing a handle releases what it holds.
  ASSERT_TRUE(Lock(a, kTry));
  CloseHandle(a);
  EXPECT_TRUE(Lock(b, kTry));
  CloseHandle(b);

  EXPECT_FALSE(Lock(INVALID_HANDLE_VALUE, kTry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A count kept in the file and raised by read-modify-write under the lock:
// lost updates would show if two threads of one handle were ever inside at once.
TEST(FileLocks, SerialisesThreadsSharingOneHandle) {
  sim::TestMachine t;
  HANDLE h = OpenLockFile();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([h] {
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(Lock(h, LOCKFILE_EXCLUSIVE_LOCK));
        uint32_t count = 0;
        DWORD n = 0;
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        ASSERT_TRUE(ReadFile(h, &count, sizeof count, &n, nullptr));
        ++count;
        std::this_thread::yield();
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        ASSERT_TRUE(WriteFile(h, &count, sizeof count, &n, nullptr));
        ASSERT_TRUE(Unlock(h));
      }
    });
  }
  for (auto& th : threads) th.join();
  uint32_t count = 0;
  DWORD n = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(h, &count, sizeof count, &n, nullptr));
  EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kRounds));
  CloseHandle(h);
}

TEST(FileLocks, ExcludesOtherProcessesUntilTheyEnd) {
  sim::TestMachine t;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE h = OpenLockFile();
    char ok = (h != INVALID_HANDLE_VALUE && Lock(h, LOCKFILE_EXCLUSIVE_LOCK)) ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();  // holds the lock until it is killed
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');

  HANDLE h = OpenLockFile();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Lock(h, kTry));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  // A range that does not overlap the child's is free.
  EXPECT_TRUE(Lock(h, kTry, kRange, 1));
  EXPECT_TRUE(Unlock(h, kRange, 1));

  std::thread killer([child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGKILL);
  });
  EXPECT_TRUE(Lock(h, LOCKFILE_EXCLUSIVE_LOCK));  // waits for the child's end
  killer.join();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(Unlock(h));
  CloseHandle(h);
}

}  // namespace
