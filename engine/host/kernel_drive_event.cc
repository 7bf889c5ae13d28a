/*
 * Splits a raw kernel event into its type and name, copying both out of the buffer.
 */
#include "engine/host/kernel_drive_event.h"

#include <algorithm>
#include <cstring>

namespace tolva {

bool ParseKernelEvent(const uint8_t* data, size_t size, uint32_t* type, std::string* nqn) {
  if (size < sizeof(uint32_t)) return false;
  // Copied bytewise, since the buffer may not be aligned.
  std::memcpy(type, data, sizeof(uint32_t));
  const char* text = reinterpret_cast<const char*>(data + sizeof(uint32_t));
  size_t room = std::min(size - sizeof(uint32_t), kEventNqnBytes);
  nqn->assign(text, strnlen(text, room));
  return true;
}

}  // namespace tolva
