/*
 * Runs the helper program as a real child process and checks what its parent can observe: piped
 * output, exit codes, the last error and the effect of host signals. A test starts a Child through
 * StartChild, reads its pipe and then waits for it. Tests that signal or terminate the child read
 * "ready" first, so that it is known to be running by then.
 */
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "sim/win32/process_test_util.h"

namespace sim::win32 {
namespace {

class ProcessTest : public TempMachineTest {};

TEST_F(ProcessTest, PipeCapturesOutputAndExitCodeKeepsEightBits) {
  struct Case {
    const wchar_t* code;
    DWORD expected;
  };
  // A host exit status keeps only the low eight bits: 999 - 3 * 256 = 231.
  for (const Case& c : {Case{L"0", 0}, Case{L"3", 3}, Case{L"999", 231}}) {
    SCOPED_TRACE(testing::Message() << "exit " << c.expected);
    Child child;
    ASSERT_TRUE(
        StartChild(L"\"" + HelperPath() + L"\" exit " + c.code + L" \"said \\\"hi\\\"\"", child))
        << GetLastError();
    EXPECT_EQ(child.ReadAll(), "said \"hi\"\n");
    EXPECT_EQ(child.Wait(), c.expected);
  }
}

TEST_F(ProcessTest, NonInheritableHandleDoesNotReachTheChild) {
  Child child;
  ASSERT_TRUE(StartChild(L"\"" + HelperPath() + L"\" exit 0 lost", child, /*inherit_pipe=*/false));
  // StartChild still asks for handle inheritance, so the empty pipe shows that the handle's own
  // flag decided. Exit code 0 shows that the child did run.
  EXPECT_EQ(child.ReadAll(), "");
  EXPECT_EQ(child.Wait(), 0u);
}

TEST_F(ProcessTest, TerminateProcessSetsTheExitCode) {
  Child child;
  ASSERT_TRUE(StartChild(L"\"" + HelperPath() + L"\" console", child));
  EXPECT_EQ(child.ReadLine(), "ready\n");
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child.process, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  ASSERT_TRUE(TerminateProcess(child.process, 77));
  EXPECT_EQ(child.Wait(), 77u);
  // Wait has returned by now, so this second call surely meets a process that has ended.
  EXPECT_FALSE(TerminateProcess(child.process, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ProcessTest, MissingProgramIsFileNotFound) {
  Child child;
  EXPECT_FALSE(StartChild(L"C:\\Program Files\\Nowhere\\missing.exe -v", child));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProcessTest, TerminalSignalsReachTheConsoleHandlerOnItsOwnThread) {
  struct Case {
    int signal_number;
    const char* line;
  };
  // The digit is the console event number: CTRL_C_EVENT is 0, CTRL_BREAK_EVENT is 1.
  for (const Case& c : {Case{SIGINT, "ctrl 0 other\n"}, Case{SIGQUIT, "ctrl 1 other\n"}}) {
    SCOPED_TRACE(c.line);
    Child child;
    ASSERT_TRUE(StartChild(L"\"" + HelperPath() + L"\" console", child));
    ASSERT_EQ(child.ReadLine(), "ready\n");
    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid), c.signal_number), 0);
    EXPECT_EQ(child.ReadLine(), c.line);
    EXPECT_EQ(child.Wait(), 0u);  // handled: the process went on
  }
}

TEST_F(ProcessTest, TerminationEndsTheProcessEvenWhenItsHandlerTakesIt) {
  Child child;
  ASSERT_TRUE(StartChild(L"\"" + HelperPath() + L"\" console", child));
  ASSERT_EQ(child.ReadLine(), "ready\n");
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid), SIGTERM), 0);
  EXPECT_EQ(child.Wait(), 1u);  // ended by the signal, not the handler's exit
}

}  // namespace
}  // namespace sim::win32
