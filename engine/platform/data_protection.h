// Secrets sealed with the data-protection secret of this machine: any process
// of the machine can open them, no other machine can, and a changed byte
// makes them unreadable rather than wrong.

#ifndef TOLVA_ENGINE_PLATFORM_DATA_PROTECTION_H_
#define TOLVA_ENGINE_PLATFORM_DATA_PROTECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

// `context` is sealed with the bytes and must be given again to open them:
// a blob moved to another context does not open. Both return 0, or the
// Windows error of the failed call (`*out` is then left as it was).
uint32_t protect_for_machine(std::string_view clear, std::string_view context, std::string* blob);
uint32_t unprotect_for_machine(std::string_view blob, std::string_view context, std::string* clear);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_DATA_PROTECTION_H_
