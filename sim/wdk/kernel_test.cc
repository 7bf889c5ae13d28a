/*
 * Drives the simulated kernel through the WDM calls a driver makes, then checks the outcome from
 * the other side, in the simulator's own tables of physical memory, address ranges, I/O windows
 * and device events. Each test gets a fresh machine, but physical memory, the pool, injected
 * faults and debug lines belong to the process, so a test must give back what it takes; the base
 * fixture counts physical bytes and pool blocks at the end. Two derived fixtures put device
 * registers into the physical address space, one over a plain memory file and one over a simulated
 * SSD, and their tests compare several mappings of the same registers.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/device_events.h"
#include "sim/machine/io_aliases.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/nvme_ssd/test_host.h"
#include "sim/wdk/address_space.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "wdk/sim_ext.h"
#include "wdk/wdm.h"

namespace {

// Contiguous memory of `bytes` on NUMA node `node`, anywhere in physical
// memory.
uint8_t* AllocateContiguous(SIZE_T bytes, ULONG node) {
  PHYSICAL_ADDRESS zero{}, high{};
  // All bits set puts the highest acceptable address above any memory. The zero is passed twice:
  // as the lowest address, and as the boundary, where it means the block may cross any multiple.
  high.QuadPart = -1;
  return static_cast<uint8_t*>(
      MmAllocateContiguousNodeMemory(bytes, zero, high, zero, PAGE_READWRITE, node));
}

// Gives every test a machine with two NUMA nodes whose numbers leave a gap (0 and 3), so that a
// node number taken for an index would show. The nodes are described twice, to the machine's state
// and to the physical memory, and the two lists must agree in numbers and sizes.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<sim::TestMachine>();
    machine_->machine().Update([](nlohmann::json& s) {
      s["numa_nodes"] =
          nlohmann::json::array({{{"id", 0}, {"processors", 4}, {"memory_bytes", 1ull << 30}},
                                 {{"id", 3}, {"processors", 2}, {"memory_bytes", 1ull << 30}}});
      return true;
    });
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, 1ull << 30}, {3, 1ull << 30}}));
    // Debug lines outlive a test, and the debug print test counts them exactly, so each test
    // starts with none.
    sim::kernel::ClearDebugLines();
  }
  // Injected faults go first, so that none reaches the next test. The two counts are the leak
  // check for the whole test; EXPECT rather than ASSERT lets the machine be torn down even when
  // something leaked.
  void TearDown() override {
    sim::kernel::ClearCallFaults();
    EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
    EXPECT_EQ(sim::kernel::LivePoolAllocations(), 0u);
    machine_.reset();
  }
  std::unique_ptr<sim::TestMachine> machine_;
};

// Processors are numbered through the nodes in order: node 0 has four (0 to 3), so node 3's two
// are 4 and 5, which is the mask 0x30. All groups together give 4 + 2 = 6.
TEST_F(KernelTest, NodesAndProcessorsComeFromTheMachine) {
  EXPECT_EQ(KeQueryHighestNodeNumber(), 3);
  // Starts at a value no node has, so that the zero expected for the absent node 1 must have been
  // written by the call.
  USHORT count = 99;
  GROUP_AFFINITY affinity{};
  KeQueryNodeActiveAffinity(1, &affinity, &count);
  EXPECT_EQ(count, 0);
  KeQueryNodeActiveAffinity(3, &affinity, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(affinity.Mask, KAFFINITY{0x30});
  EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 6u);
}

// Follows one byte from its kernel address to its physical address and back. A store through the
// kernel pointer must be visible through the translation, which shows that both name the same
// memory.
TEST_F(KernelTest, ContiguousMemoryTranslatesBackAndIsKernelSpace) {
  auto* va = AllocateContiguous(3 * PAGE_SIZE, 3);
  ASSERT_NE(va, nullptr);
  uint64_t phys = static_cast<uint64_t>(MmGetPhysicalAddress(va + 0x10).QuadPart);
  EXPECT_EQ(sim::PhysicalMemory::Instance().NodeOf(phys), 3);
  va[0x10] = 0xAB;
  EXPECT_EQ(*sim::PhysicalMemory::Instance().Translate(phys, 1), 0xAB);
  // phys lies 0x10 bytes into the allocation, so three whole pages from there end 0x10 bytes past
  // it. A range must fit as a whole to translate.
  EXPECT_EQ(sim::PhysicalMemory::Instance().Translate(phys, 3 * PAGE_SIZE),
            nullptr);  // past the allocation
  EXPECT_TRUE(sim::AddressSpace::Instance().IsKernelRange(va, 1));
  EXPECT_FALSE(sim::AddressSpace::Instance().IsUserRange(va + PAGE_SIZE, 8));
  MmFreeContiguousMemory(va);
}

// A device that keeps the allocation its last transfer lay in may reuse it
// only while nothing was freed: the run names exactly the allocation, and
// a free (of any memory) moves the generation on.
TEST_F(KernelTest, TranslationRunsNameTheirAllocationUntilMemoryIsFreed) {
  sim::PhysicalMemory& memory = sim::PhysicalMemory::Instance();
  auto* a = AllocateContiguous(3 * PAGE_SIZE, 0);
  // A second allocation whose only use is to be freed while the first still lives, to show that an
  // unrelated free changes the generation too.
  auto* b = AllocateContiguous(PAGE_SIZE, 0);
  ASSERT_TRUE(a && b);
  uint64_t phys = static_cast<uint64_t>(MmGetPhysicalAddress(a).QuadPart);
  sim::PhysicalMemory::Run run;
  // The address asked for is one page in, yet the run describes the allocation from its first
  // byte: phys, not phys + PAGE_SIZE, and all three pages.
  EXPECT_EQ(memory.TranslateRun(phys + PAGE_SIZE, 8, &run), a + PAGE_SIZE);
  EXPECT_EQ(run.phys, phys);
  EXPECT_EQ(run.bytes, 3 * PAGE_SIZE);
  EXPECT_EQ(run.host, a);
  EXPECT_EQ(run.generation, memory.Generation());
  // Not within one allocation: translated (or not) as ever, with no run.
  EXPECT_EQ(memory.TranslateRun(phys + 2 * PAGE_SIZE, 2 * PAGE_SIZE, &run),
            memory.Translate(phys + 2 * PAGE_SIZE, 2 * PAGE_SIZE));
  // The range began at the third of three pages and was two pages long, so it left the allocation.
  // The run filled by the earlier call must be emptied, or a caller would go on using a stale one.
  EXPECT_EQ(run.bytes, 0u);
  uint64_t generation = memory.Generation();
  MmFreeContiguousMemory(b);
  EXPECT_NE(memory.Generation(), generation);
  MmFreeContiguousMemory(a);
}

// One MDL of scattered pages is mapped twice, once for the kernel and once for the process. Both
// views must look contiguous to their users although the frames behind them are not.
TEST_F(KernelTest, UserMappingOfScatteredPagesAliasesTheKernelView) {
  PHYSICAL_ADDRESS zero{}, high{};
  high.QuadPart = -1;
  const SIZE_T pages = 2048 + 5;  // more than one physical chunk
  PMDL mdl =
      MmAllocateNodePagesForMdlEx(zero, high, zero, pages * PAGE_SIZE, MmCached, 0,
                                  MM_ALLOCATE_FROM_LOCAL_NODE_ONLY | MM_ALLOCATE_FULLY_REQUIRED);
  ASSERT_NE(mdl, nullptr);
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  bool contiguous = true;
  // A single break in the frame numbers clears the flag. Without such a break the rest of the test
  // would not show that a view can be put together from pieces.
  for (SIZE_T i = 1; i < pages; ++i) contiguous &= pfns[i] == pfns[i - 1] + 1;
  EXPECT_FALSE(contiguous);

  auto* kva = static_cast<uint8_t*>(
      MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, 0));
  ASSERT_NE(kva, nullptr);
  auto* uva = static_cast<uint8_t*>(
      MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, 0));
  ASSERT_NE(uva, nullptr);
  EXPECT_NE(kva, uva);
  // The last page, index 2052, is checked because a view that only continued from its first frame
  // would show other memory there.
  memcpy(kva + (pages - 1) * PAGE_SIZE, "last", 4);
  EXPECT_EQ(memcmp(uva + (pages - 1) * PAGE_SIZE, "last", 4), 0);
  EXPECT_EQ(sim::AddressSpace::Instance().PhysOf(uva + 1500 * PAGE_SIZE), pfns[1500] * PAGE_SIZE);
  EXPECT_TRUE(sim::AddressSpace::Instance().IsUserRange(uva, pages * PAGE_SIZE));
  EXPECT_FALSE(sim::AddressSpace::Instance().IsUserRange(kva, PAGE_SIZE));
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 1u);

  // Views go before the pages they show, and the pages before the MDL that lists them.
  // MmFreePagesFromMdl leaves the MDL itself allocated, so ExFreePool must follow, or the pool
  // count in TearDown is not zero.
  MmUnmapLockedPages(uva, mdl);
  MmUnmapLockedPages(kva, mdl);
  MmFreePagesFromMdl(mdl);
  ExFreePool(mdl);
  EXPECT_EQ(sim::kernel::LiveUserMappings(), 0u);
  EXPECT_EQ(sim::kernel::LiveSystemMappings(), 0u);
}

// A large MDL allocation comes in few pieces, so that its views need few host
// mappings, yet never in one; a node too broken up for large pieces still
// gives all the pages in smaller ones.
TEST_F(KernelTest, LargeMdlAllocationsComeInFewScatteredPieces) {
  sim::PhysicalMemory& pm = sim::PhysicalMemory::Instance();
  // Node 3 broken up: free holes of 1025 pages between allocated runs.
  std::vector<uint64_t> held;
  const uint64_t hole = 1025 * PAGE_SIZE;
  while (auto phys = pm.Allocate(3, hole)) held.push_back(*phys);
  // Freeing every second run leaves holes with allocated runs between them, so the holes cannot
  // join. Node 3 has 262144 pages, room for at most 255 runs of 1025; freeing 128 of them gives
  // 131200 pages, enough for the 102400 asked for below.
  for (size_t i = 0; i < held.size(); i += 2) pm.Free(held[i], hole);
  // most_runs bounds how scattered the result may be. 65536 pages in 32 runs is 2048 pages a run
  // on average; 100 * 1024 pages in 100 runs needs 1024 from each, nearly all of a 1025-page hole.
  const struct Case {
    const char* name;
    ULONG node;
    SIZE_T pages;
    size_t most_runs;
  } cases[] = {{"whole node", 0, 65536, 32}, {"broken-up node", 3, 100 * 1024, 100}};
  PHYSICAL_ADDRESS zero{}, high{};
  high.QuadPart = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PMDL mdl =
        MmAllocateNodePagesForMdlEx(zero, high, zero, c.pages * PAGE_SIZE, MmCached, c.node,
                                    MM_ALLOCATE_FROM_LOCAL_NODE_ONLY | MM_ALLOCATE_FULLY_REQUIRED);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), c.pages * PAGE_SIZE);
    PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
    size_t runs = 1;
    // Adds one for each place where a frame does not follow its predecessor; the count starts at
    // one because the first run has no break before it.
    for (SIZE_T i = 1; i < c.pages; ++i) runs += pfns[i] != pfns[i - 1] + 1;
    EXPECT_GT(runs, 1u);
    EXPECT_LE(runs, c.most_runs);
    EXPECT_EQ(sim::PhysicalMemory::Instance().NodeOf(pfns[c.pages - 1] * PAGE_SIZE), c.node);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
  }
  // The runs with even index were freed when the holes were made, so only the odd ones are left to
  // give back.
  for (size_t i = 1; i < held.size(); i += 2) pm.Free(held[i], hole);
}

// An MDL built for non-paged memory names the frame of each page it spans,
// whether the buffer starts on a page or inside one, and wherever the
// memory lies.
TEST_F(KernelTest, NonPagedMdlsNameTheFrameOfEveryPage) {
  auto* contiguous = AllocateContiguous(8 * PAGE_SIZE, 0);
  ASSERT_NE(contiguous, nullptr);
  auto* pool = static_cast<uint8_t*>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, 8 * PAGE_SIZE, sim::PoolTag("Test")));
  ASSERT_NE(pool, nullptr);
  // The start offset decides how many frames an MDL needs: three pages of bytes from offset 100
  // touch four pages, while the single last byte touches one.
  const struct Case {
    const char* name;
    uint8_t* va;
    ULONG length;
  } cases[] = {{"whole pages", contiguous, 8 * PAGE_SIZE},
               {"inside pages", contiguous + 100, 3 * PAGE_SIZE},
               {"last byte", contiguous + 8 * PAGE_SIZE - 1, 1},
               {"pool", pool + 100, 2 * PAGE_SIZE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PMDL mdl = IoAllocateMdl(c.va, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // The MDL's first frame is that of the page holding the buffer's first byte, so the comparison
    // walks from the page start and not from the buffer address.
    auto* page = static_cast<uint8_t*>(PAGE_ALIGN(c.va));
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(c.va, c.length);
    for (ULONG i = 0; i < pages; ++i) {
      uint64_t phys = static_cast<uint64_t>(MmGetPhysicalAddress(page + i * PAGE_SIZE).QuadPart);
      EXPECT_EQ(MmGetMdlPfnArray(mdl)[i], phys / PAGE_SIZE) << "page " << i;
    }
    // Memory that is already in kernel space needs no new mapping: the system address is the
    // buffer's own, offset included. So there is nothing to unmap before the MDL is freed.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), c.va);
    IoFreeMdl(mdl);
  }
  ExFreePoolWithTag(pool, sim::PoolTag("Test"));
  MmFreeContiguousMemory(contiguous);
}

// Zeroing hands whole pages back as holes: every view of them reads zero,
// and the bytes around the range survive.
TEST_F(KernelTest, ZeroingReachesEveryViewAndStopsAtTheRange) {
  const SIZE_T bytes = 4 * PAGE_SIZE;
  auto* va = AllocateContiguous(bytes, 0);
  ASSERT_NE(va, nullptr);
  PMDL mdl = IoAllocateMdl(va, bytes, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  // This second view must exist before the zeroing, so that the test can tell whether the pages
  // are zeroed for every view or only for the address passed in.
  auto* uva = static_cast<uint8_t*>(
      MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, 0));
  ASSERT_NE(uva, nullptr);
  memset(va, 0xAB, bytes);

  // The range is bytes 100 to 12387. It covers the end of page 0, pages 1 and 2 whole and the
  // first 100 bytes of page 3, so both the whole-page path and the partial edges are used.
  const SIZE_T from = 100, length = 3 * PAGE_SIZE;
  RtlZeroMemory(va + from, length);
  for (SIZE_T i = 0; i < bytes; ++i) {
    uint8_t want = i >= from && i < from + length ? 0 : 0xAB;
    // ASSERT stops at the first wrong byte; a fault in a whole page would otherwise print
    // thousands of failures.
    ASSERT_EQ(va[i], want) << "kernel view at " << i;
    ASSERT_EQ(uva[i], want) << "user view at " << i;
  }
  // Memory outside simulated physical memory is zeroed in place.
  std::vector<uint8_t> plain(3 * PAGE_SIZE, 0xCD);
  // Starts one byte in and stops one byte short, so the first and last bytes act as guards: 12286
  // of the 12288 bytes become zero.
  RtlZeroMemory(plain.data() + 1, plain.size() - 2);
  EXPECT_EQ(plain.front(), 0xCD);
  EXPECT_EQ(plain.back(), 0xCD);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 0), static_cast<long>(plain.size() - 2));

  MmUnmapLockedPages(uva, mdl);
  IoFreeMdl(mdl);
  MmFreeContiguousMemory(va);
}

// A large contiguous run is the kernel's alone until another view of it is
// made: that view then shows what the kernel wrote and zeroed, both views
// share their stores from then on, and the run reads zero when allocated again.
TEST_F(KernelTest, LargeContiguousMemoryKeepsItsBytesForLaterViews) {
  enum class View { kNone, kUserMdl, kReserved };
  const struct Case {
    const char* name;
    View view;
  } cases[] = {{"no other view", View::kNone},
               {"user view of an MDL", View::kUserMdl},
               {"reserved mapping", View::kReserved}};
  // Three pages more than a huge page, so that the run has both a part that can be a huge page and
  // a tail that cannot.
  const SIZE_T bytes = sim::PhysicalMemory::kHugePage + 3 * PAGE_SIZE;
  // The first byte, the last byte of the huge page and the last byte of the tail: the places where
  // a view wrongly joined or cut short would differ.
  const SIZE_T marks[] = {0, sim::PhysicalMemory::kHugePage - 1, bytes - 1};
  // Starts inside page 1 and ends at the end of page 2, so one page is zeroed in part and one as a
  // whole.
  const SIZE_T zeroed_from = PAGE_SIZE + 100, zeroed_to = 3 * PAGE_SIZE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* va = AllocateContiguous(bytes, 0);
    ASSERT_NE(va, nullptr);
    memset(va, 0xAB, 4 * PAGE_SIZE);
    for (SIZE_T at : marks) va[at] = 0x5A;
    RtlZeroMemory(va + zeroed_from, zeroed_to - zeroed_from);
    uint64_t phys = static_cast<uint64_t>(MmGetPhysicalAddress(va).QuadPart);
    EXPECT_EQ(sim::PhysicalMemory::Instance().Translate(phys, bytes), va);

    PMDL mdl = IoAllocateMdl(va, bytes, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    void* range = nullptr;
    uint8_t* view = nullptr;
    if (c.view == View::kUserMdl) {
      view = static_cast<uint8_t*>(
          MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, 0));
    } else if (c.view == View::kReserved) {
      range = MmAllocateMappingAddress(bytes, sim::PoolTag("TRVA"));
      view = static_cast<uint8_t*>(
          MmMapLockedPagesWithReservedMapping(range, sim::PoolTag("TRVA"), mdl, MmCached));
    }
    if (view) {
      for (SIZE_T i = 0; i < 4 * PAGE_SIZE; ++i) {
        // Of the marks only the one at offset 0 lies in these four pages, so it is the one
        // exception to the pattern. The other marks are checked after the loop.
        uint8_t want = i == 0 ? 0x5A : i >= zeroed_from && i < zeroed_to ? 0 : 0xAB;
        ASSERT_EQ(view[i], want) << "at " << i;
      }
      for (SIZE_T at : marks) EXPECT_EQ(view[at], 0x5A) << "at " << at;
      // One store through each view, read back through the other. Both offsets avoid the marks,
      // and page 300 lies beyond the first four pages filled above.
      view[bytes - 2] = 0x11;
      va[PAGE_SIZE * 300] = 0x22;
      EXPECT_EQ(va[bytes - 2], 0x11);
      EXPECT_EQ(view[PAGE_SIZE * 300], 0x22);
    } else {
      EXPECT_EQ(c.view, View::kNone);
    }
    // Undoes the steps in reverse: the view, then the reservation it lay in, then the MDL, then
    // the memory. With no other view there is only the MDL and the memory.
    if (c.view == View::kUserMdl) MmUnmapLockedPages(view, mdl);
    if (c.view == View::kReserved) {
      MmUnmapReservedMapping(view, sim::PoolTag("TRVA"), mdl);
      MmFreeMappingAddress(range, sim::PoolTag("TRVA"));
    }
    IoFreeMdl(mdl);
    MmFreeContiguousMemory(va);

    // Allocated again as ordinary memory, the run reads zero and its kernel
    // view is the memory file's again.
    sim::PhysicalMemory& pm = sim::PhysicalMemory::Instance();
    std::optional<uint64_t> again = pm.Allocate(0, bytes, sim::PhysicalMemory::kHugePage);
    // Comparing the optional itself also fails when the allocation failed, so the calls below can
    // rely on phys being allocated.
    ASSERT_EQ(again, phys);  // first fit finds the same run
    uint8_t* kernel = pm.Translate(phys, bytes);
    uint8_t* mirror = pm.Mirror(phys, bytes);
    for (SIZE_T at : {marks[0], marks[1], marks[2], SIZE_T{PAGE_SIZE * 300}}) {
      // These offsets include ones written above, so a zero here means the old bytes are gone. The
      // store that follows must show in the mirror, which proves that the two addresses share
      // memory again.
      EXPECT_EQ(kernel[at], 0) << "at " << at;
      kernel[at] = 0x33;
      EXPECT_EQ(mirror[at], 0x33) << "at " << at;
    }
    pm.Free(phys, bytes);
  }
}

// A configuration access finds the current machine's PCI functions as they
// are now: one taken out of its slot after an access is gone, and back when it
// returns; on another machine it is not there.
TEST_F(KernelTest, PciConfigAccessFollowsFunctionsThatLeaveAndReturn) {
  sim::MachineSpec spec;
  spec.nvme_count = 1;
  spec.gpu_count = 0;
  sim::TestMachine with_devices(spec);
  sim::Machine& machine = with_devices.machine();
  std::optional<sim::Device> found;
  for (const sim::Device& d : machine.Devices()) {
    // Ports are passed over because the test needs a function that can be taken out of its slot.
    // The device is copied, so its address stays usable while the machine's own list changes.
    if (d.present && d.pci && d.kind != "pci_port") found = d;
  }
  ASSERT_TRUE(found);
  const sim::PciFunction& at = *found->pci;
  // Reads the two bytes at offset 0 of the configuration space, the vendor ID, at the same address
  // each time; only the state of the machine differs between calls.
  auto vendor = [&](ULONG* value) {
    return SimPciReadConfig(at.domain, at.bus, at.device, at.function, 0, 2, value);
  };
  ULONG first = 0, value = 0;
  ASSERT_EQ(vendor(&first), STATUS_SUCCESS);
  EXPECT_NE(first, 0u);
  machine.SetPresent(found->instance_id, false);
  EXPECT_EQ(vendor(&value), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(SimPciWriteConfig(at.domain, at.bus, at.device, at.function, 4, 2, 6),
            STATUS_NO_SUCH_DEVICE);
  machine.SetPresent(found->instance_id, true);
  ASSERT_EQ(vendor(&value), STATUS_SUCCESS);
  EXPECT_EQ(value, first);
  // Makes the fixture's machine current again while the other still exists, so the miss shows that
  // the lookup follows the current machine and keeps no function from the earlier one.
  sim::Machine::UseFolder(machine_->folder());
  EXPECT_EQ(vendor(&value), STATUS_NO_SUCH_DEVICE);
}

// Probing for user mode must accept only ranges that lie wholly in user space. The refusal arrives
// as a C++ exception carrying the status, where a driver would see a raised structured exception.
TEST_F(KernelTest, ProbesRefuseKernelAndWrappingAddresses) {
  std::vector<uint8_t> user(3 * PAGE_SIZE);
  void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, sim::PoolTag("Test"));
  // The wrapping case starts 0x10 below the highest address, so adding its length of 0x100 gives
  // 0xEF. A check that compared only the end address with the limit would let it through.
  struct Case {
    const char* name;
    void* va;
    ULONG length;
    bool ok;
  } cases[] = {
      {"user buffer", user.data(), static_cast<ULONG>(user.size()), true},
      {"pool block", pool, 64, false},
      {"wraps", reinterpret_cast<void*>(~uintptr_t{0} - 0x10), 0x100, false},
      {"above the user range", reinterpret_cast<void*>(0x7FFFFFFF0000ull), 0x10, false},
  };
  for (const Case& c : cases) {
    PMDL mdl = IoAllocateMdl(c.va, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr) << c.name;
    bool locked = true;
    try {
      MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
    } catch (const sim::KernelException& e) {
      EXPECT_EQ(e.status, STATUS_ACCESS_VIOLATION);
      locked = false;
    }
    EXPECT_EQ(locked, c.ok) << c.name;
    // Only the user buffer gets here. It is three pages long, so index 1 exists whatever its
    // alignment, and that frame must lead back to the buffer's own second page, not to a copy.
    if (locked) {
      // Locked user pages translate back to the buffer itself.
      uint64_t phys = MmGetMdlPfnArray(mdl)[1] * PAGE_SIZE;
      EXPECT_EQ(sim::PhysicalMemory::Instance().Translate(phys, 1),
                static_cast<uint8_t*>(PAGE_ALIGN(c.va)) + PAGE_SIZE);
      MmUnlockPages(mdl);
    }
    IoFreeMdl(mdl);
  }
  // The refused probes must neither free nor duplicate the pool block.
  EXPECT_EQ(sim::kernel::LivePoolAllocations(sim::PoolTag("Test")), 1u);
  ExFreePoolWithTag(pool, sim::PoolTag("Test"));
  EXPECT_EQ(sim::PhysicalMemory::Instance().LockedHostRanges(), 0u);
}

// The sizes step across 2 MiB, one byte below it and exactly on it, and end with one that is no
// whole number of pages. Zeroing, address range and accounting must be the same on both sides.
TEST_F(KernelTest, PoolBlocksOfEverySizeAreZeroedKernelSpace) {
  // A large block is a mapping of its own; it must behave as a heap block.
  constexpr uint32_t kTag = sim::PoolTag("Size");
  for (size_t bytes :
       {size_t{1}, size_t{4096}, (size_t{2} << 20) - 1, size_t{2} << 20, (size_t{4} << 20) + 5}) {
    auto* block = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kTag));
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_TRUE(std::all_of(block, block + bytes, [](uint8_t b) { return b == 0; })) << bytes;
    EXPECT_TRUE(sim::AddressSpace::Instance().IsKernelRange(block, bytes)) << bytes;
    EXPECT_FALSE(sim::AddressSpace::Instance().IsUserRange(block + bytes - 1, 1)) << bytes;
    // Shows that the block can be written to its last byte, and leaves it dirty: if the next
    // allocation reuses this memory without clearing it, the zero check fails.
    memset(block, 0xA5, bytes);
    EXPECT_EQ(sim::kernel::LivePoolAllocations(kTag), 1u) << bytes;
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(sim::kernel::LivePoolAllocations(kTag), 0u) << bytes;
  }
}

// First maps a page into an address range reserved beforehand, then checks the counting of
// injected faults on the contiguous allocator.
TEST_F(KernelTest, ReservedMappingAndCallFaults) {
  void* range = MmAllocateMappingAddress(PAGE_SIZE, sim::PoolTag("TRVA"));
  ASSERT_NE(range, nullptr);
  PHYSICAL_ADDRESS zero{}, high{};
  high.QuadPart = -1;
  auto* page = AllocateContiguous(PAGE_SIZE, 0);
  page[8] = 7;
  // An MDL header with room for one frame number right behind it, kept on the stack. It was not
  // allocated by the kernel, so it is not passed to IoFreeMdl.
  alignas(MDL) uint8_t storage[sizeof(MDL) + 8]{};
  auto* mdl = reinterpret_cast<PMDL>(storage);
  MmInitializeMdl(mdl, nullptr, PAGE_SIZE);
  MmGetMdlPfnArray(mdl)[0] = MmGetPhysicalAddress(page).QuadPart / PAGE_SIZE;
  auto* mapped = static_cast<uint8_t*>(
      MmMapLockedPagesWithReservedMapping(range, sim::PoolTag("TRVA"), mdl, MmNonCached));
  // The view must start at the reserved address itself, since a driver reserves a range in order
  // to know the address in advance.
  ASSERT_EQ(mapped, range);
  EXPECT_EQ(mapped[8], 7);
  MmUnmapReservedMapping(mapped, sim::PoolTag("TRVA"), mdl);
  MmFreeMappingAddress(range, sim::PoolTag("TRVA"));
  MmFreeContiguousMemory(page);
  EXPECT_EQ(sim::kernel::LiveReservations(), 0u);

  // With a skip of 1 and the default count of 1, the first call below succeeds and the second
  // returns null. Only the first therefore has memory to free.
  sim::kernel::FailCalls("MmAllocateContiguousNodeMemory", 1);
  void* first = MmAllocateContiguousNodeMemory(PAGE_SIZE, zero, high, zero, PAGE_READWRITE, 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(MmAllocateContiguousNodeMemory(PAGE_SIZE, zero, high, zero, PAGE_READWRITE, 0),
            nullptr);
  MmFreeContiguousMemory(first);
}

// A device's register file as a window of the physical address space, the way
// a PCI function's memory BAR is seen: its own mapping is the kernel's view.
class IoWindowTest : public KernelTest {
 protected:
  // Page-aligned and below 4 GiB, so it stays clear of node memory, which starts at 1 << 36 for
  // node 0.
  static constexpr uint64_t kBar = 0xF0100000;
  static constexpr uint64_t kBytes = 4 * PAGE_SIZE;
  void SetUp() override {
    KernelTest::SetUp();
    fd_ = memfd_create("test-bar", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    // A new memory file is empty, and touching a mapping beyond the end of its file raises SIGBUS,
    // so the file gets its size before it is mapped.
    ASSERT_EQ(ftruncate(fd_, kBytes), 0);
    regs_ =
        static_cast<uint8_t*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    ASSERT_NE(regs_, MAP_FAILED);
    ASSERT_TRUE(sim::PhysicalMemory::Instance().AddIoWindow(kBar, kBytes, fd_, regs_));
  }
  // Also runs after a test that has already removed the window and unmapped the registers.
  // Removing the window again must then do nothing, and munmap of a range with no mappings is not
  // an error.
  void TearDown() override {
    sim::PhysicalMemory::Instance().RemoveIoWindow(kBar);
    EXPECT_EQ(sim::PhysicalMemory::Instance().IoWindows(), 0u);
    munmap(regs_, kBytes);
    close(fd_);
    KernelTest::TearDown();
  }
  int fd_ = -1;
  uint8_t* regs_ = nullptr;
};

// Checks address translation in both directions, then that views made from an MDL reach the same
// registers, and last what is left of a view when the window is removed beneath it.
TEST_F(IoWindowTest, KernelViewTranslatesToTheBarAndMdlViewsShareTheRegisters) {
  sim::PhysicalMemory& pm = sim::PhysicalMemory::Instance();
  EXPECT_EQ(static_cast<uint64_t>(MmGetPhysicalAddress(regs_ + 0x1008).QuadPart), kBar + 0x1008);
  EXPECT_EQ(pm.Translate(kBar + PAGE_SIZE, PAGE_SIZE), regs_ + PAGE_SIZE);
  // One byte more than the window holds is enough to refuse the whole range.
  EXPECT_EQ(pm.Translate(kBar, kBytes + 1), nullptr);  // past the window
  EXPECT_EQ(pm.NodeOf(kBar), -1);
  EXPECT_TRUE(sim::AddressSpace::Instance().IsKernelRange(regs_ + 8, 4));

  PMDL mdl = IoAllocateMdl(regs_, kBytes, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  for (ULONG i = 0; i < kBytes / PAGE_SIZE; ++i)
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[i], kBar / PAGE_SIZE + i);
  // Volatile makes each read below go to memory, because the values change through other mappings
  // that the compiler cannot connect with this pointer.
  auto* user = static_cast<volatile uint32_t*>(
      MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, 0));
  ASSERT_NE(user, nullptr);
  EXPECT_NE(static_cast<volatile void*>(user), static_cast<void*>(regs_));
  // Index 0x400 of 32-bit registers is byte 0x1000, the start of the second page, so this also
  // shows that the view continues correctly past its first page.
  EXPECT_EQ(
      static_cast<uint64_t>(MmGetPhysicalAddress(const_cast<uint32_t*>(user) + 0x400).QuadPart),
      kBar + 0x1000);
  user[0x400] = 0x11;  // a doorbell store through the process's view ...
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(regs_ + 0x1000), 0x11u);  // ... is the device's
  *reinterpret_cast<uint32_t*>(regs_ + 4) = 0x22;
  EXPECT_EQ(user[1], 0x22u);

  void* range = MmAllocateMappingAddress(kBytes, sim::PoolTag("TRVA"));
  auto* reserved = static_cast<uint32_t*>(
      MmMapLockedPagesWithReservedMapping(range, sim::PoolTag("TRVA"), mdl, MmNonCached));
  ASSERT_EQ(reserved, range);
  EXPECT_EQ(reserved[0x400], 0x11u);
  MmUnmapReservedMapping(reserved, sim::PoolTag("TRVA"), mdl);
  MmFreeMappingAddress(range, sim::PoolTag("TRVA"));

  // Gone: no new view, nothing translates; the old view keeps the device's
  // memory rather than freed addresses.
  pm.RemoveIoWindow(kBar);
  EXPECT_EQ(pm.Translate(kBar, 4), nullptr);
  EXPECT_EQ(MmGetPhysicalAddress(regs_).QuadPart, 0);
  // The MDL still lists the window's frames, but they lead nowhere now, so mapping it again gives
  // null.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmNonCached, nullptr, FALSE, 0), nullptr);
  // Writes through the fixture's mapping and then drops it. The view must still read the new value
  // afterwards, which it can only do if it holds the memory on its own.
  memset(regs_, 0xFF, kBytes);
  munmap(regs_, kBytes);
  // Keeps TearDown from unmapping the old address a second time, when something else might already
  // be mapped there.
  regs_ = nullptr;
  EXPECT_EQ(user[0x400], 0xFFFFFFFFu);
  MmUnmapLockedPages(const_cast<uint32_t*>(user), mdl);
  IoFreeMdl(mdl);
}

TEST_F(IoWindowTest, OverlappingOrUnalignedWindowsAreRefused) {
  // The window covers 0xF0100000 up to, but not including, 0xF0104000. The overlapping cases start
  // at 0xF0103000 and end at 0xF0101000; the unaligned and the empty one lie clear of it, so they
  // are refused for their own shape.
  struct Case {
    const char* name;
    uint64_t phys;
    uint64_t bytes;
  } cases[] = {
      {"same window", kBar, kBytes},
      {"overlaps its end", kBar + kBytes - PAGE_SIZE, kBytes},
      {"overlaps its start", kBar - PAGE_SIZE, 2 * PAGE_SIZE},
      {"unaligned", kBar + kBytes + 8, PAGE_SIZE},
      {"empty", kBar + kBytes, 0},
      {"node memory", uint64_t{1} << 36, PAGE_SIZE},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(sim::PhysicalMemory::Instance().AddIoWindow(c.phys, c.bytes, fd_, regs_))
        << c.name;
  }
  // A window that starts exactly where another ends does not overlap it. Success here also shows
  // that the refused unaligned and empty windows left nothing behind at that place.
  EXPECT_TRUE(sim::PhysicalMemory::Instance().AddIoWindow(kBar + kBytes, PAGE_SIZE, fd_, regs_));
  sim::PhysicalMemory::Instance().RemoveIoWindow(kBar + kBytes);
  EXPECT_EQ(sim::PhysicalMemory::Instance().IoWindows(), 1u);
}

// A simulated SSD's BAR0 as the kernel sees it: every further view of it
// that the kernel makes (into the process, into system space, into a
// reservation, in pieces) stands for the SSD's own registers, so that a
// store through it wakes the SSD, until the view or the window goes.
class SsdWindowTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    config_.capacity_bytes = 1 << 20;
    config_.bar0_address = 0xF0200000;
    // The configuration must be complete before this line, and the SSD must exist before the
    // window, which is made from its register file and its own mapping.
    ssd_ = std::make_unique<sim::NvmeSsd>(config_, dma_);
    ASSERT_TRUE(sim::PhysicalMemory::Instance().AddIoWindow(config_.bar0_address, sim::kBar0Bytes,
                                                            ssd_->bar0_fd(), ssd_->bar0()));
  }
  // The window goes before the SSD whose registers it shows. Any alias still counted after that
  // would point to registers about to disappear.
  void TearDown() override {
    sim::PhysicalMemory::Instance().RemoveIoWindow(config_.bar0_address);
    EXPECT_EQ(sim::IoAliasCount(), 0u);
    ssd_.reset();
    KernelTest::TearDown();
  }
  // An MDL of the BAR's pages `pages` (page numbers within BAR0), in order.
  PMDL BarMdl(std::vector<uint64_t> pages) {
    PMDL mdl = IoAllocateMdl(ssd_->bar0(), static_cast<ULONG>(pages.size() * PAGE_SIZE), FALSE,
                             FALSE, nullptr);
    // The frame numbers are written by hand, which allows any order: pages {1, 0} give frames
    // 0xF0201 and 0xF0200. The address given to IoAllocateMdl serves only to size the array.
    for (size_t i = 0; i < pages.size(); ++i)
      MmGetMdlPfnArray(mdl)[i] = config_.bar0_address / PAGE_SIZE + pages[i];
    // No call has probed or built this MDL, so the flag that its pages are locked, and thus fit to
    // be mapped, is set by hand.
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    return mdl;
  }
  // The SSD and register a store at `address` wakes, or "none".
  std::string Wakes(const void* address) {
    uint32_t offset = 0;
    sim::NvmeSsd* ssd = sim::NvmeSsd::FindByBar(address, &offset);
    if (!ssd) return "none";
    char text[32];
    // Naming the SSD as well as the offset makes a hit on some other SSD fail the comparison, even
    // when the offset is right.
    snprintf(text, sizeof(text), "%s+0x%x", ssd == ssd_.get() ? "ssd" : "other", offset);
    return text;
  }
  sim::FlatDma dma_{1 << 20};
  sim::NvmeSsdConfig config_;
  std::unique_ptr<sim::NvmeSsd> ssd_;
};

// Looks at the table of aliases that ties an address to an SSD register: filled by each kind of
// mapping, emptied by each kind of unmapping, left alone by a failed mapping and cut off when the
// window goes.
TEST_F(SsdWindowTest, StoresThroughEveryViewOfTheBarWakeTheSsdWhileItStands) {
  EXPECT_EQ(Wakes(ssd_->bar0() + 0x1008), "ssd+0x1008");
  PMDL doorbells = BarMdl({1});
  PMDL scattered = BarMdl({1, 0});  // two runs, doorbells first
  void* range = MmAllocateMappingAddress(2 * PAGE_SIZE, sim::PoolTag("TRVA"));
  struct View {
    const char* name;
    uint8_t* at;
  } views[] = {
      {"process", static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
                      doorbells, UserMode, MmNonCached, nullptr, FALSE, 0))},
      {"system", static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
                     doorbells, KernelMode, MmNonCached, nullptr, FALSE, 0))},
      {"reserved", static_cast<uint8_t*>(MmMapLockedPagesWithReservedMapping(
                       range, sim::PoolTag("TRVA"), scattered, MmNonCached))},
      {"in pieces", static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
                        scattered, UserMode, MmNonCached, nullptr, FALSE, 0))},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    ASSERT_NE(v.at, nullptr);
    // Every view begins with page 1 of the BAR, so offset 0x8 is register 0x1008 in all four, and
    // the last four bytes of the page are at 0x1ffc.
    EXPECT_EQ(Wakes(v.at + 0x8), "ssd+0x1008");
    EXPECT_EQ(Wakes(v.at + PAGE_SIZE - 4), "ssd+0x1ffc");
  }
  // The second page of this view is page 0 of the BAR, so the register offset falls back from the
  // 0x1000s to 0x14. One alias with a fixed distance could not describe both pages.
  EXPECT_EQ(Wakes(views[3].at + PAGE_SIZE + 0x14), "ssd+0x14");  // the second piece
  // One each for the process and system views, and two each for the views of the scattered MDL: 1
  // + 1 + 2 + 2 = 6.
  EXPECT_EQ(sim::IoAliasCount(), 6u);  // a view in pieces is a view of each
  MmUnmapLockedPages(views[0].at, doorbells);
  MmUnmapLockedPages(views[1].at, doorbells);
  MmUnmapReservedMapping(views[2].at, sim::PoolTag("TRVA"), scattered);
  MmUnmapLockedPages(views[3].at, scattered);
  // The old addresses are only looked up, not read or written, since nothing may be mapped there
  // any more.
  for (const View& v : views) EXPECT_EQ(Wakes(v.at + 0x8), "none") << v.name;
  EXPECT_EQ(sim::IoAliasCount(), 0u);

  // A map that fails part way (its second page has no memory) leaves none.
  PMDL broken = BarMdl({1, 0});
  // The first page can still be mapped, so the failure comes after work has been done, and the
  // alias made for that page has to be taken back.
  MmGetMdlPfnArray(broken)[1] = (uint64_t{1} << 36) / PAGE_SIZE;  // node 0's unused first page
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(broken, KernelMode, MmNonCached, nullptr, FALSE, 0),
            nullptr);
  // The reservation is free again since its earlier view was unmapped, so only the missing second
  // page can make this fail.
  EXPECT_EQ(MmMapLockedPagesWithReservedMapping(range, sim::PoolTag("TRVA"), broken, MmNonCached),
            nullptr);
  EXPECT_EQ(sim::IoAliasCount(), 0u);

  // Once the window goes, a view that outlives it stands for nothing.
  auto* user = static_cast<uint8_t*>(
      MmMapLockedPagesSpecifyCache(doorbells, UserMode, MmNonCached, nullptr, FALSE, 0));
  EXPECT_EQ(Wakes(user + 0x8), "ssd+0x1008");
  sim::PhysicalMemory::Instance().RemoveIoWindow(config_.bar0_address);
  EXPECT_EQ(Wakes(user + 0x8), "none");
  // The SSD's own mapping does not depend on the window, so stores through it still find the SSD.
  EXPECT_EQ(Wakes(ssd_->bar0() + 0x1008), "ssd+0x1008");
  MmUnmapLockedPages(user, doorbells);

  MmFreeMappingAddress(range, sim::PoolTag("TRVA"));
  for (PMDL mdl : {doorbells, scattered, broken}) IoFreeMdl(mdl);
}

// The waiter runs on its own thread because the wait blocks until the last holder lets go, and
// here the test itself is that holder.
TEST_F(KernelTest, RundownWaitsForHoldersAndRefusesNewOnes) {
  EX_RUNDOWN_REF ref;
  ExInitializeRundownProtection(&ref);
  ASSERT_TRUE(ExAcquireRundownProtection(&ref));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    ExWaitForRundownProtectionRelease(&ref);
    done = true;
  });
  while ((__atomic_load_n(&ref.Count, __ATOMIC_SEQ_CST) & 1) == 0) std::this_thread::yield();
  // The loop above waits for the low bit of the count, which marks the rundown as begun. Before
  // that bit is set, a new acquire could still succeed and the test would depend on timing.
  EXPECT_FALSE(ExAcquireRundownProtection(&ref));
  EXPECT_FALSE(done);
  ExReleaseRundownProtection(&ref);
  waiter.join();
  EXPECT_TRUE(done);
  // After a finished rundown the reference goes on refusing holders until it is set up again.
  ExReInitializeRundownProtection(&ref);
  EXPECT_TRUE(ExAcquireRundownProtection(&ref));
}

// Sends a driver's custom notification for a device object and checks what a subscriber receives:
// the device's instance ID, the event GUID as bytes, the name offset and the data behind the
// header.
TEST_F(KernelTest, CustomNotificationReachesDeviceEventSubscribers) {
  std::vector<sim::DeviceEvent> seen;
  std::mutex mu;
  int id = sim::DeviceEvents::Instance().Subscribe([&](const sim::DeviceEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (e.kind == sim::DeviceEvent::Kind::kCustom) seen.push_back(e);
  });
  PDEVICE_OBJECT pdo = sim::CreatePdo("ROOT\\SCSIADAPTER\\0000");
  alignas(8) uint8_t record[48]{};
  auto* n = reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(record);
  n->Version = 1;
  // The size counts the header too. CustomDataBuffer starts at byte 36, so a record of 48 bytes
  // carries 12 bytes of data, the number expected below.
  n->Size = sizeof(record);
  n->Event = GUID{0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
  n->NameBufferOffset = 4;
  memcpy(n->CustomDataBuffer + 4, "nqn", 3);
  EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(pdo, n, nullptr, nullptr), STATUS_SUCCESS);
  // The report is asynchronous, so the events must be drained before the result is read.
  // Unsubscribing comes next, while the vector and mutex that the callback uses still exist.
  sim::DeviceEvents::Instance().Drain();
  sim::DeviceEvents::Instance().Unsubscribe(id);
  sim::DeletePdo(pdo);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].instance_id, "ROOT\\SCSIADAPTER\\0000");
  // The GUID's first field is stored with its low byte first, so 0x9D2104EF begins with 0xEF.
  EXPECT_EQ(seen[0].event_guid[0], 0xEF);
  EXPECT_EQ(seen[0].name_offset, 4);
  ASSERT_EQ(seen[0].data.size(), 12u);
  EXPECT_EQ(memcmp(seen[0].data.data() + 4, "nqn", 3), 0);
}

TEST_F(KernelTest, WorkItemsRunAtPassiveLevelAndDrain) {
  PDEVICE_OBJECT device = sim::CreatePdo("TEST\\DEVICE");
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  ASSERT_NE(item, nullptr);
  // The work routine is a plain function pointer and cannot capture, so its result goes through a
  // static. It is reset below because a static keeps its value when the test is repeated in one
  // process.
  static std::atomic<int> ran;
  ran = 0;
  KIRQL old;
  // Queues from a raised level, so that a routine which simply took over the caller's level would
  // record 2 instead of 1. Zero would mean that it never ran.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  IoQueueWorkItem(
      item, [](PDEVICE_OBJECT, PVOID) { ran = KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 2; },
      DelayedWorkQueue, nullptr);
  KeLowerIrql(old);
  sim::Kernel::Instance().DrainWorkItems();
  EXPECT_EQ(ran, 1);
  // Once the queue is drained, nothing but the device's own first reference may be left; otherwise
  // the work item would keep the device in use.
  EXPECT_EQ(device->ReferenceCount, 1);
  IoFreeWorkItem(item);
  sim::DeletePdo(device);
}

// Each call makes a line of its own, even without a newline at its end, and keeps the component it
// was printed for. The joined text adds no separator, so a message printed in two parts reads as
// one.
TEST_F(KernelTest, DebugPrintsAreKept) {
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[TOLVA Error]");
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "PD(%d) is not used\n", 7);
  auto lines = sim::kernel::DebugLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].component, 77u);
  EXPECT_EQ(sim::kernel::DebugText(), "[TOLVA Error]PD(7) is not used\n");
}

}  // namespace
