// Commands per second through submission and completion on one simulated
// NVMe SSD with a null backing store (one-block reads: the controller moves
// the command, 512 zero bytes and the completion), against the floor of the
// same loop without a device: copy the command into a ring, fill the data,
// copy a completion back.
//
//   nvme_ssd_bench [seconds per run, default 1]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/nvme_ssd/nvme_defs.h"
#include "sim/nvme_ssd/nvme_ssd.h"
#include "sim/nvme_ssd/test_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::nvme::SubmissionEntry;

constexpr uint32_t kDepth = 256;
constexpr int kRuns = 3;

SubmissionEntry ReadCommand(uint64_t buffer, uint32_t lba) {
  SubmissionEntry c{};
  c.opcode = sim::nvme::kIoRead;
  c.nsid = 1;
  c.prp1 = buffer;
  c.cdw10 = lba;
  return c;
}

// Keeps `in_flight` reads outstanding for `seconds`; returns commands/s.
double DeviceRate(int in_flight, double seconds) {
  sim::FlatDma dma(uint64_t{64} << 20);
  sim::NvmeSsdConfig config;  // no backing file: the null store
  sim::NvmeSsd ssd(config, dma);
  sim::TestHost host(ssd, dma);
  if (!host.Enable()) {
    std::fprintf(stderr, "nvme_ssd_bench: the controller did not come up\n");
    std::exit(1);
  }
  auto q = host.CreateQueuePair(1, kDepth);
  if (!q) {
    std::fprintf(stderr, "nvme_ssd_bench: no I/O queue\n");
    std::exit(1);
  }
  uint64_t buffer = dma.Allocate(4096);
  uint64_t done = 0;
  for (int i = 0; i < in_flight; ++i) host.Push(*q, ReadCommand(buffer, i));
  host.Ring(*q);
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (true) {
    auto c = host.Reap(*q, std::chrono::seconds(5));
    if (!c || (c->status >> 1) != 0) {
      std::fprintf(stderr, "nvme_ssd_bench: a read failed or never completed\n");
      std::exit(1);
    }
    ++done;
    if ((done & 255) == 0 && Clock::now() >= end) break;
    host.Push(*q, ReadCommand(buffer, static_cast<uint32_t>(done % 1024)));
    host.Ring(*q);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Drain what is still in flight before the SSD goes away.
  for (int i = 1; i < in_flight; ++i) host.Reap(*q);
  return done / elapsed;
}

// The same work without the device, in the same memory layout.
double FloorRate(double seconds) {
  std::vector<uint8_t> sq(kDepth * 64), cq(kDepth * 16), data(512);
  uint64_t done = 0;
  uint32_t tail = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (true) {
    SubmissionEntry cmd = ReadCommand(0, static_cast<uint32_t>(done % 1024));
    std::memcpy(&sq[tail * 64], &cmd, 64);
    SubmissionEntry fetched;
    std::memcpy(&fetched, &sq[tail * 64], 64);
    std::memset(data.data(), 0, data.size());
    sim::nvme::CompletionEntry c{0, 0, static_cast<uint16_t>(tail), 1, fetched.cid, 1};
    std::memcpy(&cq[tail * 16], &c, 16);
    asm volatile("" : : "r"(data.data()), "r"(cq.data()) : "memory");
    tail = (tail + 1) % kDepth;
    ++done;
    if ((done & 4095) == 0 && Clock::now() >= end) break;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double Best(double (*run)(int, double), int in_flight, double seconds) {
  double best = 0;
  for (int i = 0; i < kRuns; ++i) best = std::max(best, run(in_flight, seconds));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  double floor = 0;
  for (int i = 0; i < kRuns; ++i) floor = std::max(floor, FloorRate(seconds));
  std::printf("floor (copy command, data and completion): %12.0f commands/s\n", floor);
  for (int in_flight : {1, 32}) {
    double rate = Best(DeviceRate, in_flight, seconds);
    std::printf("nvme_ssd, %3d in flight:                  %12.0f commands/s  floor/ssd %.1f\n",
                in_flight, rate, floor / rate);
  }
  return 0;
}
