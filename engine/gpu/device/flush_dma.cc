// Device module flush_dma: it registers nothing the host uses. The members'
// write-cache flushes are sent by the data path (raid_io) when a virtual
// drive is flushed.

#include "engine/gpu/device/device_module.h"

namespace tolva::device {
namespace {

void RegisterFlushDma(void**) {}

const bool kFlushDmaAnnounced = AnnounceModule(RegisterFlushDma);

}  // namespace
}  // namespace tolva::device
