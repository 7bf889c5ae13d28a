// The high-resolution counter (nanoseconds of the monotonic clock).

#ifndef TOLVA_SIM_WIN32_PROFILEAPI_H_
#define TOLVA_SIM_WIN32_PROFILEAPI_H_

#include "minwindef.h"

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

#endif  // TOLVA_SIM_WIN32_PROFILEAPI_H_
