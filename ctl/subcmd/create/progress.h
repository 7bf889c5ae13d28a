// The dots that the slow create calls print while they wait: a second thread writes "." to
// standard output once a second until the call returns.
#ifndef TOLVA_CTL_SUBCMD_CREATE_PROGRESS_H_
#define TOLVA_CTL_SUBCMD_CREATE_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvactl {

class ProgressDots {
 public:
  // Nothing is written when `quiet`.
  explicit ProgressDots(bool quiet, std::chrono::milliseconds period = std::chrono::seconds(1));
  // Stops the thread: no dot is written once this returns.
  ~ProgressDots();

  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  void Stop();

 private:
  void Run();

  const bool quiet_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_CREATE_PROGRESS_H_
