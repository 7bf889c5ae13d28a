#include "ctl/subcmd/create/progress.h"

#include <cstdio>

namespace tolvactl {

ProgressDots::ProgressDots(bool quiet, std::chrono::milliseconds period)
    : quiet_(quiet), period_(period), thread_([this] { Run(); }) {}

ProgressDots::~ProgressDots() {
  Stop();
}

void ProgressDots::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The hand-over: the main thread goes on only after the thread has taken the signal.
  if (thread_.joinable()) thread_.join();
}

void ProgressDots::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::chrono::steady_clock::now() + period_;
  while (!wake_.wait_until(lock, next, [this] { return stop_; })) {
    next += period_;
    if (quiet_) continue;
    std::fputs(".", stdout);
    std::fflush(stdout);
  }
}

}  // namespace tolvactl
