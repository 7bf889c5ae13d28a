#include "kernel/tolvanvme/locked_buffers.h"

namespace tolvanvme {
namespace {

// Room for every request Storport keeps outstanding on a few adapters at once.
constexpr uint64_t kSlots = 1024;
// A slot whose holder or taker is between its two writes.
constexpr LONG64 kSlotBusy = -1;

struct HeldBuffer {
  volatile LONG64 ticket;  // 0 free
  PMDL mdl;
};

HeldBuffer g_held[kSlots];
volatile LONG64 g_sequence = 0;

}  // namespace

uint64_t hold_locked_buffer(PMDL mdl) {
  auto sequence = static_cast<uint64_t>(InterlockedExchangeAdd64(&g_sequence, 1) + 1);
  for (uint64_t i = 0; i < kSlots; ++i) {
    uint64_t at = (sequence + i) % kSlots;
    HeldBuffer& slot = g_held[at];
    if (InterlockedCompareExchange64(&slot.ticket, kSlotBusy, 0) != 0) continue;
    slot.mdl = mdl;
    // The slot index is the ticket's remainder; the sequence keeps it unique.
    auto ticket = static_cast<LONG64>(sequence * kSlots + at);
    InterlockedExchange64(&slot.ticket, ticket);
    return static_cast<uint64_t>(ticket);
  }
  return 0;
}

PMDL take_locked_buffer(uint64_t ticket) {
  if (ticket < kSlots || static_cast<LONG64>(ticket) < 0) return nullptr;
  HeldBuffer& slot = g_held[ticket % kSlots];
  auto t = static_cast<LONG64>(ticket);
  if (InterlockedCompareExchange64(&slot.ticket, kSlotBusy, t) != t) return nullptr;
  PMDL mdl = slot.mdl;
  slot.mdl = nullptr;
  InterlockedExchange64(&slot.ticket, 0);
  return mdl;
}

}  // namespace tolvanvme
