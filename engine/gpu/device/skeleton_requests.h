// Requests a test makes of the kernels to drive the IPC page protocol from
// the GPU's side: silence warps, and once per new sequence number write
// drive reports, DMA error counts, consistency-check events, a printf record
// or the assertion word. The requests live in the device variable
// "skeleton_requests".

#ifndef TOLVA_ENGINE_GPU_DEVICE_SKELETON_REQUESTS_H_
#define TOLVA_ENGINE_GPU_DEVICE_SKELETON_REQUESTS_H_

#include <cstdint>

namespace tolva::device {

struct SkeletonRequests {
  uint32_t sequence = 0;               // the one-shot requests below run once per value
  uint32_t silenced_primary[20] = {};  // bit w: warp w of that block stops answering
  uint32_t silenced_secondary[4] = {};
  int32_t drive_report[32] = {};  // written when drive_report_valid bit i is set
  uint32_t drive_report_valid = 0;
  uint32_t dma_errors[32] = {};  // written when dma_errors_valid bit i is set
  uint32_t dma_errors_valid = 0;
  uint32_t cc_event_count = 0;  // events appended to the event list
  uint64_t cc_events[16] = {};
  uint32_t assert_flag = 0;     // non-zero: the kernels assert
  char printf_format[64] = {};  // non-empty: one printf record of block 0
  uint32_t printf_arg = 0;
};

// Hands `requests` to the kernels: 0 or the CUDA error.
int PostSkeletonRequests(const SkeletonRequests& requests);

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_SKELETON_REQUESTS_H_
