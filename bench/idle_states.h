// Holds the processors out of their sleeping idle states for as long as the
// object lives, through the kernel's power-management latency request: an idle
// processor then polls instead of halting. On a virtual machine a halted
// processor costs each thread it is asked to wake tens of microseconds (the
// hypervisor must run it again), and a path whose stages are threads pays that
// at every hand-off; a measurement of the path would measure the halting.
#ifndef TOLVA_BENCH_IDLE_STATES_H_
#define TOLVA_BENCH_IDLE_STATES_H_

namespace bench {

class PollingIdle {
 public:
  PollingIdle();
  ~PollingIdle();
  PollingIdle(const PollingIdle&) = delete;
  PollingIdle& operator=(const PollingIdle&) = delete;

  // False when the request could not be made (no access to the device).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace bench

#endif  // TOLVA_BENCH_IDLE_STATES_H_
