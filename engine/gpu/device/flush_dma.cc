// Device module flush_dma: write-cache flushes of the member drives, run by
// the data path; nothing in it is launched by the host.

#include "engine/gpu/device/device_module.h"

namespace tolva::device {
namespace {

void Register(void**) {}

const bool kAnnounced = AnnounceModule(Register);

}  // namespace
}  // namespace tolva::device
