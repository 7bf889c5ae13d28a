// Busy processes beside a benchmark, as other work on a shared machine would
// be: while switched on, each spins on arithmetic over a buffer of its own.
// They are processes rather than threads, so that the benchmark's own
// processor time does not count them, and they are made before the
// benchmark starts threads or fills memory: a fork later would mark the
// benchmark's memory copy-on-write under the measurement.
#ifndef TOLVA_BENCH_COMPETING_LOAD_H_
#define TOLVA_BENCH_COMPETING_LOAD_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace bench {

class CompetingLoad {
 public:
  explicit CompetingLoad(int processes);
  ~CompetingLoad();
  CompetingLoad(const CompetingLoad&) = delete;
  CompetingLoad& operator=(const CompetingLoad&) = delete;

  int processes() const { return static_cast<int>(pids_.size()); }
  // The processes spin while on, and sleep while off (as they start).
  void Switch(bool on);

 private:
  std::atomic<uint32_t>* on_;  // shared with the processes
  std::vector<pid_t> pids_;
};

// Switches a load on for the object's life.
class CompetingLoadOn {
 public:
  CompetingLoadOn(CompetingLoad* load, bool on) : load_(on ? load : nullptr) {
    if (load_) load_->Switch(true);
  }
  ~CompetingLoadOn() {
    if (load_) load_->Switch(false);
  }
  CompetingLoadOn(const CompetingLoadOn&) = delete;
  CompetingLoadOn& operator=(const CompetingLoadOn&) = delete;

 private:
  CompetingLoad* load_;
};

}  // namespace bench

#endif  // TOLVA_BENCH_COMPETING_LOAD_H_
