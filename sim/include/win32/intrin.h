// The processor identification intrinsic. The simulated processor answers
// the brand-text leaves from the "cpu" section of machine.json,
//
//   "cpu": {"brand": "<brand text, at most 48 bytes>"}
//
// (a machine without it has a default brand); every other leaf answers
// zeros, and leaf 0x80000000 names 0x80000004 as the highest extended leaf.

#ifndef TOLVA_SIM_WIN32_INTRIN_H_
#define TOLVA_SIM_WIN32_INTRIN_H_

// cpuInfo receives EAX, EBX, ECX and EDX of leaf `function_id`.
void __cpuid(int cpuInfo[4], int function_id);

#endif  // TOLVA_SIM_WIN32_INTRIN_H_
