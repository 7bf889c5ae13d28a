// Splitting a tool's output into its blank-separated fields.

#ifndef TOLVA_ENGINE_RAID_SPLIT_STRING_H_
#define TOLVA_ENGINE_RAID_SPLIT_STRING_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolva {

// Appends every non-empty run of characters between `delimiters` to `fields`,
// in order. A text without such a run (empty, or delimiters only) is appended
// whole as the single field.
void split_string(std::string_view text, std::string_view delimiters,
                  std::vector<std::string>* fields);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_SPLIT_STRING_H_
