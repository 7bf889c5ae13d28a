#include "sim/wdk/physical_memory.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <absl/container/inlined_vector.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/machine/io_aliases.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr uint64_t kNodeSpan = uint64_t{1} << 36;    // 64 GiB of address space per node
constexpr uint64_t kHostWindow = uint64_t{1} << 44;  // locked user buffers from 16 TiB on

uint64_t AlignUp(uint64_t v, uint64_t a) {
  return (v + a - 1) / a * a;
}

// Gives [off, off + len) of a node's memory file back to the host as a hole,
// which reads as zero; false when that cannot be done. Most ranges were never
// written (fresh memory is a hole already), and asking costs far less than a
// punch, which has to visit every view of the file.
bool MakeHole(int fd, uint64_t off, uint64_t len) {
  off_t data = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
  if (data < 0 && errno == ENXIO) return true;  // nothing but holes from `off` on
  if (data >= 0 && static_cast<uint64_t>(data) >= off + len) return true;
  return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                   static_cast<off_t>(len)) == 0;
}

// A shared mapping of all of `fd` at an address aligned to a huge page, so
// that runs aligned to one in the file are aligned in the view too.
uint8_t* MapNode(int fd, uint64_t bytes) {
  constexpr uint64_t kAlign = PhysicalMemory::kHugePage;
  void* area =
      mmap(nullptr, bytes + kAlign, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(area);
  auto* start = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(base), kAlign));
  if (mmap(start, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, fd, 0) ==
      MAP_FAILED) {
    munmap(area, bytes + kAlign);
    return nullptr;
  }
  if (start > base) munmap(base, static_cast<size_t>(start - base));
  munmap(start + bytes, static_cast<size_t>(base + kAlign - start));
  return start;
}

// Puts [off, off + len) of the node's file back behind the kernel's view at
// `at`, replacing what is mapped there.
void MapFileAt(uint8_t* at, int fd, uint64_t off, uint64_t len) {
  if (mmap(at, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, fd,
           static_cast<off_t>(off)) == MAP_FAILED) {
    throw std::runtime_error("cannot map simulated physical memory");
  }
}

// Writes the pages of [at, at + len) that were ever touched to the file at
// `off`; pages never touched are holes there already.
void CopyTouchedPages(const uint8_t* at, int fd, uint64_t off, uint64_t len) {
  constexpr uint64_t kPage = PhysicalMemory::kPage;
  std::vector<unsigned char> resident(len / kPage);
  if (mincore(const_cast<uint8_t*>(at), len, resident.data()) != 0) resident.assign(len / kPage, 1);
  for (uint64_t i = 0; i < resident.size();) {
    if (!(resident[i] & 1)) {
      ++i;
      continue;
    }
    uint64_t first = i;
    while (i < resident.size() && (resident[i] & 1)) ++i;
    for (uint64_t done = first * kPage; done < i * kPage;) {
      ssize_t n = pwrite(fd, at + done, i * kPage - done, static_cast<off_t>(off + done));
      if (n <= 0) throw std::runtime_error("cannot copy simulated physical memory");
      done += static_cast<uint64_t>(n);
    }
  }
}

// The entries of `ranges` (offset -> length) that overlap [off, off + len):
// mostly none or one, so that asking costs no allocation.
using Ranges = absl::InlinedVector<std::pair<uint64_t, uint64_t>, 2>;
Ranges Overlapping(const absl::btree_map<uint64_t, uint64_t>& ranges, uint64_t off, uint64_t len) {
  Ranges found;
  auto it = ranges.upper_bound(off);
  if (it != ranges.begin() && std::prev(it)->first + std::prev(it)->second > off) --it;
  for (; it != ranges.end() && it->first < off + len; ++it) found.push_back(*it);
  return found;
}

}  // namespace

PhysicalMemory& PhysicalMemory::Instance() {
  static PhysicalMemory* memory = new PhysicalMemory();
  return *memory;
}

void PhysicalMemory::EnsureConfigured() {
  if (configured_) return;
  std::vector<NodeSpec> nodes;
  auto state = Machine::Current().State();
  if (state->contains("numa_nodes")) {
    for (const auto& n : (*state)["numa_nodes"]) {
      nodes.push_back({n.value("id", 0), n.value("memory_bytes", uint64_t{64} << 30)});
    }
  }
  if (nodes.empty()) nodes.push_back({0, uint64_t{64} << 30});
  Configure(nodes);
}

void PhysicalMemory::Release() {
  for (Node& n : nodes_) {
    if (n.view) munmap(n.view, n.bytes);
    if (n.mirror) munmap(n.mirror, n.bytes);
    if (n.fd >= 0) close(n.fd);
  }
  nodes_.clear();
}

bool PhysicalMemory::Configure(const std::vector<NodeSpec>& specs) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (configured_ && (AllocatedBytes() != 0 || !host_.empty())) return false;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  Release();
  for (const NodeSpec& s : specs) {
    if (s.id < 0 || s.id > 127) throw std::invalid_argument("NUMA node id out of range");
    Node n;
    n.id = s.id;
    n.base = static_cast<uint64_t>(s.id + 1) * kNodeSpan;
    n.bytes = std::min(AlignUp(s.bytes, kPage), kNodeSpan);
    n.fd = memfd_create(("sim-node" + std::to_string(s.id)).c_str(), MFD_CLOEXEC);
    if (n.fd < 0 || ftruncate(n.fd, static_cast<off_t>(n.bytes)) != 0) {
      throw std::runtime_error("cannot create simulated physical memory");
    }
    n.view = MapNode(n.fd, n.bytes);
    if (!n.view) throw std::runtime_error("cannot map simulated physical memory");
    // Page 0 of every node stays unused so that no allocation has offset 0.
    n.free.Add(kPage, n.bytes - kPage);
    nodes_.push_back(std::move(n));
  }
  next_host_phys_ = kHostWindow;
  configured_ = true;
  return true;
}

std::vector<int> PhysicalMemory::NodeIds() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const_cast<PhysicalMemory*>(this)->EnsureConfigured();
  std::vector<int> ids;
  for (const Node& n : nodes_) ids.push_back(n.id);
  return ids;
}

bool PhysicalMemory::HasNode(int node) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const_cast<PhysicalMemory*>(this)->EnsureConfigured();
  for (const Node& n : nodes_) {
    if (n.id == node) return true;
  }
  return false;
}

std::optional<uint64_t> PhysicalMemory::Allocate(int node, uint64_t bytes, uint64_t alignment) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  EnsureConfigured();
  if (bytes == 0) return std::nullopt;
  bytes = AlignUp(bytes, kPage);
  alignment = std::max(AlignUp(alignment, kPage), kPage);
  for (Node& n : nodes_) {
    if (n.id != node) continue;
    std::optional<uint64_t> start = n.free.Take(bytes, alignment, n.base);
    if (!start) return std::nullopt;
    n.allocated[*start] = bytes;
    return n.base + *start;
  }
  return std::nullopt;
}

std::optional<uint64_t> PhysicalMemory::AllocateForKernel(int node, uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  bytes = AlignUp(bytes, kPage);
  if (bytes < kHugePage) return Allocate(node, bytes);
  std::optional<uint64_t> phys = Allocate(node, bytes, kHugePage);
  if (!phys) return std::nullopt;
  Node& n = *NodeFor(*phys);
  uint64_t off = *phys - n.base;
  // The file's range is a hole (freed memory is given back), so the private
  // pages start out as the file's bytes: zero.
  void* at = mmap(n.view + off, bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) {
    MapFileAt(n.view + off, n.fd, off, bytes);
    return phys;
  }
  madvise(at, bytes, MADV_HUGEPAGE);
  n.kernel_only[off] = bytes;
  return phys;
}

void PhysicalMemory::Share(Node& n, uint64_t off, uint64_t len) {
  for (auto [k_off, k_len] : Overlapping(n.kernel_only, off, len)) {
    // Read-only while copied: a store racing the move faults loudly instead
    // of landing in pages about to be dropped.
    mprotect(n.view + k_off, k_len, PROT_READ);
    CopyTouchedPages(n.view + k_off, n.fd, k_off, k_len);
    MapFileAt(n.view + k_off, n.fd, k_off, k_len);
    n.kernel_only.erase(k_off);
  }
}

void PhysicalMemory::Discard(Node& n, uint64_t off, uint64_t len) {
  for (auto [k_off, k_len] : Overlapping(n.kernel_only, off, len)) {
    if (k_off < off || k_off + k_len > off + len) {
      Share(n, k_off, k_len);  // part of it stays allocated
      continue;
    }
    MapFileAt(n.view + k_off, n.fd, k_off, k_len);
    n.kernel_only.erase(k_off);
  }
}

void PhysicalMemory::Free(uint64_t phys, uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Node* n = NodeFor(phys);
  bytes = AlignUp(bytes, kPage);
  if (!n || bytes == 0) return;
  uint64_t off = phys - n->base;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  Discard(*n, off, bytes);
  // The range must be allocated (it may span adjacent allocations); what is
  // left of an allocation on either side stays allocated.
  for (uint64_t at = off, left = bytes; left > 0;) {
    auto it = n->allocated.upper_bound(at);
    if (it == n->allocated.begin())
      throw std::logic_error("free of simulated physical memory that was not allocated");
    --it;
    uint64_t a_off = it->first, a_len = it->second;
    if (at >= a_off + a_len)
      throw std::logic_error("free of simulated physical memory that was not allocated");
    uint64_t piece = std::min(left, a_off + a_len - at);
    n->allocated.erase(it);
    if (at > a_off) n->allocated[a_off] = at - a_off;
    if (at + piece < a_off + a_len) n->allocated[at + piece] = a_off + a_len - (at + piece);
    at += piece;
    left -= piece;
  }
  // Give the pages back to the host and merge the run with its neighbours.
  MakeHole(n->fd, off, bytes);
  n->free.Add(off, bytes);
}

PhysicalMemory::Node* PhysicalMemory::NodeFor(uint64_t phys) {
  for (Node& n : nodes_) {
    if (phys >= n.base && phys < n.base + n.bytes) return &n;
  }
  return nullptr;
}

const PhysicalMemory::Node* PhysicalMemory::NodeFor(uint64_t phys) const {
  return const_cast<PhysicalMemory*>(this)->NodeFor(phys);
}

bool PhysicalMemory::Allocated(const Node& n, uint64_t off, uint64_t len) {
  // The range may span adjacent allocations.
  auto it = n.allocated.upper_bound(off);
  if (it == n.allocated.begin()) return false;
  --it;
  uint64_t covered = it->first + it->second;
  if (covered <= off) return false;
  while (covered < off + len) {
    if (++it == n.allocated.end() || it->first != covered) return false;
    covered += it->second;
  }
  return true;
}

const PhysicalMemory::IoWindow* PhysicalMemory::WindowFor(uint64_t phys, uint64_t len,
                                                          uint64_t* base) const {
  auto it = io_.upper_bound(phys);
  if (it == io_.begin()) return nullptr;
  --it;
  if (phys + len > it->first + it->second.bytes) return nullptr;
  *base = it->first;
  return &it->second;
}

uint8_t* PhysicalMemory::Translate(uint64_t phys, uint64_t len) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (len == 0 || phys + len < phys) return nullptr;
  if (Node* n = NodeFor(phys)) {
    uint64_t off = phys - n->base;
    return Allocated(*n, off, len) ? n->view + off : nullptr;
  }
  uint64_t base;
  if (const IoWindow* w = WindowFor(phys, len, &base)) return w->view + (phys - base);
  auto it = host_.upper_bound(phys);
  if (it == host_.begin()) return nullptr;
  --it;
  if (phys + len > it->first + it->second.bytes) return nullptr;
  return it->second.host + (phys - it->first);
}

uint8_t* PhysicalMemory::TranslateRun(uint64_t phys, uint64_t len, Run* run) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  *run = Run{};
  Node* n = len == 0 || phys + len < phys ? nullptr : NodeFor(phys);
  if (n) {
    uint64_t off = phys - n->base;
    auto it = n->allocated.upper_bound(off);
    if (it != n->allocated.begin()) {
      --it;
      if (off + len <= it->first + it->second) {
        *run = {n->base + it->first, it->second, n->view + it->first, Generation()};
        return n->view + off;
      }
    }
  }
  return Translate(phys, len);
}

int PhysicalMemory::NodeOf(uint64_t phys) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const Node* n = NodeFor(phys);
  return n ? n->id : -1;
}

bool PhysicalMemory::Shareable(uint64_t phys, uint64_t len) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (len == 0 || phys + len < phys) return false;
  if (const Node* n = NodeFor(phys)) return Allocated(*n, phys - n->base, len);
  uint64_t base;
  return WindowFor(phys, len, &base) != nullptr;
}

void* PhysicalMemory::MapShared(void* at, uint64_t phys, uint64_t len) {
  // Under the lock, so that a window going away cannot close its file between
  // the look-up and the mapping.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!Shareable(phys, len)) return nullptr;
  int fd;
  uint64_t offset;
  uint64_t base;
  const IoWindow* window = nullptr;
  if (Node* n = NodeFor(phys)) {
    fd = n->fd;
    offset = phys - n->base;
    Share(*n, offset, len);
  } else {
    window = WindowFor(phys, len, &base);
    fd = window->fd;
    offset = phys - base;
  }
  int placement = at != nullptr ? MAP_FIXED : 0;
  void* p =
      mmap(at, len, PROT_READ | PROT_WRITE, MAP_SHARED | placement, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return nullptr;
  // The device model watches its own view of its registers only.
  if (window) AddIoAlias(p, len, window->view + offset);
  return p;
}

uint8_t* PhysicalMemory::Mirror(uint64_t phys, uint64_t len) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Node* n = NodeFor(phys);
  if (len == 0 || phys + len < phys || !n || !Allocated(*n, phys - n->base, len)) return nullptr;
  if (!n->mirror) {
    void* p = mmap(nullptr, n->bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, n->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    n->mirror = static_cast<uint8_t*>(p);
  }
  Share(*n, phys - n->base, len);
  return n->mirror + (phys - n->base);
}

bool PhysicalMemory::AddIoWindow(uint64_t phys, uint64_t bytes, int fd, uint8_t* view) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  EnsureConfigured();
  if (bytes == 0 || phys == 0 || phys % kPage || bytes % kPage || phys + bytes < phys || fd < 0 ||
      !view) {
    return false;
  }
  for (const Node& n : nodes_) {
    if (phys < n.base + n.bytes && n.base < phys + bytes) return false;
  }
  if (phys + bytes > kHostWindow) return false;
  auto next = io_.lower_bound(phys);
  if (next != io_.end() && next->first < phys + bytes) return false;
  if (next != io_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.bytes > phys) return false;
  }
  io_[phys] = {bytes, fd, view};
  return true;
}

void PhysicalMemory::RemoveIoWindow(uint64_t phys) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = io_.find(phys);
  if (it == io_.end()) return;
  // The views made stay mapped, but the kernel view they stood for is freed
  // and its addresses may come to hold another device's registers.
  RemoveIoAliasesOf(it->second.view, it->second.bytes);
  io_.erase(it);
}

size_t PhysicalMemory::IoWindows() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return io_.size();
}

uint64_t PhysicalMemory::PhysOfDirect(const void* host) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto p = static_cast<const uint8_t*>(host);
  for (const Node& n : nodes_) {
    if (p >= n.view && p < n.view + n.bytes) return n.base + static_cast<uint64_t>(p - n.view);
  }
  for (const auto& [phys, w] : io_) {
    if (p >= w.view && p < w.view + w.bytes) return phys + static_cast<uint64_t>(p - w.view);
  }
  return 0;
}

uint64_t PhysicalMemory::PhysOfDirectRange(const void* host, uint64_t len) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto p = static_cast<const uint8_t*>(host);
  auto inside = [&](const uint8_t* view, uint64_t bytes) {
    return p >= view && static_cast<uint64_t>(p - view) < bytes &&
           len <= bytes - static_cast<uint64_t>(p - view);
  };
  for (const Node& n : nodes_) {
    if (inside(n.view, n.bytes)) return n.base + static_cast<uint64_t>(p - n.view);
  }
  for (const auto& [phys, w] : io_) {
    if (inside(w.view, w.bytes)) return phys + static_cast<uint64_t>(p - w.view);
  }
  return 0;
}

bool PhysicalMemory::InDirectView(const void* host, uint64_t len) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto p = reinterpret_cast<uintptr_t>(host);
  for (const Node& n : nodes_) {
    auto v = reinterpret_cast<uintptr_t>(n.view);
    if (p < v + n.bytes && p + len > v) return true;
  }
  for (const auto& [phys, w] : io_) {
    auto v = reinterpret_cast<uintptr_t>(w.view);
    if (p < v + w.bytes && p + len > v) return true;
  }
  return false;
}

bool PhysicalMemory::ZeroDirect(void* host, uint64_t len) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto p = static_cast<uint8_t*>(host);
  for (Node& n : nodes_) {
    if (p < n.view || len > n.bytes || static_cast<uint64_t>(p - n.view) > n.bytes - len) continue;
    uint64_t off = static_cast<uint64_t>(p - n.view);
    // The range in parts: each one in kernel-only memory or outside it.
    for (uint64_t at = off; at < off + len;) {
      Ranges next = Overlapping(n.kernel_only, at, off + len - at);
      if (next.empty()) {
        ZeroPiece(n, at, off + len - at, false);
        break;
      }
      auto [k_off, k_len] = next.front();
      if (k_off > at) {
        ZeroPiece(n, at, k_off - at, false);
        at = k_off;
      }
      uint64_t end = std::min(off + len, k_off + k_len);
      ZeroPiece(n, at, end - at, true);
      at = end;
    }
    return true;
  }
  return false;
}

void PhysicalMemory::ZeroPiece(Node& n, uint64_t off, uint64_t len, bool kernel_only) {
  uint8_t* p = n.view + off;
  uint64_t first = AlignUp(off, kPage);
  uint64_t end = (off + len) / kPage * kPage;
  // Whole pages: a hole in the file, or private pages dropped (which read as
  // zero when touched again).
  bool dropped =
      first < end && (kernel_only ? madvise(n.view + first, end - first, MADV_DONTNEED) == 0
                                  : MakeHole(n.fd, first, end - first));
  if (!dropped) {
    memset(p, 0, len);
    return;
  }
  // Only for the ends within a page: a store of no bytes still costs the
  // processor a slow check of a page that is not there yet.
  if (first > off) memset(p, 0, first - off);
  if (off + len > end) memset(n.view + end, 0, off + len - end);
}

uint64_t PhysicalMemory::LockHostPages(void* host, uint64_t pages) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  EnsureConfigured();
  uint64_t phys = next_host_phys_;
  next_host_phys_ += (pages + 1) * kPage;  // a hole between buffers
  host_[phys] = {static_cast<uint8_t*>(host), pages * kPage};
  return phys;
}

void PhysicalMemory::UnlockHostPages(uint64_t phys) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  host_.erase(phys);
}

uint64_t PhysicalMemory::AllocatedBytes() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  uint64_t total = 0;
  for (const Node& n : nodes_) {
    for (const auto& [off, len] : n.allocated) total += len;
  }
  return total;
}

size_t PhysicalMemory::LockedHostRanges() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return host_.size();
}

}  // namespace sim
