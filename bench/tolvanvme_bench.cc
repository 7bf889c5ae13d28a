// Commands per second through the miniport's submission and completion on a
// simulated NVMe SSD with a null backing store: one-block reads sent as the
// miniport's internal I/O request (the request block, the internal queue, the
// doorbell, the interrupt and the completion), with 1 and 32 requesters at
// once, against the floor of the same reads driven on the SSD directly, in
// the same run.
//
//   tolvanvme_bench [seconds per run, default 1]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/tolvanvme/private_requests.h"
#include "sim/machine/test_machine.h"
#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/nvme_ssd/test_host.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "sim/wdk/storport_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr uint32_t kBlock = 512;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tolvanvme_bench: %s\n", what);
  std::exit(1);
}

// The floor: one-block reads on a free-standing SSD with `in_flight`
// outstanding, reaped by polling.
double SsdRate(int in_flight, double seconds) {
  sim::FlatDma dma(uint64_t{64} << 20);
  sim::NvmeSsdConfig config;  // no backing file: the null store
  sim::NvmeSsd ssd(config, dma);
  sim::TestHost host(ssd, dma);
  if (!host.Enable()) Fail("the controller did not come up");
  auto q = host.CreateQueuePair(1, 256);
  if (!q) Fail("no I/O queue");
  uint64_t buffer = dma.Allocate(4096);
  auto read = [&](uint32_t lba) {
    sim::nvme::SubmissionEntry c{};
    c.opcode = sim::nvme::kIoRead;
    c.nsid = 1;
    c.prp1 = buffer;
    c.cdw10 = lba;
    host.Push(*q, c);
    host.Ring(*q);
  };
  for (int i = 0; i < in_flight; ++i) read(static_cast<uint32_t>(i));
  uint64_t done = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (true) {
    auto c = host.Reap(*q, std::chrono::seconds(5));
    if (!c || (c->status >> 1) != 0) Fail("a direct read failed or never completed");
    ++done;
    if ((done & 255) == 0 && Clock::now() >= end) break;
    read(static_cast<uint32_t>(done % 1024));
  }
  double rate = done / std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 1; i < in_flight; ++i) host.Reap(*q);
  return rate;
}

// A machine with one SSD (null store) bound to the miniport, started by the
// simulated kernel.
class MiniportMachine {
 public:
  MiniportMachine() {
    sim::MachineSpec spec;
    spec.nvme_count = 1;
    spec.nvme_size_bytes = uint64_t{1} << 30;
    spec.gpu_count = 0;
    machine_ = std::make_unique<sim::TestMachine>(spec);
    if (!sim::PhysicalMemory::Instance().Configure({{0, uint64_t{16} << 30}}))
      Fail("no physical memory");
    sim::Machine& m = machine_->machine();
    m.Update([](nlohmann::json& state) {
      state["nvme"][0]["backing"] = "";
      return true;
    });
    for (const sim::Device& d : m.Devices()) {
      if (d.kind != "nvme") continue;
      controller_ = d.instance_id;
      m.Bind(d.instance_id, {"Tolva NVMe", "oem4.inf", "tolvanvme", "1.0.0.0", "Quorvex"});
    }
    if (!sim::Kernel::Instance().StartDevice(*m.FindDevice(controller_)) ||
        !sim::storport::AdapterExtension(controller_)) {
      Fail("the miniport did not start (are the driver images built?)");
    }
  }
  ~MiniportMachine() {
    sim::Kernel::Instance().Shutdown();
    machine_.reset();
  }

  // One one-block read as the virtual NVMe controller driver sends it.
  bool Read(uint8_t* data, uint64_t offset) {
    std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + sizeof(tolvanvme::InternalIoRequest));
    SRB_IO_CONTROL h{};
    h.HeaderLength = sizeof(h);
    memcpy(h.Signature, "NvmeMini", 8);
    h.Timeout = 30;
    h.ControlCode = tolvanvme::NVMEMINI_INTERNAL_CMD;
    h.Length = sizeof(tolvanvme::InternalIoRequest);
    tolvanvme::InternalIoRequest r{};
    r.op = 0;
    r.buffer = reinterpret_cast<uint64_t>(data);
    r.offset = offset;
    r.length = kBlock;
    memcpy(buffer.data(), &h, sizeof(h));
    memcpy(buffer.data() + sizeof(h), &r, sizeof(r));
    return sim::storport::MiniportControl(controller_, buffer, true) == STATUS_SUCCESS;
  }

 private:
  std::unique_ptr<sim::TestMachine> machine_;
  std::string controller_;
};

// `requesters` threads, each with one read outstanding at a time.
double MiniportRate(MiniportMachine& m, int requesters, double seconds) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < requesters; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> data(kBlock);
      for (uint64_t i = 0; Clock::now() < end; ++i) {
        if (!m.Read(data.data(), (t * 1024 + i % 1024) * kBlock)) {
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) Fail("a read through the miniport failed");
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  MiniportMachine machine;
  for (int in_flight : {1, 32}) {
    double floor = 0, rate = 0;
    for (int i = 0; i < kRuns; ++i) {
      floor = std::max(floor, SsdRate(in_flight, seconds));
      rate = std::max(rate, MiniportRate(machine, in_flight, seconds));
    }
    std::printf(
        "%2d in flight: ssd direct %10.0f commands/s, through the miniport %10.0f commands/s, "
        "ssd/miniport %.1f\n",
        in_flight, floor, rate, floor / rate);
  }
  return 0;
}
