// What the commands write to the console and read from it. Every text goes to standard output
// as it stands: the texts carry their own line ends ("\r\n" or "\n"), so standard output is put
// in binary mode before anything is written.
#ifndef TOLVA_MGR_CMD_CONSOLE_H_
#define TOLVA_MGR_CMD_CONSOLE_H_

#include <string>
#include <string_view>

namespace tolvamgr::cmd {

// Puts standard output in binary mode.
void SetBinaryStdout();
void Print(std::string_view text);

// Ends the process with `code` at once; standard output is flushed first.
[[noreturn]] void Exit(int code);

// "2024/05/02 14:03:11 " in local time: the prefix of the lines that end a command through
// standard error.
std::string DateTimePrefix();
// Writes `text` behind that prefix to standard error and ends the process with code 1.
[[noreturn]] void FatalStderr(const std::string& text);

// Reads one line from the console with echo off (the line end is not part of it). Standard
// input that is no console, or a failed read, raises a panic with the error's text.
std::string ReadPasswordLine();

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_CONSOLE_H_
