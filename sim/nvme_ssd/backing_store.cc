#include "sim/nvme_ssd/backing_store.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace sim {
namespace {

size_t TotalBytes(const iovec* v, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += v[i].iov_len;
  return total;
}

// Zeroes [at, at + bytes) of host memory as the drive's DMA would: whole
// lines go to memory with streaming stores, not into the cache of the
// controller's thread, from which the host's reader would otherwise have to
// fetch each of them.
void ZeroByDma(uint8_t* at, size_t bytes) {
  constexpr size_t kLine = 64;
  size_t head = (kLine - reinterpret_cast<uintptr_t>(at) % kLine) % kLine;
  if (head > bytes) head = bytes;
  std::memset(at, 0, head);
  at += head;
  bytes -= head;
  auto* line = reinterpret_cast<__m128i*>(at);
  const __m128i zero = _mm_setzero_si128();
  for (size_t i = 0; i < bytes / kLine; ++i, line += 4) {
    _mm_stream_si128(line, zero);
    _mm_stream_si128(line + 1, zero);
    _mm_stream_si128(line + 2, zero);
    _mm_stream_si128(line + 3, zero);
  }
  std::memset(at + bytes / kLine * kLine, 0, bytes % kLine);
}

// Zeroes `skip` bytes onward of the segments (the part a read past the end of
// the file did not fill).
void ZeroFrom(const iovec* v, size_t n, size_t skip) {
  for (size_t i = 0; i < n; ++i) {
    if (skip >= v[i].iov_len) {
      skip -= v[i].iov_len;
      continue;
    }
    ZeroByDma(static_cast<uint8_t*>(v[i].iov_base) + skip, v[i].iov_len - skip);
    skip = 0;
  }
  // Streaming stores are ordered by no later store: the zeros are in memory
  // before the completion that announces them.
  _mm_sfence();
}

// Runs one vectored transfer to the end, retrying short transfers; a read
// that reaches the end of the file zero-fills the rest.
bool Transfer(int fd, const iovec* v, size_t n, uint64_t offset, bool write) {
  std::vector<iovec> rest;
  while (n > 0) {
    size_t batch = n < IOV_MAX ? n : IOV_MAX;
    size_t want = TotalBytes(v, batch);
    ssize_t got = write ? ::pwritev(fd, v, static_cast<int>(batch), static_cast<off_t>(offset))
                        : ::preadv(fd, v, static_cast<int>(batch), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (static_cast<size_t>(got) < want) {
      if (got == 0) {
        if (write) return false;
        ZeroFrom(v, batch, 0);
      } else {
        // Continue after the part that was moved.
        rest.assign(v, v + n);
        size_t done = static_cast<size_t>(got);
        size_t i = 0;
        while (done >= rest[i].iov_len) done -= rest[i++].iov_len;
        rest[i].iov_base = static_cast<uint8_t*>(rest[i].iov_base) + done;
        rest[i].iov_len -= done;
        rest.erase(rest.begin(), rest.begin() + static_cast<long>(i));
        offset += static_cast<uint64_t>(got);
        v = rest.data();
        n = rest.size();
        continue;
      }
    }
    offset += want;
    v += batch;
    n -= batch;
  }
  return true;
}

}  // namespace

BackingStore::BackingStore(const std::filesystem::path& file, uint64_t bytes) {
  if (file.empty()) return;
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size >= 0 && static_cast<uint64_t>(size) < bytes &&
      ::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "size " + file.string());
  }
}

BackingStore::~BackingStore() {
  if (fd_ >= 0) ::close(fd_);
}

bool BackingStore::Read(const std::vector<iovec>& segments, uint64_t offset) {
  if (fd_ < 0) {
    ZeroFrom(segments.data(), segments.size(), 0);
    return true;
  }
  return Transfer(fd_, segments.data(), segments.size(), offset, false);
}

bool BackingStore::Write(const std::vector<iovec>& segments, uint64_t offset) {
  if (fd_ < 0) return true;
  return Transfer(fd_, segments.data(), segments.size(), offset, true);
}

bool BackingStore::Deallocate(uint64_t offset, uint64_t bytes) {
  if (fd_ < 0 || bytes == 0) return true;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(bytes)) == 0)
    return true;
  if (errno != EOPNOTSUPP) return false;
  // No holes on this file system: write zeros instead.
  static const std::vector<uint8_t> zeros(1 << 20);
  while (bytes > 0) {
    size_t n = bytes < zeros.size() ? bytes : zeros.size();
    ssize_t w = ::pwrite(fd_, zeros.data(), n, static_cast<off_t>(offset));
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    offset += static_cast<uint64_t>(w);
    bytes -= static_cast<uint64_t>(w);
  }
  return true;
}

bool BackingStore::Flush() {
  return fd_ < 0 || ::fdatasync(fd_) == 0;
}

}  // namespace sim
