// The statistics library in C++ terms: argument texts in, the library's error text out as an
// error value, and what the library hands out released exactly once.
#ifndef TOLVA_MGR_INTERNAL_RRD_BINDING_H_
#define TOLVA_MGR_INTERNAL_RRD_BINDING_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/rrd/value_text.h"

namespace tolvamgr::rrd {

// The library's error text as an error value.
class LibraryError : public common::ErrorValue {
 public:
  explicit LibraryError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Turns a C copy of an error text (or none) into an error value and frees the copy.
common::Error TakeError(char* copy);

struct Creator {
  std::string filename;
  TimePoint start;
  std::chrono::seconds step{5};
  std::vector<std::string> args;

  common::Error Create() const;
};

// Holds its file name and optional template as C texts of its own.
class Updater {
 public:
  explicit Updater(const std::string& filename, std::optional<std::string> tmplt = std::nullopt);
  // Appends the samples given as texts ("<unix seconds>:<v1>:<v2>...").
  common::Error Update(const std::vector<std::string>& args) const;

 private:
  std::unique_ptr<char, void (*)(void*)> filename_;
  std::unique_ptr<char, void (*)(void*)> template_;
};

// What a fetch answers. The values are the library's array, row after row with one column
// per data source, released when the result goes (or by FreeValues).
struct FetchResult {
  FetchResult() = default;
  FetchResult(FetchResult&& other) noexcept;
  FetchResult& operator=(FetchResult&& other) noexcept;
  FetchResult(const FetchResult&) = delete;
  FetchResult& operator=(const FetchResult&) = delete;
  ~FetchResult() { FreeValues(); }

  std::string Filename;
  std::string Cf;
  TimePoint Start;
  TimePoint End;
  std::chrono::seconds Step{0};
  std::vector<std::string> DsNames;
  int64_t RowCnt = 0;
  double* values = nullptr;

  // The value count: RowCnt rows of one column per data source.
  size_t ValueCount() const;
  void FreeValues();
};

// Reads the consolidated values `cf` of `filename` from start to end at `step`. On a library
// error the result holds the requested start and step and nothing else.
FetchResult Fetch(const std::string& filename, const std::string& cf, TimePoint start,
                  TimePoint end, std::chrono::seconds step, common::Error* err);

// None when the library can read the file's header.
common::Error Info(const std::string& filename);

}  // namespace tolvamgr::rrd

#endif  // TOLVA_MGR_INTERNAL_RRD_BINDING_H_
