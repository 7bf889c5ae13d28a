/*
 * Appends each port register write as one JSON line to a log in the machine's folder, and reads
 * the newest lines back. Appends and reads share the machine's lock, while cutting the log down
 * takes it exclusively. An append notes the log's size and cuts only after its own lock is
 * released, so between cuts the file can hold more lines than are kept; readers apply the limit
 * themselves.
 */
#include "sim/machine/port_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <system_error>

#include "sim/machine/file_lock.h"

namespace sim {
namespace {

// Past this size the log is cut back to the kept writes.
constexpr off_t kTrimBytes = 256 * 1024;

std::filesystem::path LogFile(Machine& machine) {
  return machine.folder() / "pci_port_writes.log";
}

// The last kKeptPortWrites lines of the log.
std::deque<std::string> KeptLines(const std::filesystem::path& file) {
  std::deque<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    lines.push_back(std::move(line));
    // One line over the limit is held for a moment: at the 513th the oldest goes, so memory stays
    // bounded however long the log is.
    if (lines.size() > kKeptPortWrites) lines.pop_front();
  }
  return lines;
}

// Under the exclusive lock, so that no append lands in the file being replaced.
void Trim(Machine& machine) {
  FileLock lock(machine.lock_file(), FileLock::Mode::kExclusive);
  std::filesystem::path file = LogFile(machine);
  struct stat st;
  // The size is looked at again under the exclusive lock, since another process may have cut the
  // log after the caller measured it. At 80 bytes a line the 512 kept lines come to about 40 KB,
  // so thousands of appends pass before the next cut.
  if (::stat(file.c_str(), &st) != 0 || st.st_size <= kTrimBytes) return;
  std::string text;
  for (const std::string& line : KeptLines(file)) text += line + "\n";
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    // The inner scope closes the stream, and so flushes its buffer, before the rename puts the
    // file in the log's place.
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

void LogPortWrite(Machine& machine, const std::string& port, uint32_t offset, uint32_t width,
                  uint32_t value, int64_t time_us) {
  std::string line = nlohmann::json{{"port", port},
                                    {"offset", offset},
                                    {"width", width},
                                    {"value", value},
                                    {"time_us", time_us}}
                         .dump() +
                     "\n";
  off_t size = 0;
  {
    // Appends share the lock; one write of one short line lands whole.
    FileLock lock(machine.lock_file(), FileLock::Mode::kShared);
    std::filesystem::path file = LogFile(machine);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved at once, because fstat and close may overwrite errno.
    int err = errno;
    struct stat st;
    if (::fstat(fd, &st) == 0) size = st.st_size;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (n != static_cast<ssize_t>(line.size()))
      throw std::system_error(n < 0 ? err : EIO, std::generic_category(), "write " + file.string());
  }
  if (size > kTrimBytes) Trim(machine);
}

std::vector<nlohmann::json> PortWrites(Machine& machine) {
  FileLock lock(machine.lock_file(), FileLock::Mode::kShared);
  std::vector<nlohmann::json> writes;
  for (const std::string& line : KeptLines(LogFile(machine))) {
    // With exceptions off, a malformed line becomes a discarded value in its place and the other
    // writes are still returned.
    writes.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return writes;
}

}  // namespace sim
