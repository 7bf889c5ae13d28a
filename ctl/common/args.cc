/*
 * Turns the positional words of a command line into ids, device names and attribute values, and
 * words the complaints about them. A comma list is cut into items, an item is read as a range or
 * else as one number, and numbers stay in 64 bits until compared with their bounds, so a large
 * input cannot wrap into an accepted id. The bounded expanders take min and max from the caller,
 * while the ParseRangedStr2 pair relies on the type's limits and kMaxRangeIds. Ids reach the
 * caller's vector only on success. CheckValidAttr needs its word count checked beforehand.
 */
#include "ctl/common/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tolvactl {

namespace {

// Empty text is not a number; SplitRange and IsIdListText rely on that to refuse "3-", "-5" and
// "1,".
bool IsDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole decimal number with an optional sign; false when it is none or exceeds 64 bits.
bool ParseWholeNumber(const std::string& text, int64_t* value) {
  size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // strtoll alone would skip leading blanks and stop quietly at trailing text, so everything after
  // the sign is checked here first. A lone "+" leaves an empty rest and fails.
  if (!IsDigits(text.substr(digits))) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = parsed;
  return true;
}

// Digits of at most 19 places read exactly; longer runs read as a value beyond every bound.
int64_t DigitsValue(const std::string& digits) {
  // Eighteen digits stay below INT64_MAX whatever they are. Anything longer, leading zeros
  // included, becomes INT64_MAX, which the callers' upper bound then refuses.
  if (digits.size() > 18) return INT64_MAX;
  return std::strtoll(digits.c_str(), nullptr, 10);
}

// "digits-digits" as the whole word.
bool SplitRange(const std::string& word, std::string* start, std::string* end) {
  // The first dash splits the word, so "1-2-3" gives "1" and "2-3" and fails, and "-5" fails on
  // its empty start. Both outputs are written even when the result is false.
  size_t dash = word.find('-');
  if (dash == std::string::npos) return false;
  *start = word.substr(0, dash);
  *end = word.substr(dash + 1);
  return IsDigits(*start) && IsDigits(*end);
}

// Items of digits or digits-digits joined by ",", nothing else.
bool IsIdListText(const std::string& text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // On the last item comma is npos, and the huge count is cut by substr to the rest of the text.
    // After a trailing comma, start equals the size and the item is empty.
    std::string item = text.substr(start, comma - start);
    std::string a, b;
    if (!IsDigits(item) && !SplitRange(item, &a, &b)) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Collects the digit groups and drops what lies between them: "x1-3" gives "1" and "3".
std::vector<std::string> DigitRuns(const std::string& word) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(run);
  return runs;
}

// Keeps the order of first occurrence. The search is linear, so the cost grows with the square of
// the number of ids.
template <typename T>
void AppendNew(T value, std::vector<T>* ids) {
  if (std::find(ids->begin(), ids->end(), value) == ids->end()) ids->push_back(value);
}

// Appends start..end (nothing when start > end) when both fit below `limit` and the range
// holds at most kMaxRangeIds ids.
template <typename T>
bool AppendRange(const std::string& start_text, const std::string& end_text, int64_t limit,
                 std::vector<T>* ids) {
  int64_t start = DigitsValue(start_text);
  int64_t end = DigitsValue(end_text);
  // The limit itself is allowed. This test comes before the subtraction below, which therefore
  // cannot overflow even when DigitsValue returned INT64_MAX.
  if (start > limit || end > limit) return false;
  // Both ends count: 1-1024 holds 1024 ids and passes, 0-1024 holds 1025 and is refused.
  if (end >= start && end - start + 1 > kMaxRangeIds) return false;
  // The counter is 64 bits wide because a uint32_t one would wrap after UINT32_MAX and never end
  // the loop.
  for (int64_t id = start; id <= end; ++id) AppendNew(static_cast<T>(id), ids);
  return true;
}

}  // namespace

std::string ListText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? " " : "") + items[i];
  return text + "]";
}

Status ReadInt32(const std::string& word, int32_t* value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(word.c_str(), &end, 10);
  // Syntax is judged before range, so "12x" is an invalid number while a long run of digits is out
  // of range. Empty text needs its own test because strtoll leaves end at the terminator there
  // too.
  if (word.empty() || *end != '\0' || word[0] == ' ') {
    return Status::Plain(fmt::format("invalid number \"{}\"", word));
  }
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
    return Status::Plain(fmt::format("number \"{}\" out of range", word));
  }
  *value = static_cast<int32_t>(parsed);
  return Status();
}

// The final cast keeps the value only if the caller's min and max lie within 0 and UINT32_MAX. A
// number beyond 64 bits is reported as invalid, not as out of range.
Status RangedAtoi(const std::string& text, int64_t min, int64_t max, uint32_t* id) {
  int64_t value = 0;
  if (!ParseWholeNumber(text, &value)) {
    return Status::Plain(fmt::format("invalid number \"{}\"", text));
  }
  if (value < min || value > max) {
    return Status::Plain(fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, value));
  }
  *id = static_cast<uint32_t>(value);
  return Status();
}

Status ExpandRangeId(const std::string& item, int64_t min, int64_t max,
                     std::vector<uint32_t>* ids) {
  std::string start_text, end_text;
  // "-1" is not a range, since its start is empty; it falls through to RangedAtoi and gets the
  // out-of-range message.
  if (SplitRange(item, &start_text, &end_text)) {
    int64_t start = DigitsValue(start_text);
    int64_t end = DigitsValue(end_text);
    // With start <= end established, one test at each side bounds the whole range. A reversed
    // range is an error here, whereas AppendRange takes it as empty.
    if (start > end || start < min || end > max) {
      return Status::Plain(
          fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, item));
    }
    for (int64_t id = start; id <= end; ++id) ids->push_back(static_cast<uint32_t>(id));
    return Status();
  }
  uint32_t id = 0;
  Status status = RangedAtoi(item, min, max, &id);
  if (!status.ok()) return status;
  ids->push_back(id);
  return Status();
}

Status ExpandRangeIdList(const std::string& word, int64_t min, int64_t max,
                         std::vector<uint32_t>* ids) {
  // Items gather in a local vector, so an error in a later item leaves the caller's ids as they
  // were. An empty item, as in "1,,2", fails as an invalid number.
  std::vector<uint32_t> expanded;
  size_t start = 0;
  while (true) {
    size_t comma = word.find(',', start);
    Status status = ExpandRangeId(word.substr(start, comma - start), min, max, &expanded);
    if (!status.ok()) return status;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ids->insert(ids->end(), expanded.begin(), expanded.end());
  return Status();
}

// Replaces the contents of ids, unlike ExpandRangeIdList, which appends. Words 0-2 and 1,5 expand
// to 0 1 2 1 5 and end as 0 1 2 5.
Status ExpandRangeIdListArgs(const std::vector<std::string>& words, int64_t min, int64_t max,
                             std::vector<uint32_t>* ids) {
  std::vector<uint32_t> all;
  for (const auto& word : words) {
    Status status = ExpandRangeIdList(word, min, max, &all);
    if (!status.ok()) return status;
  }
  std::vector<uint32_t> unique;
  for (uint32_t id : all) AppendNew(id, &unique);
  *ids = std::move(unique);
  return Status();
}

Status ParseRangedStr2Int32(const std::vector<std::string>& words, std::vector<int32_t>* ids) {
  std::vector<int32_t> out;
  for (const auto& word : words) {
    std::string start, end;
    // Neither end of a range can carry a sign: "-3-5" has an empty start, then fails as a single
    // number and is refused, while "-5" alone reads as minus five.
    if (SplitRange(word, &start, &end)) {
      if (!AppendRange(start, end, INT32_MAX, &out)) return Status::Plain(word);
      continue;
    }
    int64_t value = 0;
    bool has_digit =
        std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!has_digit || !ParseWholeNumber(word, &value) || value < INT32_MIN || value > INT32_MAX) {
      return Status::Plain(word);
    }
    AppendNew(static_cast<int32_t>(value), &out);
  }
  *ids = std::move(out);
  return Status();
}

Status ParseRangedStr2Uint32(const std::vector<std::string>& words, std::vector<uint32_t>* ids) {
  std::vector<uint32_t> out;
  for (const auto& word : words) {
    bool has_range = false;
    for (size_t dash = word.find('-'); dash != std::string::npos; dash = word.find('-', dash + 1)) {
      // A dash counts as a range only between two digits, which keeps "-5" out. The cast matters
      // because isdigit is undefined for negative char values.
      if (dash > 0 && std::isdigit(static_cast<unsigned char>(word[dash - 1])) &&
          dash + 1 < word.size() && std::isdigit(static_cast<unsigned char>(word[dash + 1]))) {
        has_range = true;
      }
    }
    if (has_range) {
      std::vector<std::string> runs = DigitRuns(word);
      // Text around the two numbers is ignored, so "x1-3" stands for 1 2 3, but "1-2-3" has three
      // runs and is refused. The Int32 reader accepts neither.
      if (runs.size() != 2 || !AppendRange(runs[0], runs[1], UINT32_MAX, &out)) {
        return Status::Plain(word);
      }
      continue;
    }
    int64_t value = 0;
    // A minus sign is refused outright, even in "-0"; a leading plus is accepted.
    bool unsigned_digits =
        IsDigits(word) || (word.size() > 1 && word[0] == '+' && IsDigits(word.substr(1)));
    if (!unsigned_digits || !ParseWholeNumber(word, &value) || value > UINT32_MAX) {
      return Status::Plain(word);
    }
    AppendNew(static_cast<uint32_t>(value), &out);
  }
  *ids = std::move(out);
  return Status();
}

std::string MinArgs(const std::vector<std::string>& words, int n) {
  if (static_cast<int>(words.size()) >= n) return "";
  return fmt::format("Requires at least {} argument(s)", n);
}

std::string ExactArgs(const std::vector<std::string>& words, int n) {
  if (static_cast<int>(words.size()) == n) return "";
  return fmt::format("Requires exactly {} argument(s)", n);
}

// Reports the first word that starts with none of the prefixes. With no words the check passes;
// with no prefixes any word fails.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& words) {
  for (const auto& word : words) {
    bool accepted = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
      // Searching backwards from position 0 can match only at the start, which makes this a plain
      // starts-with test.
      return word.rfind(prefix, 0) == 0;
    });
    if (!accepted) return fmt::format("Invalid prefix: {} (Expects: {})", word, ListText(prefixes));
  }
  return "";
}

std::string CheckUtf8Words(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (!tolva::IsValidUtf8(word)) return "Invalid argument: " + word + " is not UTF-8 text";
  }
  return "";
}

// An allowed entry such as 0...7 admits an id list whose ids all lie in 0 to 7; an entry without
// digits on both sides of the dots must equal the value exactly.
bool IsValidVal(const std::string& value, const std::string& allowed) {
  size_t dots = allowed.find("...");
  if (dots != std::string::npos) {
    std::string lo = allowed.substr(0, dots);
    std::string hi = allowed.substr(dots + 3);
    if (IsDigits(lo) && IsDigits(hi)) {
      std::vector<uint32_t> ids;
      // The text test comes first because the expander also takes signs: "+3" would pass it but is
      // refused here. The expanded ids are discarded.
      return IsIdListText(value) &&
             ExpandRangeIdList(value, DigitsValue(lo), DigitsValue(hi), &ids).ok();
    }
  }
  return value == allowed;
}

std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& words) {
  // at() throws when fewer than two words are given, so the caller checks the count first.
  const std::string& attr = words.at(0);
  const std::string& value = words.at(1);
  auto found = table.find(attr);
  if (found == table.end()) {
    std::vector<std::string> names;
    // The map iterates in key order, so the message lists the names sorted.
    for (const auto& [name, values] : table) names.push_back(name);
    return fmt::format("Unknown attribute: {} (Expects: {})", attr, ListText(names));
  }
  for (const auto& allowed : found->second) {
    if (IsValidVal(value, allowed)) return "";
  }
  return fmt::format("Invalid {} value: {} (Expects: {})", attr, value, ListText(found->second));
}

// Only the leading type is examined; "nqn." with nothing after it passes.
bool IsValidGUID(const std::string& text) {
  return text.rfind("nqn.", 0) == 0 || text.rfind("t10.", 0) == 0 || text.rfind("naa.", 0) == 0;
}

Status ExpandRangeArg(const std::vector<std::string>& prefixes, const std::string& word,
                      int64_t min, int64_t max, std::vector<std::string>* devices) {
  for (const auto& prefix : prefixes) {
    // The prefix test must stay on the left: substr throws when the prefix is longer than the
    // word. A rest such as "0n1" is no id list, so that word moves on to the next prefix.
    if (word.rfind(prefix, 0) != 0 || !IsIdListText(word.substr(prefix.size()))) continue;
    size_t first_digit = word.find_first_of("0123456789");
    std::string leading = word.substr(0, first_digit);
    std::vector<uint32_t> ids;
    Status status = ExpandRangeIdList(word.substr(first_digit), min, max, &ids);
    if (!status.ok()) return status;
    // Reached once the whole list has expanded, so an error adds no devices. "/dev/nvme0-2,5"
    // yields four words, each the leading text plus one id.
    for (uint32_t id : ids) devices->push_back(leading + std::to_string(id));
    return Status();
  }
  // No bounds apply to a word kept whole.
  devices->push_back(word);
  return Status();
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string text = "\n<Attribute> <Value>:";
  for (const auto& [attr, values] : table) {
    text += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      // Later values line up under the first: two blanks before the name and two characters for ":
      // " make the 4. For hotspare that is 8 + 4 = 12 blanks.
      text +=
          i == 0 ? "  " + attr + ": " + values[i] : std::string(attr.size() + 4, ' ') + values[i];
      text += "\n";
    }
  }
  return text;
}

void ReplaceExistIDs(AttrTable* table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
  for (auto& [attr, values] : *table) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::vector<std::string>* ids = values[i] == "<DG_ID>"   ? &dg_ids
                                            : values[i] == "<PD_ID>" ? &pd_ids
                                                                     : nullptr;
      if (ids == nullptr) continue;
      // The last value fills the placeholder's slot and the ids go to the end, so order is not
      // kept: none, <DG_ID>, global with ids 0 and 1 becomes none, global, 0, 1. With no ids the
      // placeholder just disappears.
      values[i] = values.back();
      values.pop_back();
      values.insert(values.end(), ids->begin(), ids->end());
    }
  }
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& prefix) {
  std::vector<std::string> matched;
  for (const auto& candidate : candidates) {
    if (candidate.rfind(prefix, 0) == 0) matched.push_back(candidate);
  }
  return matched;
}

// Works on its own copy of the candidates. Each typed word removes at most one equal candidate,
// and the last one takes its place, so order changes.
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& typed) {
  for (const auto& word : typed) {
    auto found = std::find(candidates.begin(), candidates.end(), word);
    if (found == candidates.end()) continue;
    *found = candidates.back();
    candidates.pop_back();
  }
  return candidates;
}

std::vector<std::string> CompleteValidAttr(const AttrTable& table,
                                           const std::vector<std::string>& typed,
                                           const std::string& prefix,
                                           CompletionDirective* directive) {
  *directive = CompletionDirective::kNoFileComp;
  if (typed.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return GetAllMatchedPrefix(names, prefix);
  }
  auto found = table.find(typed[0]);
  if (typed.size() == 1 && found != table.end()) {
    // With nothing typed yet, all values are listed under kNoFileComp; once a prefix exists the
    // directive becomes kNoSpace, even if nothing matches.
    if (prefix.empty()) return found->second;
    *directive = CompletionDirective::kNoSpace;
    return GetAllMatchedPrefix(found->second, prefix);
  }
  // An unknown attribute, or a value already typed, leaves nothing to offer.
  return {};
}

std::vector<std::string> CompleteRemaining(const std::vector<std::string>& candidates,
                                           const std::vector<std::string>& typed,
                                           const std::string& prefix,
                                           CompletionDirective* directive) {
  // The directive depends on this count, not on the prefix matches: two left with one matching
  // still gives kNoFileComp.
  std::vector<std::string> remaining = RemoveExistArgs(candidates, typed);
  *directive =
      remaining.size() <= 1 ? CompletionDirective::kNoSpace : CompletionDirective::kNoFileComp;
  return GetAllMatchedPrefix(remaining, prefix);
}

}  // namespace tolvactl
