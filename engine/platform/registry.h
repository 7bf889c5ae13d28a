// Registry values the engine reads and sets.

#ifndef TOLVA_ENGINE_PLATFORM_REGISTRY_H_
#define TOLVA_ENGINE_PLATFORM_REGISTRY_H_

namespace tolva {

// Makes sure hardware-accelerated GPU scheduling is on: reads HwSchMode
// under HKLM\SYSTEM\CurrentControlSet\Control\GraphicsDrivers (an absent or
// unreadable value counts as 0) and, unless it is 2, writes 2. `*reboot` is
// true only when it wrote 2: the switch takes effect after a reboot.
void check_hw_sched_mode(bool* reboot);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_REGISTRY_H_
