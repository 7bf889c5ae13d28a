// The background pass of the secondary grid: the rebuild of rebuilding
// members, the initialisation or resynchronisation of a group, or its
// consistency check, one group at a time, at the group's speed, with the
// progress in the IPC page's progress record and the check's findings in the
// consistency-check event list.

#ifndef TOLVA_ENGINE_GPU_DEVICE_BACKGROUND_PASS_H_
#define TOLVA_ENGINE_GPU_DEVICE_BACKGROUND_PASS_H_

#include <cstdint>

#include "engine/gpu/device/raid_io.h"

namespace tolva::device {

// Chooses the launch's pass from the live records (none when no group needs
// one) and reports its start; called once per launch before the first step.
void StartBackgroundPass(uint8_t* ipc_page);

// One step of the pass on member queue `qid`; false when there is nothing
// (left) to do in this launch.
bool BackgroundStep(uint8_t* ipc_page, int qid, const Scratch& scratch);

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_BACKGROUND_PASS_H_
