#include "sim/win32/machine_name.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "sim/machine/file_lock.h"
#include "sim/machine/machine.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

constexpr size_t kMaxFileName = 200;

// The name as a file name: letters, digits and "-_." as they are, every other
// byte of its UTF-8 form as %XX; a long name is cut and given a hash of the
// whole.
std::string FileNameOf(const std::wstring& name) {
  std::string utf8 = Narrow(name.c_str()), out;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() > kMaxFileName) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : utf8) hash = (hash ^ c) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    out = out.substr(0, kMaxFileName) + tail;
  }
  return out;
}

bool Flock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<MachineName> MachineName::Take(const std::wstring& name, Open how, bool* created) {
  std::filesystem::path folder = Machine::Current().folder() / "objects";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    errno = ec.value();
    return nullptr;
  }
  std::filesystem::path file = folder / (FileNameOf(name) + ".name");
  try {
    // Looking whether anyone holds the name and taking it is one step for
    // every process of the machine.
    FileLock guard(folder / "names.lock");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    bool unheld = Flock(fd, LOCK_EX | LOCK_NB);
    if (!unheld && errno != EWOULDBLOCK) {
      int err = errno;
      ::close(fd);
      errno = err;
      return nullptr;
    }
    if (unheld && how == Open::kExistingOnly) {
      ::close(fd);
      errno = ENOENT;
      return nullptr;
    }
    if (!Flock(fd, LOCK_SH)) {
      int err = errno;
      ::close(fd);
      errno = err;
      return nullptr;
    }
    if (created) *created = unheld;
    return std::unique_ptr<MachineName>(new MachineName(fd, file));
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return nullptr;
  }
}

MachineName::~MachineName() {
  ::close(fd_);
}

std::filesystem::path MachineName::Companion(const char* suffix) const {
  std::filesystem::path other = file_;
  other.replace_extension(suffix);
  return other;
}

}  // namespace sim::win32
