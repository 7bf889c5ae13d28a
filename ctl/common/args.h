// The shared vocabulary of positional arguments: ids singly, as ranges (0-2) or comma lists
// (0-2,5), device words with a known prefix and an optional range (/dev/nvme0-3),
// attribute/value pairs checked against a table, argument counts, drive identifiers, and the
// candidate lists of shell completion. Errors carry no status; the commands make them status-3
// results.
#ifndef TOLVA_CTL_COMMON_ARGS_H_
#define TOLVA_CTL_COMMON_ARGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ctl/common/completion_directive.h"
#include "ctl/common/status.h"

namespace tolvactl {

// The most ids one range word of the unbounded readers may stand for.
inline constexpr int64_t kMaxRangeIds = 1024;

// "[a b c]": a list as the messages show it.
std::string ListText(const std::vector<std::string>& items);

// The whole word as one signed 32-bit decimal number; the reader's complaint otherwise.
Status ReadInt32(const std::string& word, int32_t* value);

// One decimal number (optional sign) within [min, max].
Status RangedAtoi(const std::string& text, int64_t min, int64_t max, uint32_t* id);
// One id or a range "a-b" within [min, max].
Status ExpandRangeId(const std::string& item, int64_t min, int64_t max, std::vector<uint32_t>* ids);
// Items joined by ","; duplicates kept.
Status ExpandRangeIdList(const std::string& word, int64_t min, int64_t max,
                         std::vector<uint32_t>* ids);
// Every word's ids without duplicates, first occurrence first.
Status ExpandRangeIdListArgs(const std::vector<std::string>& words, int64_t min, int64_t max,
                             std::vector<uint32_t>* ids);

// Words such as 2 or 0-3, without bounds; a refused word is the error's text. A number beyond
// 32 bits and a range of more than kMaxRangeIds ids are refused.
Status ParseRangedStr2Int32(const std::vector<std::string>& words, std::vector<int32_t>* ids);
Status ParseRangedStr2Uint32(const std::vector<std::string>& words, std::vector<uint32_t>* ids);

// Each returns the empty text when the words pass, else the message.
std::string MinArgs(const std::vector<std::string>& words, int n);
std::string ExactArgs(const std::vector<std::string>& words, int n);
std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& words);
// The engine's text fields carry UTF-8 only: a word with other bytes could not be sent.
std::string CheckUtf8Words(const std::vector<std::string>& words);

using AttrTable = std::map<std::string, std::vector<std::string>>;

std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& words);
bool IsValidVal(const std::string& value, const std::string& allowed);
bool IsValidGUID(const std::string& text);

// The device words that `word` stands for: the first ranged prefix it matches followed by an id
// list expands to one word per id; any other word stands for itself.
Status ExpandRangeArg(const std::vector<std::string>& prefixes, const std::string& word,
                      int64_t min, int64_t max, std::vector<std::string>* devices);

std::string GenerateValidAttrStr(const AttrTable& table);
void ReplaceExistIDs(AttrTable* table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& prefix);
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& typed);
std::vector<std::string> CompleteValidAttr(const AttrTable& table,
                                           const std::vector<std::string>& typed,
                                           const std::string& prefix,
                                           CompletionDirective* directive);
// The candidates not yet typed that start with `prefix`. No space follows a completed word when
// at most one candidate remained before the prefix filter (the list is then complete).
std::vector<std::string> CompleteRemaining(const std::vector<std::string>& candidates,
                                           const std::vector<std::string>& typed,
                                           const std::string& prefix,
                                           CompletionDirective* directive);

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_ARGS_H_
