// The hand-shake between the GPU thread and the threads that kick it: one
// mutex, the wake signal (kicker to GPU thread), the acknowledgement (GPU
// thread to kicker, counted so a waiter knows its own has come) and the
// flags both sides read.

#ifndef TOLVA_ENGINE_GPU_GPU_THREAD_STATE_H_
#define TOLVA_ENGINE_GPU_GPU_THREAD_STATE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/gpu/gpu_device.h"

namespace tolva {

struct GpuThreadState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ack;
  uint64_t ack_sequence = 0;  // raised by every acknowledgement
  bool running = false;       // cleared by a shutdown kick
  // Set once the GPU thread has parked after a GPU assertion or a stop
  // request: no relaunch will ever acknowledge a kick again.
  bool parked = false;
  // Set by the thread's owner when it ends: a parked thread then returns.
  std::atomic<bool> release_parked{false};
  std::atomic<bool> kernels_stopped{false};
  uint8_t* ipc_page = nullptr;  // host view, 4096 bytes
  BufferEntry ipc_entry;
  int32_t cpu_count = 0;
  int32_t min_queue_count = 65;  // only ever lowered
  // Drive groups whose kernel drive group is destroyed after the next
  // acknowledged kick.
  std::vector<int32_t> pending_destroy;

  // Wakes every kicker waiting for an acknowledgement; the caller holds the
  // mutex.
  void Acknowledge() {
    ++ack_sequence;
    ack.notify_all();
  }
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_GPU_GPU_THREAD_STATE_H_
