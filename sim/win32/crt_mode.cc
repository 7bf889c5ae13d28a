// The translation mode of descriptors (see sim/include/win32/io.h).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <io.h>

namespace {

std::mutex g_mu;
std::map<int, int>& Modes() {
  static auto* modes = new std::map<int, int>();
  return *modes;
}

}  // namespace

int _setmode(int fd, int mode) {
  // F_GETFD changes nothing and fails for a descriptor that is not open.
  if ((mode != _O_TEXT && mode != _O_BINARY) || ::fcntl(fd, F_GETFD) < 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_mu);
  // A descriptor seen for the first time counts as text, so the first switch to binary returns
  // _O_TEXT. The mode is only recorded here.
  auto [it, inserted] = Modes().try_emplace(fd, _O_TEXT);
  int previous = it->second;
  it->second = mode;
  return previous;
}
