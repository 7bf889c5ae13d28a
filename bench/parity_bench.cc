// RAID5 XOR and RAID6 P+Q generation of full stripe rows on one core, against
// ISA-L's xor_gen / pq_gen when the build found libisal, else against a plain
// memcpy of the same data bytes. Prints data throughput and the ratio
// (ours / reference; 1.0 is as fast as the reference), after the build of
// the parity loops that ran: the one the processor selects, or the one
// named on the command line.
//
//   parity_bench [seconds per case and side, default 1] [plain|avx2|avx512]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "engine/gpu/device/parity.h"
#include "engine/gpu/device/parity_build.h"

#ifdef TOLVA_HAVE_ISAL
#include <isa-l/raid.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tolva::device::ParityBuild;
using tolva::device::PqParity;
using tolva::device::XorParity;

constexpr int kRuns = 10;
constexpr int kRows = 64;  // rows cycled through, so that the data is not one hot cache line set

// kRows stripe rows of `data` strips of `strip` bytes, plus P and Q, 64-byte aligned.
struct Rows {
  Rows(int data, size_t strip) : data(data), strip(strip) {
    const size_t row_bytes = (data + 2) * strip;
    memory = static_cast<uint8_t*>(std::aligned_alloc(64, kRows * row_bytes));
    std::mt19937 rng(data);
    for (size_t i = 0; i < kRows * row_bytes; ++i) memory[i] = static_cast<uint8_t>(rng());
    for (int r = 0; r < kRows; ++r) {
      std::vector<uint8_t*> row;
      for (int k = 0; k < data + 2; ++k) row.push_back(memory + r * row_bytes + k * strip);
      rows.push_back(row);
    }
  }
  ~Rows() { std::free(memory); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int data;
  size_t strip;
  uint8_t* memory;
  std::vector<std::vector<uint8_t*>> rows;  // data strips, P, Q
};

// Runs `work` over the rows for `seconds`; data bytes per second.
double Rate(Rows& rows, double seconds, const std::function<void(std::vector<uint8_t*>&)>& work) {
  uint64_t done = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (true) {
    for (auto& row : rows.rows) work(row);
    done += kRows;
    if (Clock::now() >= end) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return double(done) * rows.data * rows.strip / elapsed;
}

void Ours(bool pq, std::vector<uint8_t*>& row, int data, size_t strip) {
  if (pq) {
    PqParity(row.data(), data, row[data], row[data + 1], strip);
  } else {
    XorParity(row.data(), data, row[data], strip);
  }
}

void Reference(bool pq, std::vector<uint8_t*>& row, int data, size_t strip) {
#ifdef TOLVA_HAVE_ISAL
  void** array = reinterpret_cast<void**>(row.data());
  if (pq) {
    pq_gen(data + 2, static_cast<int>(strip), array);
  } else {
    xor_gen(data + 1, static_cast<int>(strip), array);
  }
#else
  (void)pq;
  for (int k = 0; k < data; ++k) std::memcpy(row[data + (k & 1)], row[k], strip);
#endif
}

#ifdef TOLVA_HAVE_ISAL
// Both must give the same parity: the reference's into a copy, ours in place.
bool SameParity(Rows& rows, bool pq) {
  std::vector<uint8_t*>& row = rows.rows[0];
  const int d = rows.data;
  Reference(pq, row, d, rows.strip);
  std::vector<uint8_t> p(row[d], row[d] + rows.strip), q(row[d + 1], row[d + 1] + rows.strip);
  std::memset(row[d], 0, rows.strip);
  std::memset(row[d + 1], 0, rows.strip);
  Ours(pq, row, d, rows.strip);
  return std::memcmp(p.data(), row[d], rows.strip) == 0 &&
         (!pq || std::memcmp(q.data(), row[d + 1], rows.strip) == 0);
}
#endif

// The builds by the names the command line gives them.
bool BuildNamed(const char* name, ParityBuild* build) {
  struct Named {
    const char* name;
    ParityBuild build;
  };
  for (const Named& n : {Named{"plain", ParityBuild::kPlain}, Named{"avx2", ParityBuild::kAvx2},
                         Named{"avx512", ParityBuild::kAvx512}}) {
    if (std::strcmp(name, n.name) == 0) {
      *build = n.build;
      return true;
    }
  }
  return false;
}

// Puts the named build in use (none: the processor's selection) and says
// which runs and what else the processor could run.
bool ChooseBuild(const char* name) {
  using tolva::device::ParityBuildName;
  const ParityBuild selected = tolva::device::SelectedParityBuild();
  ParityBuild build = selected;
  if (name != nullptr && !BuildNamed(name, &build)) {
    std::fprintf(stderr, "unknown parity build %s (plain, avx2 or avx512)\n", name);
    return false;
  }
  if (!tolva::device::UseParityBuild(build)) {
    std::printf("parity build %s: this processor cannot run it, so it cannot be measured here\n",
                ParityBuildName(build));
    return false;
  }
  std::printf("parity build: %s (%s); the processor runs:", ParityBuildName(build),
              build == selected ? "the processor's selection" : "forced");
  for (ParityBuild b : tolva::device::kParityBuilds)
    if (tolva::device::ProcessorRunsParityBuild(b)) std::printf(" %s", ParityBuildName(b));
  std::printf("; not:");
  for (ParityBuild b : tolva::device::kParityBuilds)
    if (!tolva::device::ProcessorRunsParityBuild(b)) std::printf(" %s", ParityBuildName(b));
  std::printf("\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  if (!ChooseBuild(argc > 2 ? argv[2] : nullptr)) return 2;
#ifdef TOLVA_HAVE_ISAL
  const char* reference = "ISA-L";
#else
  const char* reference = "memcpy";
#endif
  struct Case {
    const char* name;
    bool pq;
    int members;
  };
  int status = 0;
  std::printf("%-22s %8s %14s %14s %8s\n", "stripe row", "strip", "ours MB/s", reference, "ratio");
  for (const Case& c :
       {Case{"RAID5 XOR, 4 members", false, 4}, Case{"RAID5 XOR, 8 members", false, 8},
        Case{"RAID6 P+Q, 5 members", true, 5}, Case{"RAID6 P+Q, 8 members", true, 8},
        Case{"RAID6 P+Q, 16 members", true, 16}}) {
    for (size_t strip : {size_t{4096}, size_t{65536}}) {
      const int data = c.members - (c.pq ? 2 : 1);
      Rows rows(data, strip);
#ifdef TOLVA_HAVE_ISAL
      if (!SameParity(rows, c.pq)) {
        std::printf("%s: parity differs from %s\n", c.name, reference);
        status = 1;
      }
#endif
      // Short runs of each in turn, best of each: the two see the same load
      // from the rest of the machine.
      double ours = 0, ref = 0;
      for (int i = 0; i < kRuns; ++i) {
        ours = std::max(ours, Rate(rows, seconds / kRuns, [&](std::vector<uint8_t*>& row) {
                          Ours(c.pq, row, data, strip);
                        }));
        ref = std::max(ref, Rate(rows, seconds / kRuns, [&](std::vector<uint8_t*>& row) {
                         Reference(c.pq, row, data, strip);
                       }));
      }
      std::printf("%-22s %7zuK %14.0f %14.0f %8.2f\n", c.name, strip / 1024, ours / 1e6, ref / 1e6,
                  ours / ref);
    }
  }
  return status;
}
