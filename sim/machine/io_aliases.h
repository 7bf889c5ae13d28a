// Further views of a device's memory-mapped registers. A device model knows
// its registers by the one mapping it made of them (its kernel view); the
// simulated kernel maps the same pages elsewhere too (into a process, into a
// reserved range), and a store through such a view must reach the model as
// a store through its own mapping does. The kernel records each such view
// here while it stands, and whoever wakes a device on a store translates the
// address back first. One table per process: the host executable carries it.
//
// Look-ups take no lock: they are asked of every word a simulated agent
// wakes waiters on, most of which are plain memory.

#ifndef TOLVA_SIM_MACHINE_IO_ALIASES_H_
#define TOLVA_SIM_MACHINE_IO_ALIASES_H_

#include <cstddef>
#include <cstdint>

namespace sim {

// [view, view + bytes) shows the registers whose kernel view starts at
// `original`. False (nothing recorded) when the table is full: stores through
// the view then reach the device only at its next poll.
bool AddIoAlias(const void* view, uint64_t bytes, const void* original);

// The views that overlap [start, start + bytes) are forgotten, before the
// range is unmapped or mapped anew.
void RemoveIoAliasesIn(const void* start, uint64_t bytes);

// The views of registers whose kernel view overlaps [original, original +
// bytes) are forgotten, when those registers go away.
void RemoveIoAliasesOf(const void* original, uint64_t bytes);

// The address in the kernel view that `address` shows, or null when no
// recorded view holds it.
const volatile void* ResolveIoAlias(const volatile void* address);

// Views recorded now.
size_t IoAliasCount();

// Moves on with every view recorded or forgotten: a look-up remembered along
// with it holds while it stays the same.
uint64_t IoAliasGeneration();

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_IO_ALIASES_H_
