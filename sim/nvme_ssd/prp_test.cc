#include "sim/nvme_ssd/prp.h"

#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "sim/nvme_ssd/nvme_defs.h"

namespace sim {
namespace {

constexpr uint64_t kPage = kMemoryPageBytes;
constexpr uint64_t kBus = uint64_t{1} << 32;

// Bus pages mapped one by one onto host pages that need not follow each
// other; a range translates only when all its pages are mapped and follow
// each other in host memory, as one allocation of the platform does.
class PagedDma : public DmaSpace {
 public:
  PagedDma() : host_(64 * kPage) {}

  void Map(int bus_page, int host_page) { pages_[bus_page] = host_page; }
  uint8_t* HostPage(int host_page) { return host_.data() + host_page * kPage; }
  int translations = 0;

  uint8_t* Translate(uint64_t address, uint64_t bytes) override {
    ++translations;
    if (address < kBus || bytes == 0) return nullptr;
    uint64_t first = (address - kBus) / kPage, last = (address - kBus + bytes - 1) / kPage;
    auto it = pages_.find(static_cast<int>(first));
    if (it == pages_.end()) return nullptr;
    for (uint64_t p = first + 1; p <= last; ++p) {
      auto next = pages_.find(static_cast<int>(p));
      if (next == pages_.end() || next->second != it->second + static_cast<int>(p - first))
        return nullptr;
    }
    return HostPage(it->second) + (address - kBus) % kPage;
  }

 private:
  std::vector<uint8_t> host_;
  std::map<int, int> pages_;
};

uint64_t BusPage(int page) {
  return kBus + page * kPage;
}

// Transfers through a list of data pages, whatever their layout in host
// memory: the segments name each page's host memory in order, merged where
// host pages follow each other, and each run of pages that follow each
// other on the bus and in host memory costs one translation.
TEST(ResolvePrpsTest, ListsResolveToTheHostPagesInOrder) {
  struct Case {
    const char* name;
    std::vector<int> bus_pages;   // the data pages, in transfer order
    std::vector<int> host_pages;  // where each lies in host memory
    uint16_t status;
    size_t segments;
    int translations;  // the list page's included
  };
  const Case cases[] = {
      {"one run", {1, 2, 3, 4}, {10, 11, 12, 13}, nvme::kSuccess, 1, 2},
      {"apart in host memory", {1, 2, 3, 4}, {10, 11, 20, 21}, nvme::kSuccess, 2, 6},
      {"apart on the bus", {1, 2, 7, 8}, {10, 11, 12, 13}, nvme::kSuccess, 1, 3},
      {"a page out of reach", {1, 2, 3, 4}, {10, 11, -1, 13}, nvme::kDataTransferError, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagedDma dma;
    dma.Map(0, 0);  // the list
    for (size_t i = 0; i < c.bus_pages.size(); ++i)
      if (c.host_pages[i] >= 0) dma.Map(c.bus_pages[i], c.host_pages[i]);
    // PRP1 is the first data page, the list holds the others.
    auto* list = reinterpret_cast<uint64_t*>(dma.HostPage(0));
    for (size_t i = 1; i < c.bus_pages.size(); ++i) list[i - 1] = BusPage(c.bus_pages[i]);
    std::vector<iovec> segments;
    uint16_t status = ResolvePrps(dma, BusPage(c.bus_pages[0]), BusPage(0),
                                  c.bus_pages.size() * kPage, &segments);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(dma.translations, c.translations);
    if (status != nvme::kSuccess) continue;
    EXPECT_EQ(segments.size(), c.segments);
    std::vector<uint8_t*> seen;
    for (const iovec& s : segments)
      for (uint64_t at = 0; at < s.iov_len; at += kPage)
        seen.push_back(static_cast<uint8_t*>(s.iov_base) + at);
    ASSERT_EQ(seen.size(), c.host_pages.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], dma.HostPage(c.host_pages[i])) << i;
  }
}

// A transfer with several faults fails with the first one in its order: an
// unreachable page before a misaligned entry is a data transfer error, a
// misaligned entry after reachable pages is an offset error.
TEST(ResolvePrpsTest, TheFirstFaultInTransferOrderNamesTheStatus) {
  struct Case {
    const char* name;
    bool second_reachable;
    uint16_t status;
  };
  const Case cases[] = {
      {"unreachable, then misaligned", false, nvme::kDataTransferError},
      {"reachable, then misaligned", true, nvme::kPrpOffsetInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagedDma dma;
    dma.Map(0, 0);
    dma.Map(1, 1);
    if (c.second_reachable) dma.Map(2, 2);
    auto* list = reinterpret_cast<uint64_t*>(dma.HostPage(0));
    list[0] = BusPage(2);
    list[1] = BusPage(3) + 8;  // not on a page
    std::vector<iovec> segments;
    EXPECT_EQ(ResolvePrps(dma, BusPage(1), BusPage(0), 3 * kPage, &segments), c.status);
  }
}

}  // namespace
}  // namespace sim
