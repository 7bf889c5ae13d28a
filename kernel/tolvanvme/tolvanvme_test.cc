/*
 * Checks the miniport's lower layers in two ways. Command builders, status mapping, limits,
 * capacity and NQN rules are plain functions called with literal inputs. The transport tests use
 * simulated memory, and the test itself plays the controller: it submits a context, writes a
 * completion entry into the queue by hand and calls reap, which runs the completion. Queues of one
 * test share a pair of doorbell words. After each transport test the queues are destroyed and no
 * simulated physical memory may remain allocated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/tolvanvme/adapter.h"
#include "kernel/tolvanvme/admin.h"
#include "kernel/tolvanvme/controller.h"
#include "kernel/tolvanvme/nvme_commands.h"
#include "kernel/tolvanvme/prp.h"
#include "kernel/tolvanvme/queue_pair.h"
#include "kernel/tolvanvme/registration.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

namespace tolvanvme {
namespace {

TEST(CommandEncoding, EntriesCarryTheirFields) {
  // Counts in commands are zero-based: a 512-byte log is 128 dwords, sent as 127; 65 queues become
  // 0x0040 in both halves; 8 blocks become 7. The block address is split, so 0x123456789 gives
  // 0x23456789 in dword 10 and 1 in dword 11. For completion queues, bit 0 of dword 11 means
  // contiguous memory and bit 1 enables interrupts, so the internal queue has 3 in its low half
  // and the GPU queue 1.
  struct Case {
    const char* name;
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*build)(NvmeSqe*);
    uint8_t opc;
    uint32_t nsid, cdw10, cdw11, cdw12;
  };
  const Case cases[] = {
      {"identify controller", [](NvmeSqe* e) { BuildIdentify(e, 1, 0); }, 0x06, 0, 1, 0, 0},
      {"identify namespace", [](NvmeSqe* e) { BuildIdentify(e, 0, 3); }, 0x06, 3, 0, 0, 0},
      {"active list", [](NvmeSqe* e) { BuildIdentify(e, 2, 0); }, 0x06, 0, 2, 0, 0},
      {"smart log 1.4", [](NvmeSqe* e) { BuildGetLogPage(e, 2, 1, false, 0x10400); }, 0x02,
       0xFFFFFFFF, 127u << 16 | 2, 0, 0},
      {"error log 1.2 with lpa", [](NvmeSqe* e) { BuildGetLogPage(e, 1, 1, true, 0x10200); }, 0x02,
       1, 15u << 16 | 1, 0, 0},
      {"get vwc current", [](NvmeSqe* e) { BuildGetFeatures(e, 6, 0); }, 0x0A, 0, 6, 0, 0},
      {"get vwc saved", [](NvmeSqe* e) { BuildGetFeatures(e, 6, 2); }, 0x0A, 0, 0x206, 0, 0},
      {"arbitration", [](NvmeSqe* e) { BuildSetArbitration(e); }, 0x09, 0, 1, 0x7F3F1F07, 0},
      {"power state 0", [](NvmeSqe* e) { BuildSetPowerManagement(e, 0); }, 0x09, 0, 2, 0, 0},
      {"write cache on", [](NvmeSqe* e) { BuildSetVolatileWriteCache(e, true); }, 0x09, 0, 6, 1, 0},
      {"65 queues", [](NvmeSqe* e) { BuildSetNumberOfQueues(e, 65); }, 0x09, 0, 7, 0x00400040, 0},
      {"coalescing", [](NvmeSqe* e) { BuildSetInterruptCoalescing(e, 32, 8); }, 0x09, 0, 8, 0x0820,
       0},
      {"timestamp", [](NvmeSqe* e) { BuildSetTimestamp(e); }, 0x09, 0, 0x0E, 0, 0},
      {"cq of the internal queue", [](NvmeSqe* e) { BuildCreateIoCq(e, 5, 512, 2, 0x1000); }, 0x05,
       0, 511u << 16 | 5, 0x00020003, 0},
      {"cq of a gpu queue", [](NvmeSqe* e) { BuildCreateIoCq(e, 3, 512, 3, 0x1000); }, 0x05, 0,
       511u << 16 | 3, 0x00030001, 0},
      {"sq", [](NvmeSqe* e) { BuildCreateIoSq(e, 4, 64, 0x2000); }, 0x01, 0, 63u << 16 | 4,
       0x00040003, 0},
      {"security receive", [](NvmeSqe* e) { BuildSecurity(e, false, 1, 1, 0x0001, 512); }, 0x82, 1,
       0x01000100, 512, 0},
      {"read", [](NvmeSqe* e) { BuildReadWrite(e, false, 1, 0x123456789ull, 8); }, 0x02, 1,
       0x23456789, 1, 7},
      {"write", [](NvmeSqe* e) { BuildReadWrite(e, true, 1, 7, 1); }, 0x01, 1, 7, 0, 0},
      {"flush", [](NvmeSqe* e) { BuildFlush(e, 1); }, 0x00, 1, 0, 0, 0},
      {"deallocate", [](NvmeSqe* e) { BuildDeallocate(e, 1, 4); }, 0x09, 1, 3, 4, 0},
  };
  for (const Case& c : cases) {
    NvmeSqe e;
    // The entry starts dirty, so a field that a builder fails to set shows up as 0xAB bytes
    // instead of passing as zero.
    memset(&e, 0xAB, sizeof(e));
    c.build(&e);
    EXPECT_EQ(e.opc, c.opc) << c.name;
    // Builders leave a placeholder here; the real identifier is in the queue's entry after submit,
    // where the transport tests read it.
    EXPECT_EQ(e.cid, kPlaceholderCid) << c.name;
    EXPECT_EQ(e.nsid, c.nsid) << c.name;
    EXPECT_EQ(e.cdw10, c.cdw10) << c.name;
    EXPECT_EQ(e.cdw11, c.cdw11) << c.name;
    EXPECT_EQ(e.cdw12, c.cdw12) << c.name;
    EXPECT_EQ(e.cdw13 | e.cdw14 | e.cdw15, 0u) << c.name;
  }
}

TEST(CommandEncoding, NvmeStatusBecomesSrbStatus) {
  // Builds the upper half of completion dword 3: phase in bit 0, status code from bit 1, status
  // code type from bit 9. Type 1 with code 0x80 and phase 0 gives 0x300.
  auto status = [](uint32_t sct, uint32_t sc, bool phase) {
    return static_cast<uint16_t>(sct << 9 | sc << 1 | (phase ? 1 : 0));
  };
  struct Case {
    uint32_t sct, sc;
    uint8_t srb;
  };
  // The code alone does not decide: code 0 is success for type 0, an error (0x04) for type 1 and
  // 0x30 for type 3.
  const Case cases[] = {{0, 0, 0x01},    {0, 0x01, 0x06}, {0, 0x02, 0x28}, {0, 0x05, 0x24},
                        {0, 0x07, 0x02}, {0, 0x1B, 0x02}, {0, 0x1D, 0x05}, {0, 0x84, 0x05},
                        {0, 0x82, 0x20}, {0, 0x04, 0x30}, {0, 0x0B, 0x30}, {0, 0x1A, 0x30},
                        {0, 0x83, 0x30}, {0, 0x1F, 0x04}, {0, 0x6F, 0x04}, {0, 0x85, 0x04},
                        {1, 0x00, 0x04}, {1, 0x80, 0x04}, {2, 0x81, 0x04}, {3, 0x00, 0x30},
                        {7, 0x01, 0x30}};
  for (const Case& c : cases) {
    // The phase bit flips as the ring wraps and says nothing about the outcome, so both values
    // must map alike.
    for (bool phase : {false, true}) {
      EXPECT_EQ(srb_status_from_nvme(status(c.sct, c.sc, phase)), c.srb) << c.sct << "/" << c.sc;
    }
  }
}

TEST(Limits, TransferQueueAndDepthValues) {
  TolvaNvmeHbaExt a{};
  init_controller_fields(&a);
  // Zero means that the controller states no limit; the miniport then uses 32 pages.
  apply_mdts(&a, 0);
  EXPECT_EQ(a.max_pages, 32u);
  // The field is a power of two in pages: 2^5 is 32 pages of 4096 bytes, 0x20000 bytes. Each call
  // replaces the former result, so one extension serves all the values.
  apply_mdts(&a, 5);
  EXPECT_EQ(a.max_pages, 32u);
  EXPECT_EQ(a.max_bytes, 0x20000u);
  apply_mdts(&a, 9);
  EXPECT_EQ(a.max_pages, 512u);
  apply_mdts(&a, 40);  // would overflow a shift; one PRP list's worth at most
  EXPECT_EQ(a.max_pages, 512u);
  EXPECT_EQ(a.max_bytes, 512u * 4096);

  // Both halves are zero-based, submission queues in the low one and completion queues in the high
  // one. The smaller decides, and the result is capped at 65.
  EXPECT_EQ(granted_queue_count(0x00030003), 4u);
  EXPECT_EQ(granted_queue_count(0x00010007), 2u);  // fewer completion queues than submission queues
  EXPECT_EQ(granted_queue_count(0x00000000), 1u);
  EXPECT_EQ(granted_queue_count(0xFFFFFFFF), 65u);

  // The timeout field counts units of 500 ms: 0x3C is 60, so 30 seconds. The low 16 bits are a
  // zero-based entry count, so 63 means 64 entries.
  apply_cap(&a, uint64_t{0x3C} << 24 | 63);
  EXPECT_EQ(a.ready_timeout_us, 30'000'000u);
  EXPECT_EQ(a.aq_depth, 64);
  EXPECT_EQ(a.io_depth, 64);
  TolvaNvmeHbaExt b{};
  init_controller_fields(&b);
  // Stride field 2 gives 4 << 2 = 16 bytes. The admin queue takes all 100 entries, while the I/O
  // depth is rounded down to 64.
  apply_cap(&b, uint64_t{2} << 32 | 99);  // 100 entries, stride 16
  EXPECT_EQ(b.ready_timeout_us, 0u);
  EXPECT_EQ(b.aq_depth, 100);
  EXPECT_EQ(b.io_depth, 64);  // a power of two, as the record states it
  EXPECT_EQ(b.db_stride, 16u);

  // Values above the limits are cut to 8 and 32; a smaller one passes unchanged.
  EXPECT_EQ(clamp_coalescing_time(100), 8);
  EXPECT_EQ(clamp_coalescing_entries(0xFFFFFFFF), 32);
  EXPECT_EQ(clamp_coalescing_entries(7), 7);
}

// Results are in 512-byte sectors whatever the block size. 64 MiB is 0x20000 sectors, so 1 GiB
// leaves 0x200000 - 0x20000 = 0x1E0000. With 4096-byte blocks, 0x100000 blocks are first 0x800000
// sectors, which leaves 0x7E0000. A namespace no larger than the reserve gives 0, not a wrapped
// number.
TEST(Registration, UsableSectorsKeepTheLast64MiB) {
  EXPECT_EQ(usable_sectors(0x20000, 512), 0u);           // exactly 64 MiB
  EXPECT_EQ(usable_sectors(0x200000, 512), 0x1E0000u);   // 1 GiB
  EXPECT_EQ(usable_sectors(0x100000, 4096), 0x7E0000u);  // 4 GiB of 4 KiB blocks
  EXPECT_EQ(usable_sectors(0x20005, 512), 0u);           // rounded down to 8 first
  EXPECT_TRUE(emulated_controller(0x1B36));
  EXPECT_TRUE(emulated_controller(0x15AD));
  EXPECT_FALSE(emulated_controller(0x7E57));
}

TEST(Identify, FallbackNqnForOldOrEmptyControllers) {
  // Identify data keeps the vendor ids in bytes 0 to 3, the serial number in 20 bytes from 4, the
  // model in 40 bytes from 24 and the NQN from 768. Serial and model are padded with spaces and
  // have no terminator.
  std::vector<uint8_t> id(4096, 0);
  uint16_t vid = 0x7E57, ssvid = 0x1234;
  memcpy(id.data(), &vid, 2);
  memcpy(id.data() + 2, &ssvid, 2);
  memcpy(id.data() + 4, "SERIAL0000000000000 ", 20);
  memcpy(id.data() + 24, "MODEL                                   ", 40);
  char nqn[256];
  controller_nqn(id.data(), 0x00010200, nqn);
  // The padding is kept: "MODEL" is followed by 35 spaces to fill its 40 characters.
  EXPECT_EQ(std::string(nqn),
            "nqn.2014.08.org.nvmexpress:7e571234SERIAL0000000000000 MODEL" + std::string(35, ' '));
  strcpy(reinterpret_cast<char*>(id.data() + 768), "nqn.2024-01.com.example:drive");
  controller_nqn(id.data(), 0x00010200, nqn);
  EXPECT_STREQ(nqn, "nqn.2024-01.com.example:drive");
  controller_nqn(id.data(), 0x00010001, nqn);  // 1.0.1 always takes the fallback
  // The first 35 characters are the 27 of the prefix and the 8 hex digits of the two vendor ids.
  EXPECT_EQ(std::string(nqn).substr(0, 35), "nqn.2014.08.org.nvmexpress:7e571234");
}

// Gives each test a zeroed adapter extension marked ready and helpers to make queues, contexts and
// completion entries. No controller is started, so nothing completes until a test posts an entry
// and calls reap, or aborts the queue.
class Transport : public ::testing::Test {
 protected:
  // One machine with one NUMA node for the suite; its folder goes with it.
  static void SetUpTestSuite() {
    machine_ = new sim::TestMachine();
    machine_->machine().Update([](nlohmann::json& s) {
      s["numa_nodes"] =
          nlohmann::json::array({{{"id", 0}, {"processors", 4}, {"memory_bytes", 1ull << 30}}});
      return true;
    });
    ASSERT_TRUE(sim::PhysicalMemory::Instance().Configure({{0, 1ull << 30}}));
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    a_ = std::make_unique<TolvaNvmeHbaExt>();
    memset(a_.get(), 0, sizeof(TolvaNvmeHbaExt));
    init_controller_fields(a_.get());
    // No start sequence runs here, so the ready states are set by hand.
    a_->adapter_state = ADAPTER_READY;
    a_->ctrl_state = CTRL_READY;
  }
  // Queues must go before the count is taken, and Drain runs between the two. A test that leaves a
  // PRP list or another physical block allocated fails here.
  void TearDown() override {
    for (NvmeQueuePair* q : queues_) destroy_queue(q);
    sim::storport::Drain();
    EXPECT_EQ(sim::kernel::AllocatedPhysicalBytes(), 0u);
  }
  // Remembers the queue for TearDown, so tests do not destroy it themselves; a refused creation
  // returns null and is not recorded. All queues made here share the two doorbell words, so a test
  // that reads them should use one queue.
  NvmeQueuePair* Queue(uint32_t kind, uint16_t depth) {
    QueueParams p{};
    p.adapter = a_.get();
    p.qid = 1;
    p.depth = depth;
    p.kind = kind;
    p.sq_doorbell = &doorbells_[0];
    p.cq_doorbell = &doorbells_[1];
    p.numa_node = kAnyNode;
    NvmeQueuePair* q = create_queue(p);
    if (q) queues_.push_back(q);
    return q;
  }
  // A flush with no completion routine. Being pool-owned, it is freed when it completes, through
  // reap or an abort. If submit refuses it, the caller still owns it and must free it.
  Srbext* Context() {
    Srbext* c = alloc_pool_srbext(a_.get(), nullptr, true);
    BuildFlush(&c->sqe, 1);
    return c;
  }
  // Writes one completion entry as the controller would, with status code type 0. It neither moves
  // the queue's head nor signals anything, so the caller picks the index and phase and then calls
  // reap.
  void PostCompletion(NvmeQueuePair* q, uint32_t index, uint16_t cid, uint16_t phase,
                      uint16_t sc = 0) {
    NvmeCqe e{};
    e.cid = cid;
    e.status = static_cast<uint16_t>(sc << 1 | phase);
    memcpy(const_cast<NvmeCqe*>(&q->cq[index]), &e, sizeof(e));
  }

  static sim::TestMachine* machine_;
  std::unique_ptr<TolvaNvmeHbaExt> a_;
  // Ordinary memory in place of device registers: [0] receives submission doorbells, [1]
  // completion doorbells.
  volatile ULONG doorbells_[2] = {};
  std::vector<NvmeQueuePair*> queues_;
};
sim::TestMachine* Transport::machine_ = nullptr;

TEST_F(Transport, PrpEntriesAndListsFollowPageBoundaries) {
  PVOID block = nullptr;
  ASSERT_EQ(StorPortAllocatePool(a_.get(), 4 * 4096, 0, &block), STOR_STATUS_SUCCESS);
  auto* base = static_cast<uint8_t*>(block);
  uint64_t pa = static_cast<uint64_t>(MmGetPhysicalAddress(base).QuadPart);
  struct Case {
    uint32_t offset, length;
    uint32_t pages;
    bool list;
  };
  // The offset within the first page counts: 4000 + 8192 = 12192 bytes touch three pages, though
  // the length alone would fill two. Likewise 512 + 4096 needs two.
  const Case cases[] = {{0, 4096, 1, false}, {100, 200, 1, false},    {512, 4096, 2, false},
                        {0, 8192, 2, false}, {0, 12 * 1024, 3, true}, {4000, 8192, 3, true},
                        {0, 16384, 4, true}};
  for (const Case& c : cases) {
    Srbext ctx;
    init_srbext(&ctx, nullptr, a_.get(), nullptr);
    ASSERT_TRUE(prp_from_buffer(&ctx, base + c.offset, c.length)) << c.offset << "+" << c.length;
    EXPECT_EQ(ctx.prp_pages, c.pages);
    EXPECT_EQ(ctx.prp1, pa + c.offset);
    EXPECT_EQ(ctx.sqe.prp1, ctx.prp1);
    EXPECT_EQ(ctx.prp_list_owned != 0, c.list);
    if (c.pages == 1) {
      EXPECT_EQ(ctx.prp2, 0u);
    } else if (c.pages == 2) {
      EXPECT_EQ(ctx.prp2, pa + 4096);
    }
    // From three pages on, prp2 holds the address of a list. Page 0 is in prp1, so the list starts
    // with page 1 and has one entry fewer than there are pages; the entry after the last stays
    // zero.
    if (c.list) {
      EXPECT_EQ(ctx.prp2, static_cast<uint64_t>(MmGetPhysicalAddress(ctx.prp_list).QuadPart));
      for (uint32_t i = 1; i < c.pages; ++i) EXPECT_EQ(ctx.prp_list[i - 1], pa + i * 4096ull);
      EXPECT_EQ(ctx.prp_list[c.pages - 1], 0u);
      // These contexts live on the stack and never complete, so the list has to be freed here.
      StorPortFreePool(a_.get(), ctx.prp_list);
    }
  }
  uint64_t pages[600];
  // The pages lie 1 MiB apart, so an address computed from the first page instead of read from the
  // array would be wrong.
  for (int i = 0; i < 600; ++i) pages[i] = 0x100000ull * (i + 1);
  Srbext ctx;
  init_srbext(&ctx, nullptr, a_.get(), nullptr);
  ASSERT_TRUE(prp_from_pages(&ctx, pages, 2 * 4096));
  EXPECT_EQ(ctx.prp2, pages[1]);
  init_srbext(&ctx, nullptr, a_.get(), nullptr);
  // 514 pages need 513 list entries, and a 4096-byte page holds 512 entries of 8 bytes.
  EXPECT_FALSE(prp_from_pages(&ctx, pages, 514 * 4096));  // more than one list page holds
  EXPECT_EQ(ctx.prp_list_owned, 0);
  StorPortFreePool(a_.get(), block);
}

TEST_F(Transport, IdentifiersCycleAndDepthLimitsRefuse) {
  NvmeQueuePair* q = Queue(QK_INTERNAL, 8);
  ASSERT_NE(q, nullptr);
  std::vector<uint16_t> cids;
  for (int round = 0; round < 10; ++round) {
    Srbext* c = Context();
    ASSERT_EQ(submit(q, c), 0);
    // The entry just submitted is in the slot before the tail; adding 7 modulo 8 steps back by one
    // without going below zero.
    cids.push_back(q->sq[(q->sq_tail + 7) % 8].cid);
    PostCompletion(q, q->cq_head, cids.back(), q->phase);
    reap(q, 0);
  }
  // The first identifier is 2, and 8 is followed by 1, so 0 is not handed out even after the wrap.
  EXPECT_EQ(cids, (std::vector<uint16_t>{2, 3, 4, 5, 6, 7, 8, 1, 2, 3}));

  NvmeQueuePair* admin = Queue(QK_ADMIN, 128);
  std::vector<Srbext*> held;
  // The admin queue takes 120 commands at depth 128, and the internal one below takes 480 at depth
  // 512; the next is refused as busy, before the ring is full.
  for (int i = 0; i < 120; ++i) {
    held.push_back(Context());
    ASSERT_EQ(submit(admin, held.back()), 0);
  }
  Srbext* extra = Context();
  EXPECT_EQ(submit(admin, extra), SRB_STATUS_BUSY);
  free_pool_srbext(extra);
  // The abort completes the 120 contexts, which frees them, so the pointers in `held` must not be
  // used after this.
  EXPECT_EQ(abort_outstanding(admin, SRB_STATUS_BUS_RESET), 120u);

  NvmeQueuePair* internal = Queue(QK_INTERNAL, 512);
  for (int i = 0; i < 480; ++i) ASSERT_EQ(submit(internal, Context()), 0);
  extra = Context();
  EXPECT_EQ(submit(internal, extra), SRB_STATUS_BUSY);
  free_pool_srbext(extra);
  abort_outstanding(internal, SRB_STATUS_BUS_RESET);
}

TEST_F(Transport, PhaseTagsAcrossWrapAroundAndLateOrForeignEntries) {
  NvmeQueuePair* q = Queue(QK_INTERNAL, 4);
  ASSERT_NE(q, nullptr);
  // Static because the routine must be a plain function pointer and so cannot capture; it is
  // cleared in case the test runs again in one process.
  static std::vector<uint8_t> statuses;
  statuses.clear();
  auto routine = [](Srbext* c) { statuses.push_back(c->srb_status); };
  // The test tracks slot and phase itself instead of reading them from the queue. Commands 0 to 3
  // use slots 0 to 3 with phase 1, commands 4 and 5 use slots 0 and 1 with phase 0, so the loop
  // ends at slot 2.
  uint32_t slot = 0;
  uint16_t phase = 1;
  for (int i = 0; i < 6; ++i) {
    Srbext* c = alloc_pool_srbext(a_.get(), routine, true);
    BuildFlush(&c->sqe, 1);
    ASSERT_EQ(submit(q, c), 0);
    uint16_t cid = q->sq[(q->sq_tail + 3) % 4].cid;
    // An entry with the old phase is not new: nothing completes.
    PostCompletion(q, slot, cid, phase ^ 1);
    reap(q, 0);
    EXPECT_EQ(statuses.size(), static_cast<size_t>(i));
    PostCompletion(q, slot, cid, phase, i == 5 ? 0x02 : 0);
    reap(q, 0);
    EXPECT_EQ(statuses.size(), static_cast<size_t>(i + 1));
    slot = (slot + 1) % 4;
    if (slot == 0) phase ^= 1;
    // The doorbell carries the new head, which wraps to 0 after slot 3.
    EXPECT_EQ(doorbells_[1], slot);
  }
  EXPECT_EQ(q->phase, 0);
  EXPECT_EQ(statuses.back(), SRB_STATUS_INVALID_PARAMETER);

  // A command aborted by a sweep, then its late entry, then a foreign id:
  // one completion only, and the doorbell still moves past both entries.
  Srbext* c = alloc_pool_srbext(a_.get(), routine, true);
  BuildFlush(&c->sqe, 1);
  ASSERT_EQ(submit(q, c), 0);
  uint16_t cid = q->sq[(q->sq_tail + 3) % 4].cid;
  EXPECT_EQ(abort_outstanding(q, SRB_STATUS_BUS_RESET), 1u);
  // Taken after the abort, so it already includes that one completion; neither entry below may add
  // to it.
  size_t before = statuses.size();
  PostCompletion(q, slot, cid, phase);
  PostCompletion(q, (slot + 1) % 4, 999, phase);
  reap(q, 0);
  EXPECT_EQ(statuses.size(), before);
  // Slots 2 and 3 are consumed, so the head wraps to (2 + 2) % 4 = 0.
  EXPECT_EQ(doorbells_[1], (slot + 2) % 4);
  // The late entry must not lower the count a second time for a command that the abort already
  // took off.
  EXPECT_EQ(q->outstanding, 0);
}

TEST_F(Transport, QueueCreationRefusesBadParameters) {
  EXPECT_EQ(Queue(4, 64), nullptr);
  EXPECT_EQ(Queue(QK_ADMIN, 0), nullptr);
  QueueParams p{};
  p.adapter = a_.get();
  p.depth = 512;
  p.kind = QK_GPU;
  p.sq_doorbell = &doorbells_[0];
  p.cq_doorbell = &doorbells_[1];
  std::vector<uint8_t> small(4096);
  p.given_sq = small.data();
  // 512 submission entries of 64 bytes need 32768 bytes, and 512 completion entries of 16 bytes
  // need 8192.
  p.given_sq_bytes = 4096;  // too small for 512 entries
  p.given_cq = small.data();
  p.given_cq_bytes = 4096;
  EXPECT_EQ(create_queue(p), nullptr);
}

}  // namespace
}  // namespace tolvanvme
