/*
 * Wraps the C calls that create, update, fetch from and inspect statistics files. Each call gets C
 * copies of its texts that outlive the call, and the text it returns goes through TakeError, which
 * frees it and makes an error value of it. Fetch copies the source names out of library memory but
 * leaves the sample array where it is, handing its ownership to FetchResult.
 */
#include "mgr/internal/rrd/binding.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "mgr/internal/rrd/rrd_c.h"

namespace tolvamgr::rrd {
namespace {

using std::chrono::seconds;

// The copy comes from strdup, so its owner must release it with std::free. It is never null,
// because a failed allocation aborts.
char* CText(const std::string& text) {
  char* copy = strdup(text.c_str());
  if (copy == nullptr) std::abort();
  return copy;
}

// C texts of a list of strings, freed when the list goes.
class CTextArray {
 public:
  explicit CTextArray(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) texts_.push_back(CText(t));
  }
  ~CTextArray() {
    for (char* t : texts_) std::free(t);
  }
  // A copied list would free the same texts twice.
  CTextArray(const CTextArray&) = delete;
  CTextArray& operator=(const CTextArray&) = delete;

  int size() const { return static_cast<int>(texts_.size()); }
  const char** data() { return const_cast<const char**>(texts_.data()); }

 private:
  std::vector<char*> texts_;
};

TimePoint FromUnix(time_t t) {
  return TimePoint(seconds(t));
}

}  // namespace

common::Error TakeError(char* copy) {
  // A null pointer and an empty text both mean success; the empty one still has to be freed.
  if (copy == nullptr) return {};
  std::string text(copy);
  std::free(copy);
  if (text.empty()) return {};
  return LibraryError(std::move(text));
}

common::Error Creator::Create() const {
  std::unique_ptr<char, void (*)(void*)> name(CText(filename), std::free);
  CTextArray argv(args);
  return TakeError(rrdCreate(name.get(), static_cast<unsigned long>(step.count()),
                             static_cast<time_t>(UnixSeconds(start)), argv.size(), argv.data()));
}

// Without a template the pointer stays null, and rrdUpdate is handed that null.
Updater::Updater(const std::string& filename, std::optional<std::string> tmplt)
    : filename_(CText(filename), std::free),
      template_(tmplt ? CText(*tmplt) : nullptr, std::free) {}

common::Error Updater::Update(const std::vector<std::string>& args) const {
  CTextArray argv(args);
  return TakeError(rrdUpdate(filename_.get(), template_.get(), argv.size(), argv.data()));
}

// The members' default initialisers have already set values to null, so the assignment finds
// nothing to free.
FetchResult::FetchResult(FetchResult&& other) noexcept {
  *this = std::move(other);
}

FetchResult& FetchResult::operator=(FetchResult&& other) noexcept {
  // Without this test a self-move would free the array it is meant to keep.
  if (this == &other) return *this;
  FreeValues();
  Filename = std::move(other.Filename);
  Cf = std::move(other.Cf);
  Start = other.Start;
  End = other.End;
  Step = other.Step;
  DsNames = std::move(other.DsNames);
  RowCnt = other.RowCnt;
  // The source keeps its RowCnt, but with a null array its ValueCount is 0 and its destructor
  // frees nothing.
  values = std::exchange(other.values, nullptr);
  return *this;
}

size_t FetchResult::ValueCount() const {
  // A negative row count would turn into a huge size in the cast below.
  if (values == nullptr || RowCnt <= 0) return 0;
  return static_cast<size_t>(RowCnt) * DsNames.size();
}

void FetchResult::FreeValues() {
  if (values != nullptr) rrdFree(values);
  // Clearing the pointer lets the destructor run after an explicit call without a second release.
  values = nullptr;
}

FetchResult Fetch(const std::string& filename, const std::string& cf, TimePoint start,
                  TimePoint end, seconds step, common::Error* err) {
  FetchResult result;
  result.Filename = filename;
  result.Cf = cf;
  result.Start = start;
  result.End = end;
  result.Step = step;

  std::unique_ptr<char, void (*)(void*)> name(CText(filename), std::free);
  std::unique_ptr<char, void (*)(void*)> cf_text(CText(cf), std::free);
  time_t c_start = static_cast<time_t>(UnixSeconds(start));
  time_t c_end = static_cast<time_t>(UnixSeconds(end));
  unsigned long c_step = static_cast<unsigned long>(step.count());
  // Zero and null to begin with, so the failure path releases just what the call filled in.
  unsigned long ds_count = 0;
  char** names = nullptr;
  double* data = nullptr;
  int ret = 0;
  *err = TakeError(rrdFetch(&ret, name.get(), cf_text.get(), &c_start, &c_end, &c_step, &ds_count,
                            &names, &data));
  if (*err || ret != 0) {
    // A failing fetch may still have handed something out.
    if (names != nullptr) {
      for (unsigned long i = 0; i < ds_count; ++i) rrdFree(names[i]);
      rrdFree(names);
    }
    if (data != nullptr) rrdFree(data);
    // A nonzero ret without a text still becomes an error, so callers need to test err alone.
    if (!*err) *err = LibraryError("fetch failed");
    result.RowCnt = 0;
    return result;
  }
  for (unsigned long i = 0; i < ds_count; ++i) {
    // The name is copied before its original is freed on the next line.
    result.DsNames.emplace_back(arrayGetCString(names, static_cast<int>(i)));
    rrdFree(names[i]);
  }
  rrdFree(names);
  result.Start = FromUnix(c_start);
  result.End = FromUnix(c_end);
  result.Step = seconds(c_step);
  // Uses the range and step as the call left them, not as requested. From 100 to 120 at step 5
  // gives 20 / 5 + 1 = 5 rows; a zero step gives none instead of dividing by zero.
  result.RowCnt = c_step == 0 ? 0 : (c_end - c_start) / static_cast<time_t>(c_step) + 1;
  result.values = data;
  return result;
}

common::Error Info(const std::string& filename) {
  std::unique_ptr<char, void (*)(void*)> name(CText(filename), std::free);
  return TakeError(rrdInfo(name.get()));
}

}  // namespace tolvamgr::rrd
