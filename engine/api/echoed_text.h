// A caller's text quoted back in a refusal. The status text travels in the
// reply's trailing metadata, which has a small size limit: a refusal that
// quotes a huge attribute or value whole never reaches the caller, who then
// gets no status at all. The quote is cut, on a character boundary.

#ifndef TOLVA_ENGINE_API_ECHOED_TEXT_H_
#define TOLVA_ENGINE_API_ECHOED_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva {

inline constexpr size_t kEchoedTextLimit = 64;

// `text` itself when it has at most kEchoedTextLimit bytes; otherwise its
// first whole UTF-8 characters within that many bytes followed by "...".
std::string EchoedText(std::string_view text);

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_ECHOED_TEXT_H_
