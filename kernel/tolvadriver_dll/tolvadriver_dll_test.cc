/*
 * Exercises the library end to end against a simulated machine and kernel: load and unload, the
 * preallocated queue buffers, the page pools, drive ids and registrations, events, poll calls,
 * doorbell forwarding and address mappings. The fixture loads the library once and its tests share
 * that one instance, so a test has to give back the ids, pages, registrations and mappings it
 * takes, or a later test fails. Expected values come mostly from the table of physical addresses
 * the library hands out, which is compared with what the getters and mapping calls return. The
 * race tests run threads against each other and judge the outcome by reference counts, ownership
 * flags or memory made inaccessible. The load failure test stands outside the fixture because it
 * needs the library unloaded at its start.
 */
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/device_events.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "sim/wdk/address_space.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace {

// A machine with two NUMA nodes numbered 0 and 3.
std::unique_ptr<sim::TestMachine> TwoNodeMachine() {
  auto t = std::make_unique<sim::TestMachine>();
  // The machine state and the physical memory model are configured separately, so the node ids and
  // the 8 GiB sizes here must agree with those passed to Configure below.
  t->machine().Update([](nlohmann::json& s) {
    s["numa_nodes"] =
        nlohmann::json::array({{{"id", 0}, {"processors", 4}, {"memory_bytes", 8ull << 30}},
                               {{"id", 3}, {"processors", 4}, {"memory_bytes", 8ull << 30}}});
    return true;
  });
  EXPECT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, 8ull << 30}, {3, 8ull << 30}}));
  return t;
}

// Reads the simulated kernel's own counters, so it holds only after a successful unload or a
// failed load. While the library is loaded its pools and buffers count as live.
void ExpectNothingLeft() {
  EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
  EXPECT_EQ(sim::kernel::LivePoolAllocations(), 0u);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  EXPECT_EQ(sim::kernel::LiveSystemMappings(), 0u);
  EXPECT_EQ(sim::kernel::LiveReservations(), 0u);
}

// Loads the library once for the whole suite, since a load allocates thousands of buffers. State
// therefore carries over between tests: IdRules, for example, expects ids to start at 0, which
// holds only if the other tests freed theirs.
class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = TwoNodeMachine();
    ASSERT_EQ(DllInitialize(nullptr), STATUS_SUCCESS);
  }
  static void TearDownTestSuite() {
    // Unload comes first, then the leak check, and the machine goes last because both steps still
    // use the simulated kernel.
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    ExpectNothingLeft();
    machine_.reset();
  }
  // Drops earlier output, so a message found by a test was printed during that test.
  void SetUp() override { sim::kernel::ClearDebugLines(); }

  static DmaPoolDescription Pool() {
    DmaPoolDescription d{};
    EXPECT_EQ(tolva_get_dma_pool(&d), STATUS_SUCCESS);
    return d;
  }
  // Fetches the table of physical addresses by buffer number. The buffer has room for the full
  // kMemTableEntries because the unused tail is written or left zero there too, and a test checks
  // it.
  static std::vector<uint64_t> Prealloc() {
    std::vector<uint64_t> t(kMemTableEntries);
    EXPECT_EQ(tolva_get_dma_prealloc(t.data()), STATUS_SUCCESS);
    return t;
  }
  // A registration record of a drive whose adapter object is `fdo`.
  static PciNvmeRecord Drive(int32_t id, const char* nqn, PDEVICE_OBJECT fdo) {
    PciNvmeRecord r{};
    r.pd_qp_id = id;
    r.gpu_queue_count = 4;
    r.db_stride = 4;
    // strncpy fills the rest of the field with zeros, but a name as long as the field would end up
    // without a terminator.
    strncpy(r.nqn, nqn, sizeof(r.nqn));
    r.adapter_fdo = reinterpret_cast<uint64_t>(fdo);
    // A distinct number per id, compared but not dereferenced here: drive 2 gets 0x1002. It lets a
    // test tell whose record a lookup by device object found.
    r.hba_ext = 0x1000 + id;
    return r;
  }

  static inline std::unique_ptr<sim::TestMachine> machine_;
};

// Checks the pool sizes, then follows the translation tables page by page, and last checks where
// the preallocated table ends.
TEST_F(Library, DescriptionListsBothNodesAndTablesTranslate) {
  DmaPoolDescription d = Pool();
  EXPECT_EQ(d.node_count, 2u);
  EXPECT_EQ(d.node_ids[0], 0);
  EXPECT_EQ(d.node_ids[1], 3);
  EXPECT_EQ(d.kern_pool_pages, 262144u);
  // The 512 pages beyond the pool hold its translation table: 262144 entries of 8 bytes are 2 MiB,
  // or 512 pages of 4096 bytes.
  EXPECT_EQ(d.kern_pool_total_pages, 262656u);
  EXPECT_EQ(d.gpu_area1_pages, 4112u);
  EXPECT_EQ(d.gpu_area2_pages, 263168u);
  EXPECT_EQ(d.gpu_area3_pages, 8192u);
  // One page more than the three areas together: 4112 + 263168 + 8192 = 275472.
  EXPECT_EQ(d.gpu_pool_pages, 275473u);
  // The excess is again room for 8-byte entries, rounded up: 275473 * 8 = 2203784 bytes need 539
  // pages, and 275473 + 539 = 276012.
  EXPECT_EQ(d.gpu_pool_total_pages, 276012u);
  // The per-node arrays are indexed by node id, not by position in node_ids. Node 3 sits at index
  // 3 although there are two nodes, and the slots of absent nodes stay zero.
  for (int n : {1, 2, 4}) EXPECT_EQ(d.kern_pool_kaddr[n], 0u) << n;
  auto& as = sim::AddressSpace::Instance();
  auto& pm = sim::PhysicalMemory::Instance();
  for (int n : {0, 3}) {
    ASSERT_NE(d.kern_pool_kaddr[n], 0u);
    ASSERT_NE(d.gpu_pool_kaddr[n], 0u);
    auto* table = reinterpret_cast<const uint64_t*>(d.kern_pool_paddr_table[n]);
    // The table starts right behind the last pool page, so its address follows from the pool's
    // address and page count.
    EXPECT_EQ(d.kern_pool_paddr_table[n],
              d.kern_pool_kaddr[n] + uint64_t{d.kern_pool_pages} * 4096);
    // Samples the first and last page and the two on either side of the 4 MiB mark (1024 * 4096),
    // where an address computed from one base alone could go wrong.
    for (uint32_t i : {0u, 1023u, 1024u, 262143u}) {
      EXPECT_EQ(table[i],
                as.PhysOf(reinterpret_cast<void*>(d.kern_pool_kaddr[n] + uint64_t{i} * 4096)))
          << i;
      // Each sampled page must also lie in the memory of the node whose pool it belongs to.
      EXPECT_EQ(pm.NodeOf(table[i]), n);
    }
  }
  std::vector<uint64_t> t = Prealloc();
  // The table is dense: there is no gap before kUsedEntries and nothing after it.
  for (size_t i = 0; i < kUsedEntries; ++i) ASSERT_NE(t[i], 0u) << i;
  for (size_t i = kUsedEntries; i < kMemTableEntries; ++i) ASSERT_EQ(t[i], 0u) << i;
  EXPECT_EQ(tolva_get_dma_prealloc(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_NE(sim::kernel::DebugText().find("tolva_mem_paddrs is nullptr\n"), std::string::npos);
}

// Ties the index arithmetic of the getters to the layout of the preallocated table, at the edges
// of each range.
TEST_F(Library, GettersIndexTheTablesAndRefuseOutOfRange) {
  std::vector<uint64_t> t = Prealloc();
  // The virtual address getters are checked through their physical address, since the table holds
  // physical addresses only.
  auto phys = [](uint64_t va) {
    return static_cast<uint64_t>(MmGetPhysicalAddress(reinterpret_cast<PVOID>(va)).QuadPart);
  };
  // Queues count from 1 and drives and controllers from 0. Drive submission queues start at entry
  // 1025 with 65 per drive, so drive 1 queue 1 is 1025 + 65 = 1090. Virtual completion queues
  // start at 513 with 128 per controller, so controller 3 queue 128 is 513 + 384 + 127 = 1024.
  // Doorbell pages follow at 5185, the 32 drives before the virtual controllers: 5185 + 32 + 2 =
  // 5219. Out-of-range arguments yield 0.
  struct Case {
    const char* name;
    uint64_t got;
    uint64_t want;
  } cases[] = {
      {"drive 1 sq 1", phys(tolva_pci_get_sq_vaddr(1, 1)), t[1090]},
      {"drive 31 cq 65", tolva_pci_get_cq_paddr(31, 65), t[3105 + 65 * 31 + 64]},
      {"vir 3 cq 128", tolva_vir_get_cq_paddr(3, 128), t[1024]},
      {"vir 0 sq 1", phys(tolva_vir_get_sq_vaddr(0, 1)), t[1]},
      {"drive 5 doorbell", phys(tolva_blk_get_dbs_vaddr(5)), t[5190]},
      {"vir 2 doorbell", phys(tolva_vir_get_dbs_vaddr(2)), t[5219]},
      {"ipc page", phys(tolva_get_ctlr_status_vaddr()), t[0]},
      {"drive 32", tolva_pci_get_sq_vaddr(32, 1), 0},
      {"queue 0", tolva_pci_get_sq_paddr(0, 0), 0},
      {"queue 66", tolva_pci_get_cq_vaddr(0, 66), 0},
      {"controller 4", tolva_vir_get_sq_paddr(4, 1), 0},
      {"vir queue 129", tolva_vir_get_cq_vaddr(0, 129), 0},
      {"doorbell 32", tolva_blk_get_dbs_vaddr(32), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Single-threaded limits of the two ways to take pages from one node's ring: zero counts, unknown
// nodes, an exhausted ring and excess returns.
TEST_F(Library, PagePoolRules) {
  DmaPoolDescription d = Pool();
  const uint32_t c = d.pool_capacity;
  std::vector<uint64_t> pages(c);
  EXPECT_EQ(AcquireSharedDmaPoolPage(0, 0, pages.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(tolva_alloc_pages(0, 0, pages.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AcquireSharedDmaPoolPage(1, 1, pages.data()),
            STATUS_INVALID_PARAMETER);  // node 1 has no pool
  EXPECT_EQ(tolva_alloc_pages(200, 1, pages.data()), STATUS_INVALID_PARAMETER);

  // Three rounds walk the ring past its last slot and back to slot 0.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(AcquireSharedDmaPoolPage(3, c, pages.data()), STATUS_SUCCESS);
    EXPECT_EQ(pages[0] % 4096, 0u);
    // With all pages out, even a single one is refused, and the refusal must not disturb the ring
    // for the next round.
    EXPECT_EQ(AcquireSharedDmaPoolPage(3, 1, pages.data()), STATUS_INSUFFICIENT_NVRAM_RESOURCES);
    ReleaseSharedDmaPoolPage(3, c, pages.data());
  }
  // tolva_alloc_pages keeps one page back: it refuses all c pages and grants c - 1, where
  // AcquireSharedDmaPoolPage grants all c.
  EXPECT_EQ(tolva_alloc_pages(3, c, pages.data()), STATUS_INSUFFICIENT_NVRAM_RESOURCES);
  ASSERT_EQ(tolva_alloc_pages(3, c - 1, pages.data()), STATUS_SUCCESS);
  // Aims at the spare last element, so the call cannot overwrite an address that must be given
  // back below.
  EXPECT_EQ(tolva_alloc_pages(3, 1, pages.data() + c - 1), STATUS_INSUFFICIENT_NVRAM_RESOURCES);
  // Leaves out the last element, which the refused call above was not to fill.
  std::vector<uint64_t> sorted(pages.begin(), pages.end() - 1);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());  // no page handed out twice
  tolva_free_pages(3, c - 1, pages.data());
  // tolva_free_pages zeroes the caller's entries as it accepts them, so the count of zeros shows
  // that every page was taken back.
  EXPECT_EQ(std::count(pages.begin(), pages.end() - 1, 0u), c - 1);
  // Giving back more than is handed out is refused.
  uint64_t extra = d.kern_pool_kaddr[3];
  tolva_free_pages(3, 1, &extra);
  EXPECT_EQ(extra, d.kern_pool_kaddr[3]);
  // The whole ring can still be taken, so the refused return added nothing and lost nothing.
  ASSERT_EQ(AcquireSharedDmaPoolPage(3, c, pages.data()), STATUS_SUCCESS);
  ReleaseSharedDmaPoolPage(3, c, pages.data());
}

// Takers and givers of both pairs on several processors at once, on each
// node, with the pools close to empty so that takers meet slots whose givers
// have not stored yet and givers meet slots whose takers have not emptied
// them yet: no page is handed out twice, none is lost, and every page comes
// back.
TEST_F(Library, PagePoolsServeConcurrentTakersAndGivers) {
  DmaPoolDescription d = Pool();
  const uint32_t c = d.pool_capacity;
  constexpr int kThreadsPerNode = 4;
  // Both pairs work on the same ring, and threads alternate between them by t % 2, so each node
  // has two threads on each pair.
  struct Pair {
    NTSTATUS (*take)(int32_t, uint32_t, uint64_t*);
    void (*give)(int32_t, uint32_t, uint64_t*);
  } pairs[] = {{AcquireSharedDmaPoolPage, ReleaseSharedDmaPoolPage},
               {tolva_alloc_pages, tolva_free_pages}};
  // The lock-free taker is refused the last free page: the threads of a node
  // hold no more than capacity - 1 pages between them.
  const uint32_t budget = (c - 1) / kThreadsPerNode;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  // Owns one flag per page and node, 1 while a thread holds the page. The threads keep plain
  // pointers into these arrays, so the vector has to outlive the joins; its growth moves the
  // owning pointers but not the arrays.
  std::vector<std::unique_ptr<std::atomic<uint8_t>[]>> owners;
  for (int node : {0, 3}) {
    owners.emplace_back(new std::atomic<uint8_t>[c]());
    std::atomic<uint8_t>* owned = owners.back().get();
    const uint64_t base = d.kern_pool_kaddr[node];
    for (int t = 0; t < kThreadsPerNode; ++t) {
      // Loop variables are captured by value because they are gone or changed before the thread
      // ends. Only the fault counter is shared by reference.
      threads.emplace_back([&faults, pair = pairs[t % 2], node, owned, base, budget, c, t] {
        auto give_back = [&](std::vector<uint64_t>& pages) {
          // The flags are cleared before the pages go back. Once given, a page may be taken by
          // another thread at once, and a stale flag would look like a double handout. The
          // addresses must be read first as well, since tolva_free_pages zeroes them.
          for (uint64_t page : pages) owned[(page - base) / 4096] = 0;
          pair.give(node, static_cast<uint32_t>(pages.size()), pages.data());
        };
        // A fixed seed per thread, 0 to 3 on node 0 and 12 to 15 on node 3, repeats the request
        // sizes from run to run; the interleaving still varies.
        std::mt19937 rng(node * kThreadsPerNode + t);
        // Returned oldest first, so pages go back in batches unlike the one just taken and the
        // ring keeps turning.
        std::deque<std::vector<uint64_t>> held;
        uint32_t holding = 0;
        for (int round = 0; round < 400 && faults == 0; ++round) {
          uint32_t count = 1 + rng() % 2048;
          // Makes room before asking. As all threads stay within budget, enough pages exist at any
          // moment and a refusal below counts as a fault.
          while (holding + count > budget) {
            holding -= static_cast<uint32_t>(held.front().size());
            give_back(held.front());
            held.pop_front();
          }
          std::vector<uint64_t> pages(count);
          if (pair.take(node, count, pages.data()) != STATUS_SUCCESS) {
            ++faults;
            break;
          }
          for (uint64_t page : pages) {
            // The lower bound is tested first, because page - base would wrap for a smaller
            // address. The result guards the flag index on the next line.
            bool inside = page >= base && page % 4096 == 0 && (page - base) / 4096 < c;
            // exchange marks the page and reports its former state in one step, so of two threads
            // given the same page one is certain to see a 1.
            if (!inside || owned[(page - base) / 4096].exchange(1) != 0) {
              ++faults;
              return;  // what this thread holds is suspect; the checks below fail
            }
          }
          held.push_back(std::move(pages));
          holding += count;
        }
        for (std::vector<uint64_t>& pages : held) give_back(pages);
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(faults, 0);
  // Taking the full capacity shows that no page is missing. Together with distinct addresses, the
  // lowest and highest address pin the set to the original run of c pages.
  for (int node : {0, 3}) {
    std::vector<uint64_t> pages(c);
    ASSERT_EQ(AcquireSharedDmaPoolPage(node, c, pages.data()), STATUS_SUCCESS) << node;
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(std::unique(pages.begin(), pages.end()), pages.end()) << node;
    EXPECT_EQ(pages.front(), d.kern_pool_kaddr[node]) << node;
    EXPECT_EQ(pages.back(), d.kern_pool_kaddr[node] + uint64_t{c - 1} * 4096) << node;
    ReleaseSharedDmaPoolPage(node, c, pages.data());
  }
}

// A request the pool can never serve (more pages than it has) is refused
// while takers and givers of both pairs work within what the pool holds:
// the refusal never makes one of their requests fail, and every page comes
// back.
TEST_F(Library, RefusedRequestsLeaveConcurrentTakersServed) {
  DmaPoolDescription d = Pool();
  const uint32_t c = d.pool_capacity;
  constexpr int kTakers = 4;
  struct Pair {
    NTSTATUS (*take)(int32_t, uint32_t, uint64_t*);
    void (*give)(int32_t, uint32_t, uint64_t*);
  } pairs[] = {{AcquireSharedDmaPoolPage, ReleaseSharedDmaPoolPage},
               {tolva_alloc_pages, tolva_free_pages}};
  // Small requests, so that many of them meet a refusal in progress.
  const uint32_t budget = std::min<uint32_t>((c - 1) / kTakers, 512);
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTakers; ++t) {
    // Takes and gives back at once, so a thread never holds more than one request of up to budget
    // pages.
    threads.emplace_back([&, pair = pairs[t % 2], t] {
      std::mt19937 rng(t);
      std::vector<uint64_t> pages(budget);
      for (int round = 0; round < 3000; ++round) {
        uint32_t count = 1 + rng() % budget;
        if (pair.take(0, count, pages.data()) != STATUS_SUCCESS) {
          ++failed;
          // A failed take leaves nothing to give back.
          continue;
        }
        pair.give(0, count, pages.data());
      }
    });
  }
  std::thread greedy([&] {
    // Room for one page is enough because both requests below are to be refused before a page is
    // stored.
    std::vector<uint64_t> pages(1);
    while (!done) {
      // The impossible sizes differ by one: this call could grant all c pages and needs c + 1 to
      // fail, while tolva_alloc_pages already refuses c.
      if (AcquireSharedDmaPoolPage(0, c + 1, pages.data()) != STATUS_SUCCESS) ++refused;
      if (tolva_alloc_pages(0, c, pages.data()) != STATUS_SUCCESS) ++refused;
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Set only after the takers have finished, so refusals keep coming for as long as they run.
  done = true;
  greedy.join();
  // Shows that the greedy thread really got its turns; without a refusal the test would prove
  // nothing.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(failed, 0);
  std::vector<uint64_t> pages(c);
  ASSERT_EQ(AcquireSharedDmaPoolPage(0, c, pages.data()), STATUS_SUCCESS);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(std::unique(pages.begin(), pages.end()), pages.end());
  ReleaseSharedDmaPoolPage(0, c, pages.data());
}

// Ids run from 0 to 31 and are handed out in order; -1 means none is left. Freeing returns 1 for
// an id in use and 0 otherwise.
TEST_F(Library, IdRules) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(tolva_alloc_pd_qp_id());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(tolva_alloc_pd_qp_id(), -1);
  EXPECT_EQ(tolva_free_pd_qp_id(5), 1);
  // Id 5 is the sole free one here, so it has to be the one returned.
  EXPECT_EQ(tolva_alloc_pd_qp_id(), 5);
  struct Case {
    int32_t id;
    int32_t want;
  } frees[] = {{-1, 0}, {32, 0}, {7, 1}, {7, 0}};
  for (const Case& c : frees) EXPECT_EQ(tolva_free_pd_qp_id(c.id), c.want) << c.id;
  EXPECT_NE(sim::kernel::DebugText().find("PD(7) is not used but require to free this PD.\n"),
            std::string::npos);
  for (int i = 0; i < 32; ++i) {
    // Already freed by the table above; a further free would return 0.
    if (i == 7) continue;
    EXPECT_EQ(tolva_free_pd_qp_id(i), 1);
  }
}

// Follows device references through registration, queries and removal, alongside the name
// matching. The creator holds one reference, a registration adds one, and each successful query
// adds one that the caller must release.
TEST_F(Library, RegistryMatchesWholeNqnsOnly) {
  PDEVICE_OBJECT fdo = sim::CreatePdo("TEST\\FDO0");
  PDEVICE_OBJECT empty_fdo = sim::CreatePdo("TEST\\FDO1");
  int32_t id = tolva_alloc_pd_qp_id();
  int32_t empty_id = tolva_alloc_pd_qp_id();
  // The trailing blanks are dropped: the copies read back below carry the name without them.
  PciNvmeRecord r = Drive(id, "nqn.2014.08.org.nvmexpress:drive1   ", fdo);
  tolva_register_pci_nvme(&r, 0);
  PciNvmeRecord e = Drive(empty_id, "", empty_fdo);
  tolva_register_pci_nvme(&e, 0);
  EXPECT_EQ(fdo->ReferenceCount, 2);

  struct Case {
    const char* key;
    // Blanks at the end of a key do not count, but one character more or less gives -2. The empty
    // key finds nothing even though a record with an empty name is registered.
    int32_t want;
  } cases[] = {
      {"nqn.2014.08.org.nvmexpress:drive1", 0},
      {"nqn.2014.08.org.nvmexpress:drive1  ", 0},
      {"nqn.2014.08.org.nvmexpress:drive10", -2},
      {"nqn.2014.08.org.nvmexpress:drive", -2},
      {"", -2},
  };
  for (const Case& c : cases) {
    PciNvmeRecord out{};
    EXPECT_EQ(tolva_query_pci_nvme(c.key, &out), c.want) << c.key;
    if (c.want == 0) {
      EXPECT_EQ(out.pd_qp_id, id);
      EXPECT_STREQ(out.nqn, "nqn.2014.08.org.nvmexpress:drive1");
      // Returns the reference taken for this copy. Without it the count of 2 checked after the
      // loop would be exceeded.
      tolva_release_pci_nvme(&out);
    }
  }
  EXPECT_EQ(fdo->ReferenceCount, 2);
  PciNvmeRecord out{};
  // An id outside 0 to 31 gives -22, unlike the -2 for a name that is not found.
  EXPECT_EQ(tolva_query_pci_nvme_by_id(32, &out), -22);
  EXPECT_EQ(tolva_query_pci_nvme_by_id(-1, &out), -22);
  ASSERT_EQ(tolva_query_pci_nvme_by_id(id, &out), 0);
  tolva_release_pci_nvme(&out);
  EXPECT_EQ(GetTolvaNvmeHbaExt(fdo), reinterpret_cast<PVOID>(0x1000 + id));
  EXPECT_EQ(NvmeDevSetForceKmemByID(40), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NvmeDevSetForceKmem("nqn.2014.08.org.nvmexpress:drive1"), STATUS_SUCCESS);
  // A query hands out a copy, so the flag set above shows only in one taken afterwards.
  ASSERT_EQ(tolva_query_pci_nvme_by_id(id, &out), 0);
  EXPECT_EQ(out.force_kmem, 1);
  tolva_release_pci_nvme(&out);

  // A record with an id that was never handed out is refused.
  PciNvmeRecord stray = Drive(20, "nqn.stray", fdo);
  tolva_register_pci_nvme(&stray, 0);
  // Registration returns no status, so the refusal is read from the missing object and the
  // unchanged reference count.
  EXPECT_EQ(tolva_get_pd_object_by_id(20), nullptr);
  EXPECT_EQ(fdo->ReferenceCount, 2);

  tolva_unregister_pci_nvme(id, 0);
  tolva_unregister_pci_nvme(empty_id, 0);
  // Back to the creator's own reference, which DeletePdo expects to be the last user of.
  EXPECT_EQ(fdo->ReferenceCount, 1);
  EXPECT_EQ(tolva_free_pd_qp_id(id), 1);
  EXPECT_EQ(tolva_free_pd_qp_id(empty_id), 1);
  sim::DeletePdo(fdo);
  sim::DeletePdo(empty_fdo);
}

// The slot is registered and unregistered again and again, alternately for
// two device objects, while queries by NQN and by id copy it and release the
// copies. Every copy must name the device object its reference was taken on,
// so that the releases leave each device with exactly its own reference.
TEST_F(Library, QueriesRacingUnregistrationKeepReferencesExact) {
  PDEVICE_OBJECT fdos[2] = {sim::CreatePdo("TEST\\QRACE0"), sim::CreatePdo("TEST\\QRACE1")};
  int32_t id = tolva_alloc_pd_qp_id();
  std::atomic<bool> stop{false};
  std::atomic<int> bad_copies{0};
  // Verifies a copy and then releases it through the device object it names. A copy naming the
  // wrong device would leave one count too high and the other too low.
  auto check = [&](const PciNvmeRecord& out) {
    PDEVICE_OBJECT d = reinterpret_cast<PDEVICE_OBJECT>(out.adapter_fdo);
    if ((d != fdos[0] && d != fdos[1]) || out.pd_qp_id != id) ++bad_copies;
    tolva_release_pci_nvme(&out);
  };
  std::thread by_nqn([&] {
    while (!stop) {
      PciNvmeRecord out{};
      if (tolva_query_pci_nvme("nqn.qrace", &out) == 0) check(out);
    }
  });
  std::thread by_id([&] {
    while (!stop) {
      PciNvmeRecord out{};
      if (tolva_query_pci_nvme_by_id(id, &out) == 0) check(out);
    }
  });
  // Ends after 200000 cycles or 8 seconds, whichever comes first, so a slow host still finishes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (int cycle = 0; cycle < 200'000 && std::chrono::steady_clock::now() < deadline; ++cycle) {
    // Alternating devices makes a copy mixed from two registrations visible.
    PciNvmeRecord r = Drive(id, "nqn.qrace", fdos[cycle % 2]);
    tolva_register_pci_nvme(&r, 0);
    tolva_unregister_pci_nvme(id, 0);
  }
  stop = true;
  // The counts are exact only once both threads have released their last copies, so the joins come
  // before the checks.
  by_nqn.join();
  by_id.join();
  EXPECT_EQ(bad_copies.load(), 0);
  EXPECT_EQ(fdos[0]->ReferenceCount, 1);
  EXPECT_EQ(fdos[1]->ReferenceCount, 1);
  tolva_free_pd_qp_id(id);
  for (PDEVICE_OBJECT fdo : fdos) sim::DeletePdo(fdo);
}

// Follows drive events from the library through the registered virtual controller to a subscriber,
// and checks their order and layout.
TEST_F(Library, DriveEventsReachDeviceEventSubscribers) {
  std::mutex mu;
  std::vector<sim::DeviceEvent> events;
  int sub = sim::DeviceEvents::Instance().Subscribe([&](const sim::DeviceEvent& e) {
    // The callback may run on another thread than the test, so the vector is touched only under
    // the lock.
    std::lock_guard<std::mutex> lock(mu);
    if (e.kind == sim::DeviceEvent::Kind::kCustom) events.push_back(e);
  });
  PDEVICE_OBJECT pdo = sim::CreatePdo("ROOT\\SCSIADAPTER\\0000");
  PDEVICE_OBJECT virt = sim::CreatePdo("TEST\\VIRT");
  PDEVICE_OBJECT fdo = sim::CreatePdo("TEST\\FDO");
  auto poll = [](PVOID, uint32_t, uint16_t) {};
  tolva_send_event(PD_RESET, "nqn.before");  // nobody registered: nothing reported
  ASSERT_EQ(RegisterVirtNvme(virt, pdo, virt, poll), STATUS_SUCCESS);
  // One virtual controller at a time: a repeated registration is refused even with the same
  // arguments.
  EXPECT_EQ(RegisterVirtNvme(virt, pdo, virt, poll), STATUS_ALREADY_REGISTERED);
  int32_t id = tolva_alloc_pd_qp_id();
  PciNvmeRecord r = Drive(id, "nqn.events", fdo);
  tolva_register_pci_nvme(&r, 1);
  char nqn[kNqnLength] = "nqn.events";
  tolva_send_event(PD_RESET, nqn);
  tolva_send_event(PD_ERROR, nqn);
  tolva_unregister_pci_nvme(id, 1);
  tolva_send_ctlr_event();
  // Only the device object that was registered may unregister; the failed attempt leaves the
  // registration in place for the next call.
  EXPECT_EQ(UnregisterVirtNvme(fdo), STATUS_INVALID_DEVICE_OBJECT_PARAMETER);
  EXPECT_EQ(UnregisterVirtNvme(virt), STATUS_SUCCESS);
  tolva_free_pd_qp_id(id);
  // Waits for queued events before unsubscribing, since a later delivery would have no subscriber.
  sim::DeviceEvents::Instance().Drain();
  sim::DeviceEvents::Instance().Unsubscribe(sub);

  std::lock_guard<std::mutex> lock(mu);
  const uint32_t want[] = {PD_ADDED, PD_RESET, PD_ERROR, PD_REMOVED, CTLR_EVENT};
  // Exactly five also shows that the reset sent before registration was not kept and delivered
  // later.
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const sim::DeviceEvent& e = events[i];
    EXPECT_EQ(e.instance_id, "ROOT\\SCSIADAPTER\\0000");
    EXPECT_EQ(memcmp(e.event_guid.data(), "\xEF\x04\x21\x9D\x64\x8E\x61\x4B", 8), 0);
    // The data starts with a 4-byte type and the text follows, hence offset 4.
    EXPECT_EQ(e.name_offset, 4);
    ASSERT_EQ(e.data.size(), kKernelEventRecordSize - 36);
    uint32_t type;
    memcpy(&type, e.data.data(), 4);
    EXPECT_EQ(type, want[i]);
    std::string text(reinterpret_cast<const char*>(e.data.data() + 4));
    // The controller event concerns no drive and carries an empty name.
    EXPECT_EQ(text, want[i] == CTLR_EVENT ? "" : "nqn.events") << i;
  }
  sim::DeletePdo(pdo);
  sim::DeletePdo(virt);
  sim::DeletePdo(fdo);
}

// What the poll routines of the registration tests saw.
std::atomic<uint64_t> g_polls{0};
// A null context would mean that a call used the routine before its context was set or after it
// was cleared.
std::atomic<uint64_t> g_null_context_polls{0};
// While true, HoldingPoll does not return. Set it before the notification that is meant to hang,
// or the call slips through.
std::atomic<bool> g_hold_poll{false};
// Set by HoldingPoll on entry, which tells the test that a call is in progress.
std::atomic<bool> g_poll_held{false};

// Runs on several notifier threads at once, hence the atomic counters.
void CountingPoll(PVOID context, uint32_t, uint16_t) {
  ++g_polls;
  if (!context) ++g_null_context_polls;
}

// Reports its entry first and then spins, so a caller can wait for the call to be inside before it
// goes on.
void HoldingPoll(PVOID, uint32_t, uint16_t) {
  g_poll_held = true;
  while (g_hold_poll) std::this_thread::yield();
}

// Four threads relay completions while the virtual controller registers and
// unregisters in a loop: every call of the poll routine sees the registered
// context, and every unregistration's wait ends.
TEST_F(Library, PollCallsRacingRegistrationSeeTheContextAndEnd) {
  PDEVICE_OBJECT pdo = sim::CreatePdo("ROOT\\SCSIADAPTER\\POLL");
  PDEVICE_OBJECT virt = sim::CreatePdo("TEST\\VIRTPOLL");
  g_polls = 0;
  g_null_context_polls = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([&, t] {
      while (!stop) NotifyVirtNvmePollDg(t, static_cast<uint16_t>(t + 1));
    });
  }
  int cycles = 0;
  bool refused = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (; cycles < 200'000 && std::chrono::steady_clock::now() < deadline && !refused; ++cycles) {
    if (RegisterVirtNvme(virt, pdo, virt, CountingPoll) != STATUS_SUCCESS) {
      refused = true;
      break;
    }
    // Unregister while the relays are calling.
    uint64_t seen = g_polls;
    // Gives a relay the chance to call the new routine, so that unregistration meets calls in
    // flight. The limit of 1000 yields keeps a cycle short when no call comes.
    for (int spin = 0; spin < 1000 && g_polls == seen; ++spin) std::this_thread::yield();
    refused = UnregisterVirtNvme(virt) != STATUS_SUCCESS;
  }
  stop = true;
  for (std::thread& t : notifiers) t.join();
  EXPECT_FALSE(refused) << "cycle " << cycles;
  EXPECT_GT(g_polls.load(), 0u);
  EXPECT_EQ(g_null_context_polls.load(), 0u) << "of " << g_polls.load() << " calls";
  sim::DeletePdo(pdo);
  sim::DeletePdo(virt);
}

// A registration attempted while an unregistration waits for a poll call in
// progress is refused, and the unregistration ends once that call returns.
TEST_F(Library, RegistrationWaitsForTheUnregistrationInProgress) {
  PDEVICE_OBJECT pdo = sim::CreatePdo("ROOT\\SCSIADAPTER\\HOLD");
  PDEVICE_OBJECT virt = sim::CreatePdo("TEST\\VIRTHOLD");
  ASSERT_EQ(RegisterVirtNvme(virt, pdo, virt, HoldingPoll), STATUS_SUCCESS);
  g_hold_poll = true;
  g_poll_held = false;
  std::thread notifier([] { NotifyVirtNvmePollDg(0, 1); });
  while (!g_poll_held) std::this_thread::yield();
  std::atomic<bool> unregistered{false};
  // Needs a thread of its own, because unregistration blocks until the held poll call returns.
  std::thread unregister([&] {
    EXPECT_EQ(UnregisterVirtNvme(virt), STATUS_SUCCESS);
    unregistered = true;
  });
  while (GetVirtNvmeDevObj() != nullptr) std::this_thread::yield();
  // The device object is already null here, so unregistration has begun. The pause lets it reach
  // its wait; the checks below hold with or without it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the wait
  // No device is visible any more, yet a new registration is refused until the old poll call has
  // drained.
  EXPECT_EQ(RegisterVirtNvme(virt, pdo, virt, CountingPoll), STATUS_ALREADY_REGISTERED);
  EXPECT_FALSE(unregistered.load());
  g_hold_poll = false;
  notifier.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls with a deadline before joining, so a wait that never ends is reported instead of hanging
  // the test in join.
  while (!unregistered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(unregistered.load()) << "the unregistration never ended";
  unregister.join();
  // The library is usable again.
  ASSERT_EQ(RegisterVirtNvme(virt, pdo, virt, CountingPoll), STATUS_SUCCESS);
  // Cleared because earlier tests counted here too; one notification must then give exactly one
  // call.
  g_polls = 0;
  NotifyVirtNvmePollDg(0, 1);
  EXPECT_EQ(g_polls.load(), 1u);
  EXPECT_EQ(UnregisterVirtNvme(virt), STATUS_SUCCESS);
  sim::DeletePdo(pdo);
  sim::DeletePdo(virt);
}

// Uses a plain array as the drive's doorbell registers, so each forwarded write can be read back.
TEST_F(Library, DoorbellForwardingRules) {
  PDEVICE_OBJECT fdo = sim::CreatePdo("TEST\\DBL");
  std::vector<uint32_t> regs(4096);
  int32_t id = tolva_alloc_pd_qp_id();
  PciNvmeRecord r = Drive(id, "nqn.dbl", fdo);
  // A stride of 8 registers but cannot be forwarded. Registering again under the same id with a
  // stride of 4 replaces the record.
  r.db_stride = 8;
  r.db_vaddr = reinterpret_cast<uint64_t>(regs.data());
  tolva_register_pci_nvme(&r, 0);
  EXPECT_EQ(DblFw_AddPd(id, 2), STATUS_DATATYPE_MISALIGNMENT_ERROR);
  r.db_stride = 4;
  tolva_register_pci_nvme(&r, 0);
  // In turn: an id out of range, an id without a drive, more queues than the drive's
  // gpu_queue_count of 4, and the most it allows.
  struct Case {
    uint32_t id, count;
    NTSTATUS want;
  } cases[] = {{40, 1, STATUS_DEVICE_NOT_CONNECTED},
               {static_cast<uint32_t>(id) + 1, 1, STATUS_DEVICE_NOT_CONNECTED},
               {static_cast<uint32_t>(id), 5, STATUS_INVALID_PARAMETER},
               {static_cast<uint32_t>(id), 4, STATUS_SUCCESS}};
  for (const Case& c : cases)
    EXPECT_EQ(DblFw_AddPd(c.id, c.count), c.want) << c.id << "/" << c.count;

  // Each queue has two adjacent 32-bit slots: the tail at 2 * q and the head at 2 * q + 1. A count
  // of 4 forwards queues 1 to 5, so index 10 passes and index 12 does not.
  auto* shadow = reinterpret_cast<uint32_t*>(tolva_blk_get_dbs_vaddr(id));
  shadow[2 * 5] = 17;     // queue 5 tail: forwarded (queues 1..5)
  shadow[2 * 6] = 99;     // queue 6: outside the range
  shadow[2 * 1 + 1] = 3;  // queue 1 head
  DblFw_DoForward(0);
  EXPECT_EQ(regs[2 * 5], 17u);
  EXPECT_EQ(regs[2 * 6], 0u);
  EXPECT_EQ(regs[2 * 1 + 1], 3u);
  // Wiping the register makes a repeated write visible: it would bring back the 17.
  regs[2 * 5] = 0;
  DblFw_DoForward(0);
  EXPECT_EQ(regs[2 * 5], 0u);  // unchanged shadow value: not written again
  // No pass runs between this store and the removal, so only the removal itself can deliver the 8.
  shadow[2 * 2] = 8;
  DblFw_RemovePd(id);  // the last value still reaches the drive
  EXPECT_EQ(regs[2 * 2], 8u);
  shadow[2 * 3] = 5;
  DblFw_DoForward(1);  // a forced pass skips the freed slot
  EXPECT_EQ(regs[2 * 3], 0u);
  DblFw_RemovePd(id);
  tolva_unregister_pci_nvme(id, 0);
  tolva_free_pd_qp_id(id);
  sim::DeletePdo(fdo);
}

// Passes run without a break on one thread, a submitter keeps changing every
// forwarded value, and the drive's forwarding is stopped again and again, by
// DblFw_RemovePd and by unregistration. Once removal returns, the drive's
// doorbell page is made inaccessible: a pass that still wrote to it would
// crash the test.
TEST_F(Library, RemovalWaitsForTheForwardingPassInProgress) {
  PDEVICE_OBJECT fdo = sim::CreatePdo("TEST\\RACE");
  int32_t id = tolva_alloc_pd_qp_id();
  // Volatile, so the compiler keeps every store of the submitter loop.
  auto* shadow = reinterpret_cast<volatile uint32_t*>(tolva_blk_get_dbs_vaddr(id));
  constexpr uint32_t kQueues = 64;
  std::atomic<bool> stop{false};
  std::thread forwarder([&] {
    while (!stop) DblFw_DoForward(0);
  });
  std::thread submitter([&] {
    // Starts at 1 so that a nonzero register proves that a pass has written it.
    for (uint32_t v = 1; !stop; ++v) {
      for (uint32_t q = 1; q <= kQueues + 1; ++q) {
        shadow[2 * q] = v;
        shadow[2 * q + 1] = v;
      }
    }
  });
  // Pages stay mapped without access until the threads have ended. If they were unmapped at once,
  // a later mmap could reuse the address and a late write would land there unnoticed.
  std::vector<void*> gone;
  for (int round = 0; round < 300; ++round) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    PciNvmeRecord r = Drive(id, "nqn.race", fdo);
    r.gpu_queue_count = kQueues;
    r.db_vaddr = reinterpret_cast<uint64_t>(page);
    tolva_register_pci_nvme(&r, 0);
    ASSERT_EQ(DblFw_AddPd(id, kQueues), STATUS_SUCCESS);
    // Remove while passes write: wait until one has reached the last queue.
    auto* regs = static_cast<volatile uint32_t*>(page);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A count of 64 covers queues 1 to 65, so the last slot is index 2 * 65 + 1 = 131, well within
    // the page.
    while (regs[2 * (kQueues + 1) + 1] == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_NE(regs[2 * (kQueues + 1) + 1], 0u) << round;
    // Even rounds stop forwarding explicitly; odd rounds rely on unregistration to do it and to
    // wait for the pass in progress.
    if (round % 2 == 0) DblFw_RemovePd(id);
    tolva_unregister_pci_nvme(id, 0);
    ASSERT_EQ(mprotect(page, 4096, PROT_NONE), 0);
    gone.push_back(page);
  }
  stop = true;
  forwarder.join();
  submitter.join();
  for (void* page : gone) munmap(page, 4096);
  tolva_free_pd_qp_id(id);
  sim::DeletePdo(fdo);
}

// Maps library memory into the current process, compares both views, and checks that unmapping
// accepts only what was mapped.
TEST_F(Library, MappingsAreCheckedPerProcess) {
  std::vector<uint64_t> t = Prealloc();
  DmaPoolDescription d = Pool();
  auto* ipc = reinterpret_cast<uint8_t*>(tolva_get_ctlr_status_vaddr());
  // Names the buffer by physical address and length; the call fills in the user address between
  // them.
  MapAddressRequest m{t[0], 0, 4096};
  ASSERT_EQ(tolva_map_address(&m), STATUS_SUCCESS);
  ASSERT_NE(m.user_address, 0u);
  EXPECT_NE(m.user_address, reinterpret_cast<uint64_t>(ipc));
  memcpy(ipc, "ipc!", 4);
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(m.user_address), "ipc!", 4), 0);
  EXPECT_TRUE(
      sim::AddressSpace::Instance().IsUserRange(reinterpret_cast<void*>(m.user_address), 4096));

  // A user address one page off is refused and the real mapping survives, as the unmap after it
  // succeeds.
  MapAddressRequest wrong = m;
  wrong.user_address += 4096;
  EXPECT_EQ(tolva_unmap_address(&wrong), STATUS_INVALID_ADDRESS);
  EXPECT_EQ(tolva_unmap_address(&m), STATUS_SUCCESS);
  EXPECT_EQ(tolva_unmap_address(&m), STATUS_INVALID_ADDRESS);  // second unmap

  MapAddressRequest by_length{t[1025], 0,
                              8192};  // a submission buffer named with a completion length
  EXPECT_EQ(tolva_map_address(&by_length), STATUS_INVALID_ADDRESS);
  EXPECT_NE(sim::kernel::DebugText().find("invalid mapping address: pa"), std::string::npos);

  // The pool is named by its kernel address and not by a physical one, and its length includes the
  // translation table behind the pages.
  MapAddressRequest pool{d.kern_pool_kaddr[3], 0, uint64_t{d.kern_pool_total_pages} * 4096};
  ASSERT_EQ(tolva_map_address(&pool), STATUS_SUCCESS);
  // The last page in front of the table: writing there shows that the mapping covers the far end
  // of the pool.
  auto* last =
      reinterpret_cast<uint8_t*>(d.kern_pool_kaddr[3]) + uint64_t{d.kern_pool_pages - 1} * 4096;
  memcpy(last, "tail", 4);
  EXPECT_EQ(
      memcmp(reinterpret_cast<uint8_t*>(pool.user_address) + uint64_t{d.kern_pool_pages - 1} * 4096,
             "tail", 4),
      0);
  MapAddressRequest sq{t[1025], 0, 32768};
  ASSERT_EQ(tolva_map_address(&sq), STATUS_SUCCESS);
  // The pool and the submission queue; the first mapping is already undone.
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 2u);
  // The process goes without unmapping: its mappings go with it.
  sim::Kernel::Instance().EndCurrentProcess();
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  EXPECT_EQ(tolva_unmap_address(&sq), STATUS_INVALID_ADDRESS);
}

// Every buffer is found by its own start and length only: not by another
// table's length, and not by an address inside it.
TEST_F(Library, BuffersMapByTheirOwnStartAndLength) {
  std::vector<uint64_t> t = Prealloc();
  const uint64_t lengths[] = {kIpcPageSize, kVirtualSqSize, kVirtualCqSize, kDriveSqSize,
                              kDriveCqSize};
  struct Buffer {
    size_t entry;
    // Takes the first and last entry of each table: 1 to 512, 513 to 1024, 1025 to 3104 and 3105
    // to 5184. The 36 doorbell pages belong to 32 drives and 4 virtual controllers.
    uint64_t length;
  } buffers[] = {{kIpcEntry, kIpcPageSize},
                 {1, kVirtualSqSize},
                 {512, kVirtualSqSize},
                 {513, kVirtualCqSize},
                 {1024, kVirtualCqSize},
                 {1025, kDriveSqSize},
                 {3104, kDriveSqSize},
                 {3105, kDriveCqSize},
                 {5184, kDriveCqSize},
                 {kDriveDoorbellEntry, kDoorbellPageSize},
                 {kDriveDoorbellEntry + 35, kDoorbellPageSize}};
  for (const Buffer& b : buffers) {
    ASSERT_NE(t[b.entry], 0u) << b.entry;
    for (uint64_t length : lengths) {
      MapAddressRequest m{t[b.entry], 0, length};
      // Compares lengths by value, so two kinds of buffer with equal lengths would count as the
      // same kind here.
      bool own = length == b.length;
      ASSERT_EQ(tolva_map_address(&m), own ? STATUS_SUCCESS : STATUS_INVALID_ADDRESS)
          << b.entry << " as " << length;
      if (own) {
        EXPECT_EQ(tolva_unmap_address(&m), STATUS_SUCCESS);
      }
    }
    // For a one-page buffer this is the page just behind it, which must be refused as well.
    MapAddressRequest inside{t[b.entry] + 4096, 0, 4096};
    EXPECT_EQ(tolva_map_address(&inside), STATUS_INVALID_ADDRESS) << b.entry;
  }
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
}

// A user range locks down and maps; a system address, a range that wraps past the top of the
// address space and an empty range yield null.
TEST_F(Library, UserBuffersAreProbedAsUserMemory) {
  std::vector<uint8_t> buffer(8192);
  PMDL mdl = MapUserVaToSystemVa(buffer.data(), 8192);
  ASSERT_NE(mdl, nullptr);
  UnMapUserVaMdl(mdl);
  EXPECT_EQ(MapUserVaToSystemVa(reinterpret_cast<PVOID>(tolva_get_ctlr_status_vaddr()), 64),
            nullptr);
  EXPECT_EQ(MapUserVaToSystemVa(reinterpret_cast<PVOID>(~uintptr_t{0} - 100), 4096), nullptr);
  EXPECT_EQ(MapUserVaToSystemVa(buffer.data(), 0), nullptr);
}

// Builds page lists from PRP pairs and from pool pages, then maps scattered pages side by side. A
// drive's completion queue serves as the list page because both its addresses are known.
TEST_F(Library, AddressListsAndPageMappings) {
  auto* page = reinterpret_cast<uint64_t*>(tolva_pci_get_cq_vaddr(0, 1));
  uint64_t phys = tolva_pci_get_cq_paddr(0, 1);
  for (int i = 0; i < 512; ++i) page[i] = 0x100000ull * (i + 1);
  // One page needs no second pointer, with two prp2 is the second page, and with more it points to
  // a list holding all but the first. Offset 0x800 is entry 256, whose value is 0x100000 * 257. At
  // 0xFF0 two entries remain in the page; at 0xFF8 only one does, so three pages are refused.
  struct Case {
    const char* name;
    uint64_t prp2;
    uint32_t count;
    std::vector<uint64_t> want;  // empty: null
  } cases[] = {
      {"one entry", 0, 1, {0xAAA000}},
      {"two entries", 0x5000, 2, {0xAAA000, 0x5000}},
      {"list at an offset",
       phys + 0x800,
       4,
       {0xAAA000, 0x100000ull * 257, 0x100000ull * 258, 0x100000ull * 259}},
      {"list up to the page end",
       phys + 0xFF0,
       3,
       {0xAAA000, 0x100000ull * 511, 0x100000ull * 512}},
      {"list past the page end", phys + 0xFF8, 3, {}},
      {"misaligned list", phys + 0x804, 3, {}},
  };
  for (const Case& c : cases) {
    uint64_t* list = BuildPhyAddrListByPrp(0xAAA000, c.prp2, c.count);
    if (c.want.empty()) {
      EXPECT_EQ(list, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(list, nullptr) << c.name;
    EXPECT_EQ(std::vector<uint64_t>(list, list + c.count), c.want) << c.name;
    FreePhyAddrList(list);
  }
  uint64_t* list = nullptr;
  uint64_t pages[2] = {0x1000, 0x2000};
  ASSERT_EQ(BuildPhyAddrListFromDmaPool(&list, 2, 0, pages), STATUS_SUCCESS);
  // The marker plus one goes into the low 12 bits of each page address: 0x1000 with marker 0
  // becomes 0x1001.
  EXPECT_EQ(list[0], 0x1001u);
  FreePhyAddrList(list);
  // 4095 + 1 no longer fits into the 12 bits below the page address.
  EXPECT_EQ(BuildPhyAddrListFromDmaPool(&list, 2, 4095, pages), STATUS_INVALID_PARAMETER);
  // The marker must leave the page address alone, also when marker + 1 wraps
  // in 32 bits.
  struct MarkerCase {
    uint32_t marker;
    NTSTATUS want;
    uint64_t first;
  } markers[] = {{4094, STATUS_SUCCESS, 0x1FFF},
                 {0xFFFFFFFE, STATUS_INVALID_PARAMETER, 0},
                 {0xFFFFFFFF, STATUS_INVALID_PARAMETER, 0}};
  for (const MarkerCase& c : markers) {
    list = nullptr;
    ASSERT_EQ(BuildPhyAddrListFromDmaPool(&list, 2, c.marker, pages), c.want) << c.marker;
    if (c.want != STATUS_SUCCESS) continue;
    EXPECT_EQ(list[0], c.first) << c.marker;
    EXPECT_EQ(list[1], c.first + 0x1000) << c.marker;
    FreePhyAddrList(list);
  }
  EXPECT_EQ(GetPhyAddrByVa(reinterpret_cast<uint8_t*>(page) + 0x10), phys + 0x10);

  PVOID va = nullptr;
  PMDL record = nullptr;
  uint64_t frames[2] = {phys, tolva_pci_get_cq_paddr(0, 2)};
  ASSERT_EQ(MapMultiPagesToVA(&va, &record, frames, 2), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<uint64_t*>(va)[1], page[1]);
  // Refused for its size before the two-element array could run short. The record freed below must
  // still be the first one, so a refusal has to leave it alone.
  EXPECT_EQ(MapMultiPfnToVA(&va, &record, frames, 4090), STATUS_MEMORY_NOT_ALLOCATED);
  KIRQL old;
  // At DISPATCH_LEVEL the mapping cannot be released directly, so FreeMappedMdl queues the work on
  // the given device object.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  FreeMappedMdl(sim::CreatePdo("TEST\\WORK"), record);  // deferred to a work item
  KeLowerIrql(old);
  // The reservation is gone only after the queued item has run.
  sim::Kernel::Instance().DrainWorkItems();
  EXPECT_EQ(sim::kernel::LiveReservations(), 0u);
}

// A PRP list page maps at the start of its page whatever PRP2's offset, with
// the offset kept in the record; the list of a system range gives each page's
// physical address. Bad arguments and a missing mapping range are refused.
TEST_F(Library, PrpPageMappingAndPageListsOfASystemRange) {
  auto* page = reinterpret_cast<uint64_t*>(tolva_pci_get_cq_vaddr(1, 1));
  uint64_t phys = tolva_pci_get_cq_paddr(1, 1);
  for (int i = 0; i < 512; ++i) page[i] = 0xC0DE0000ull + i;
  struct MapCase {
    const char* name;
    bool address, record;
    const char* fail;  // a kernel service that fails once, or null
    NTSTATUS want;
  } maps[] = {
      {"mapped", true, true, nullptr, STATUS_SUCCESS},
      {"no address out", false, true, nullptr, STATUS_INVALID_PARAMETER_1},
      {"no record out", true, false, nullptr, STATUS_INVALID_PARAMETER_2},
      {"no mapping range", true, true, "MmAllocateMappingAddress", STATUS_INSUFFICIENT_RESOURCES},
      {"no record", true, true, "ExAllocatePool", STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const MapCase& c : maps) {
    SCOPED_TRACE(c.name);
    size_t reservations = sim::kernel::LiveReservations();
    PVOID va = nullptr;
    PMDL record = nullptr;
    // The second argument is the number of calls that still succeed, so 0 fails the next one.
    if (c.fail) sim::kernel::FailCalls(c.fail, 0);
    NTSTATUS status =
        MapPrp2ToVA(c.address ? &va : nullptr, c.record ? &record : nullptr, phys + 0x208);
    sim::kernel::ClearCallFaults();
    EXPECT_EQ(status, c.want);
    if (status != STATUS_SUCCESS) {
      // If the record cannot be allocated, the mapping range reserved before it must be given
      // back.
      EXPECT_EQ(sim::kernel::LiveReservations(), reservations);
      continue;
    }
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(va) % 4096, 0u);
    // 0x208 / 8 = 65 = 0x41, so this entry shows that the mapping starts at the page and not at
    // the offset.
    EXPECT_EQ(static_cast<uint64_t*>(va)[0x208 / 8], 0xC0DE0000ull + 0x41);
    EXPECT_EQ(record->ByteOffset, 0x208u);
    FreeMappedMdl(nullptr, record);
    EXPECT_EQ(sim::kernel::LiveReservations(), reservations);
  }

  auto* range = reinterpret_cast<uint8_t*>(tolva_pci_get_sq_vaddr(1, 1));
  struct ListCase {
    const char* name;
    bool out;
    PVOID address;
    uint32_t count;
    NTSTATUS want;
  } lists[] = {
      {"eight pages", true, range, 8, STATUS_SUCCESS},
      {"one page", true, range + 4096, 1, STATUS_SUCCESS},
      {"no out pointer", false, range, 1, STATUS_INVALID_PARAMETER_1},
      {"no address", true, nullptr, 1, STATUS_INVALID_PARAMETER_2},
      {"no pages", true, range, 0, STATUS_INVALID_PARAMETER_3},
      {"more pages than 32 bits of bytes", true, range, 0x100000, STATUS_INVALID_PARAMETER_3},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    uint64_t* list = reinterpret_cast<uint64_t*>(1);
    EXPECT_EQ(BuildPhyAddrListByVa(c.out ? &list : nullptr, c.address, c.count), c.want);
    if (c.want != STATUS_SUCCESS) continue;
    ASSERT_NE(list, nullptr);
    // The queue buffer is one physically contiguous block.
    uint64_t first = tolva_pci_get_sq_paddr(1, 1) + (static_cast<uint8_t*>(c.address) - range);
    for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(list[i], first + uint64_t{i} * 4096) << i;
    FreePhyAddrList(list);
  }
}

// Load failures release everything; a later load starts afresh.
TEST(LibraryLoad, FailedLoadReleasesEverything) {
  auto machine = TwoNodeMachine();
  // Two page-pool allocations per node, then 5221 buffers: the last is the
  // last doorbell page.
  sim::kernel::FailCalls("MmAllocateContiguousNodeMemory", 4 + 5220);
  EXPECT_EQ(DllInitialize(nullptr), STATUS_MEMORY_NOT_ALLOCATED);
  sim::kernel::ClearCallFaults();
  EXPECT_NE(sim::kernel::DebugText().find("Failed to allocate dbs\n"), std::string::npos);
  EXPECT_NE(sim::kernel::DebugText().find("Failed to initialize ShareMemory\n"), std::string::npos);
  ExpectNothingLeft();
  ASSERT_EQ(DllInitialize(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(DllInitialize(nullptr), STATUS_SUCCESS);  // a second importer
  // A single unload is enough after two loads: the second one reported success without adding a
  // load to be matched.
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
  ExpectNothingLeft();
}

}  // namespace
