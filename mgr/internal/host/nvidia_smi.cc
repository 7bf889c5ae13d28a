/*
 * Runs nvidia-smi and reads GPU records out of its text report. RunNvidiaSMI collects the output
 * through a pipe; parseNvidiaSMI finds the announced GPU count, then hands each block to
 * parseGPUFromLines. The two parsers share a line cursor that only moves forward, so where one
 * stops decides what the other reads next. A GPU that fails to parse is logged and left out, and
 * the rest are still read.
 */
#include "mgr/internal/host/nvidia_smi.h"

#include <windows.h>

#include <array>
#include <regex>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::host {
namespace {

// The order must match the patterns in KeyPatterns, since a key indexes both that array and the
// seen flags.
enum Key { kModel, kSeries, kSerial, kArch, kUuid, kKeyCount };

// Leading white space, the key, maybe more white space, ":", a single white-space character,
// and the value up to the end of the line with its trailing blanks.
const std::array<std::regex, kKeyCount>& KeyPatterns() {
  static const std::array<std::regex, kKeyCount> patterns = {
      std::regex(R"([\s]+Product Name[\s]*:[\s](.+)$)"),
      std::regex(R"([\s]+Product Brand[\s]*:[\s](.+)$)"),
      std::regex(R"([\s]+Serial Number[\s]*:[\s](.+)$)"),
      std::regex(R"([\s]+Product Architecture[\s]*:[\s](.+)$)"),
      std::regex(R"([\s]+GPU UUID[\s]*:[\s](.+)$)"),
  };
  return patterns;
}

// Carriage returns are dropped so that no value ends in one. The result has at least one line,
// empty for an empty report.
std::vector<std::string> SplitLines(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c != '\r') plain += c;
  }
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t nl; (nl = plain.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    lines.push_back(plain.substr(begin, nl - begin));
  }
  lines.push_back(plain.substr(begin));
  return lines;
}

std::string TrimRight(const std::string& s) {
  size_t end = s.find_last_not_of(" \t\n\v\f\r");
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::string Trim(const std::string& s) {
  std::string right = TrimRight(s);
  size_t begin = right.find_first_not_of(" \t\n\v\f\r");
  return begin == std::string::npos ? "" : right.substr(begin);
}

// Gives at least one piece even for empty text, so parseNvidiaSMI may take element 0 unchecked.
std::vector<std::string> SplitColons(const std::string& s) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (size_t c; (c = s.find(':', begin)) != std::string::npos; begin = c + 1) {
    pieces.push_back(s.substr(begin, c - begin));
  }
  pieces.push_back(s.substr(begin));
  return pieces;
}

}  // namespace

common::Error ErrNoArch() {
  static const common::Error err = common::NewError("failed to get GPU Arch");
  return err;
}

namespace {

// A GPU block's first line ("GPU 00000000:3B:00.0"); the keys' lines are indented.
const std::regex& GpuLine() {
  static const std::regex line(R"(^GPU[\s]*(.+)$)");
  return line;
}

}  // namespace

common::Result<GPUInfo> parseGPUFromLines(const std::vector<std::string>& lines, size_t* cursor) {
  common::Result<GPUInfo> out;
  GPUInfo& gpu = out.value;
  std::array<bool, kKeyCount> seen{};
  // The starting line is exempt from the block-end test below because it is a GPU line itself;
  // without that, every block would come back empty and the cursor would never advance.
  for (size_t first = *cursor; *cursor < lines.size(); ++*cursor) {
    const std::string& line = lines[*cursor];
    // A block ends where the next GPU's begins, so a key the block lacks is never taken from
    // the next GPU's lines.
    if (*cursor != first && std::regex_search(line, GpuLine())) return out;
    std::smatch m;
    int key = 0;
    while (key < kKeyCount && !std::regex_search(line, m, KeyPatterns()[key])) ++key;
    if (key < kKeyCount) {
      const std::string value = m[1].str();
      seen[key] = true;
      // "N/A" leaves the field absent; the block still counts the key as read.
      const bool na = value == "N/A";
      switch (key) {
        case kModel:
          if (!na) gpu.Model = value;
          break;
        case kSeries:
          if (!na) gpu.Series = value;
          break;
        case kSerial:
          if (!na) gpu.Serial = value;
          break;
        case kArch:
          if (na) {
            // Ends the block at once, with the cursor still on this line; parseNvidiaSMI skips the
            // remaining lines up to the next GPU.
            out.err = ErrNoArch();
            return out;
          }
          log::Debugf("[Host] GPU Arch: '%s'\n", value);
          gpu.Arch = ArchFromText(value);
          break;
        case kUuid:
          if (!na) gpu.Uuid = value;
          break;
      }
    }
    bool complete = true;
    for (bool s : seen) complete = complete && s;
    if (complete) return out;
  }
  // The lines ran out: whatever was read is returned without an error, and unseen keys keep their
  // defaults.
  return out;
}

std::vector<GPUInfo> parseNvidiaSMI(const std::string& report) {
  std::vector<GPUInfo> gpus;
  const std::vector<std::string> lines = SplitLines(report);
  size_t cursor = 0;
  while (cursor < lines.size() &&
         SplitColons(TrimRight(lines[cursor]))[0].rfind("Attached GPUs", 0) != 0) {
    ++cursor;
  }
  if (cursor == lines.size()) return gpus;
  std::vector<std::string> pieces = SplitColons(TrimRight(lines[cursor]));
  // "Attached GPUs : 2" splits into two pieces and the second trims to "2"; a further colon makes
  // the line unusable.
  if (pieces.size() != 2) {
    log::Warnf("failed to parse nGPUs: \n\t%s\n", lines[cursor]);
    return gpus;
  }
  auto [count, err] = common::ParseInt(Trim(pieces[1]));
  if (err) {
    log::Warnf("failed to parse nGPUs: \n\t%+v\n", err);
    // With a count of 0 the loop below never runs, so the result is empty.
    count = 0;
  }
  // Counts blocks, not successes, so a failed GPU uses up its place. With 3 announced and 2 blocks
  // present, the cursor reaches the end with handled at 2 and the warning says 1 left.
  for (int handled = 0; handled < count;) {
    if (cursor >= lines.size()) {
      log::Warnf("failed to find the rest GPUs, %d left", count - handled);
      log::Warnf("%s", report);
      break;
    }
    if (!std::regex_search(lines[cursor], GpuLine())) {
      ++cursor;
      continue;
    }
    // Leaves the cursor on the block's last line used or on the next GPU's first line, so no block
    // is skipped.
    auto [gpu, gpu_err] = parseGPUFromLines(lines, &cursor);
    ++handled;
    if (gpu_err) {
      log::Warnf("failed to parse GPU info: %+v", gpu_err);
    } else {
      log::Debugf("[Host] GPU: %+#v", gpu);
      gpus.push_back(gpu);
    }
  }
  return gpus;
}

common::Result<std::string> RunNvidiaSMI() {
  common::Result<std::string> out;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    out.err = common::Errorf("create pipe: error %d", GetLastError());
    return out;
  }
  // Both pipe ends were created inheritable; the child should get only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  // The program and its one argument, as a command line no shell reads.
  std::wstring command_line = L"nvidia-smi -q";
  // CreateProcessW may modify the command line in place, so it needs a writable buffer, not a
  // literal.
  BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  // Saved before CloseHandle can overwrite it.
  DWORD start_error = GetLastError();
  // Must happen before reading: while this process holds a write end, ReadFile would never report
  // the end of the pipe and the loop would hang.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    out.err = common::Errorf("exec: \"nvidia-smi\": error %d", start_error);
    return out;
  }
  char buffer[4096];
  DWORD n = 0;
  // Drains the pipe before waiting for the exit; in the opposite order, a child blocked on a full
  // pipe would never finish.
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
    out.value.append(buffer, n);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // The output is kept beside the error, so a caller can still see what the program printed.
  if (code != 0) out.err = common::Errorf("exit status %d", code);
  return out;
}

}  // namespace tolvamgr::host
