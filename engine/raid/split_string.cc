/*
 * Cuts a text into its non-empty fields by skipping a run of delimiters, then taking everything up
 * to the next one; "a,b;;c" with ",;" gives a, b and c.
 */
#include "engine/raid/split_string.h"

namespace tolva {

void split_string(std::string_view text, std::string_view delimiters,
                  std::vector<std::string>* fields) {
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find_first_not_of(delimiters, pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string_view::npos) end = text.size();
    fields->emplace_back(text.substr(begin, end - begin));
    found = true;
    pos = end;
  }
  if (!found) fields->emplace_back(text);
}

}  // namespace tolva
