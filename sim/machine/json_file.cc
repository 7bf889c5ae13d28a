#include "sim/machine/json_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sim/machine/file_lock.h"

namespace sim {
namespace {

void WriteAll(int fd, const std::string& text, const std::filesystem::path& file) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + file.string());
    done += static_cast<size_t>(n);
  }
}

constexpr size_t kCounterBytes = sizeof(uint64_t);

// The first bytes of `lock_file` mapped shared, the file grown to hold them;
// null when that cannot be done.
uint64_t* MapWriteCounter(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  bool sized = ::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(kCounterBytes) ||
                                         ::ftruncate(fd, static_cast<off_t>(kCounterBytes)) == 0);
  void* p = sized ? ::mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
}

}  // namespace

JsonFile::JsonFile(std::filesystem::path file, std::filesystem::path lock_file)
    : file_(std::move(file)),
      lock_file_(std::move(lock_file)),
      folder_fd_(::open(file_.has_parent_path() ? file_.parent_path().c_str() : ".",
                        O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

JsonFile::~JsonFile() {
  if (uint64_t* writes = writes_.load()) ::munmap(writes, kCounterBytes);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::optional<uint64_t> JsonFile::WriteCount() const {
  uint64_t* writes = writes_.load(std::memory_order_acquire);
  if (!writes) return std::nullopt;
  return std::atomic_ref<uint64_t>(*writes).load(std::memory_order_acquire);
}

void JsonFile::CountWrite() {
  if (uint64_t* writes = writes_.load(std::memory_order_acquire))
    std::atomic_ref<uint64_t>(*writes).fetch_add(1, std::memory_order_acq_rel);
}

JsonFile::Stamp JsonFile::StampNow() const {
  struct stat st;
  Stamp s;
  if ((folder_fd_ < 0 || ::fstatat(folder_fd_, file_.filename().c_str(), &st, 0) != 0) &&
      ::stat(file_.c_str(), &st) != 0) {
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  s.size = st.st_size;
  return s;
}

std::shared_ptr<const nlohmann::json> JsonFile::LoadLocked(const Stamp& stamp) {
  auto doc = std::make_shared<nlohmann::json>(nlohmann::json::object());
  std::ifstream in(file_);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) *doc = nlohmann::json::parse(text.str());
  }
  stamp_ = stamp;
  doc_ = doc;
  return doc_;
}

std::shared_ptr<const nlohmann::json> JsonFile::Read() {
  std::lock_guard<std::mutex> guard(mu_);
  std::optional<uint64_t> writes = WriteCount();
  // An odd count is a write under way: the file may already be renamed into place (and its
  // watchers told) while the count does not show it yet, so only the locked read can tell.
  bool writing = writes && (*writes & 1) != 0;
  if (!writing) {
    if (doc_ && writes && *writes == writes_seen_) return doc_;
    Stamp now = StampNow();
    if (doc_ && now == stamp_) {
      if (writes) writes_seen_ = *writes;
      return doc_;
    }
  }
  FileLock lock(lock_file_, FileLock::Mode::kShared);
  // The lock file exists now; a writer holds it exclusively for its write and
  // its count, so the count taken here goes with the document read here.
  if (!writes_.load()) writes_.store(MapWriteCounter(lock_file_));
  writes = WriteCount();
  LoadLocked(StampNow());
  if (writes) writes_seen_ = *writes;
  return doc_;
}

void JsonFile::Update(const std::function<bool(nlohmann::json&)>& change) {
  std::lock_guard<std::mutex> guard(mu_);
  FileLock lock(lock_file_, FileLock::Mode::kExclusive);
  if (!writes_.load()) writes_.store(MapWriteCounter(lock_file_));
  Stamp now = StampNow();
  if (!doc_ || !(now == stamp_)) LoadLocked(now);
  nlohmann::json doc = *doc_;
  if (!change(doc)) return;

  std::filesystem::path tmp = file_;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
  // No fsync: the rename alone keeps every process from seeing half a
  // document, and the simulated machine need not outlive a crash of the host.
  try {
    WriteAll(fd, doc.dump(2) + "\n", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // The count is odd from just before the rename until just after it, so that a reader woken
  // by the rename itself never trusts the count it still finds unchanged. A writer that died
  // in between left it odd: it is made even first.
  if (std::optional<uint64_t> writes = WriteCount(); writes && (*writes & 1) != 0) CountWrite();
  CountWrite();
  int renamed = ::rename(tmp.c_str(), file_.c_str());
  int err = errno;
  CountWrite();
  if (renamed != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + file_.string());
  }
  stamp_ = StampNow();
  doc_ = std::make_shared<const nlohmann::json>(std::move(doc));
  if (std::optional<uint64_t> writes = WriteCount()) writes_seen_ = *writes;
}

}  // namespace sim
