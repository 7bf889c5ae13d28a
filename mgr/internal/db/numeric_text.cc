/*
 * Orders digit strings by value without converting them, so their length has no 64-bit limit, and
 * registers that order with SQLite through a callback.
 */
#include "mgr/internal/db/numeric_text.h"

#include <algorithm>

namespace tolvamgr::db {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A text of zeros becomes empty, so 0 and 00 tie in value.
std::string_view WithoutLeadingZeros(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// SQLite passes lengths with the bytes and promises no terminating NUL.
int Collate(void*, int a_len, const void* a, int b_len, const void* b) {
  return CompareNumericText(std::string_view(static_cast<const char*>(a), a_len),
                            std::string_view(static_cast<const char*>(b), b_len));
}

}  // namespace

int CompareNumericText(std::string_view a, std::string_view b) {
  bool a_number = AllDigits(a);
  bool b_number = AllDigits(b);
  if (a_number != b_number) return a_number ? -1 : 1;
  if (!a_number) return Sign(a.compare(b));
  std::string_view av = WithoutLeadingZeros(a);
  std::string_view bv = WithoutLeadingZeros(b);
  // Without leading zeros, more digits means a larger value: 10 beats 9, though byte order says
  // otherwise.
  if (av.size() != bv.size()) return av.size() < bv.size() ? -1 : 1;
  if (int c = av.compare(bv); c != 0) return Sign(c);
  // Equal values fall back to full length, 7 before 007, so only identical texts compare equal.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int RegisterNumericText(sqlite3* db) {
  return sqlite3_create_collation(db, kNumericTextCollation, SQLITE_UTF8, nullptr, Collate);
}

}  // namespace tolvamgr::db
