// The one pipeline of every list endpoint: the handler hands over the complete list of rows
// and, for a filterable list, its offer; the pipeline reads the client's list request from
// the body, filters, sorts, cuts out one page and answers code 0 with the page as "data" and
// the list metadata as "metadata". Lists are held and paged in memory. The caller's rows and
// offer are never changed, and nothing is kept between calls.
//
// Rows are records with a table (record.h) or pointers to them. The filter record F is a
// record whose members are filter options (filter_option.h), each with a "filterTargetKey"
// equal to its JSON name; a row member takes part in filter member k through its "filterKey"
// k. A sort key names a row member by its "sortKey", else by its whole "json" text.
#ifndef TOLVA_MGR_API_WEB_COMMON_RESPOND_LIST_H_
#define TOLVA_MGR_API_WEB_COMMON_RESPOND_LIST_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/filter_option.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::respond {

extern const common::Error errFilterKeyNotFound;        // "filter key not found in the model"
extern const common::Error errFilterTargetKeyNotValid;  // "filter target key not valid for model"

struct Sorting {
  std::string Key;  // empty: no sorting
  bool Ascending = false;
  static const RecordInfo& Describe();
};

struct Pagination {
  int64_t Limit = 0;
  int64_t Page = 0;  // counted from 1; 0 or below reads as 1
  static const RecordInfo& Describe();
};

// The filter record of the lists without filters.
struct VoidOptions {
  static const RecordInfo& Describe();
};

// The list request body. Every member may be absent and then reads as its zero value.
template <Described F>
struct DataFormat {
  F Filter;
  respond::Sorting Sorting;
  respond::Pagination Pagination;
  static const RecordInfo& Describe() {
    static const RecordInfo info = Record<DataFormat>("respond.DataFormat")
                                       .Field(&DataFormat::Filter, "filter")
                                       .Field(&DataFormat::Sorting, "sorting")
                                       .Field(&DataFormat::Pagination, "pagination")
                                       .Build();
    return info;
  }
};

template <Described F>
struct ReturnListMetadata {
  int64_t TotalCount = 0;
  F Filter;
  respond::Sorting Sorting;
  respond::Pagination Pagination;
  static const RecordInfo& Describe() {
    static const RecordInfo info = Record<ReturnListMetadata>("respond.ReturnListMetadata")
                                       .Field(&ReturnListMetadata::TotalCount, "total_count")
                                       .Field(&ReturnListMetadata::Filter, "filter")
                                       .Field(&ReturnListMetadata::Sorting, "sorting")
                                       .Field(&ReturnListMetadata::Pagination, "pagination")
                                       .Build();
    return info;
  }
};

// A row: a record with a table, or a pointer to one.
template <typename R>
concept ListRow = Described<R> ||
    (detail::IsPointer<R>&& Described<typename detail::PointerLike<R>::element>);

namespace detail {

// The row's record and its table name (a pointer row type is written with a leading *).
template <ListRow R>
const void* RowRecord(const R& row) {
  if constexpr (IsPointer<R>) {
    return static_cast<const void*>(&*row);
  } else {
    return &row;
  }
}
template <ListRow R>
const RecordInfo& RowInfo() {
  if constexpr (IsPointer<R>) {
    return PointerLike<R>::element::Describe();
  } else {
    return R::Describe();
  }
}
template <ListRow R>
std::string RowTypeName() {
  return (IsPointer<R> ? "*" : "") + RowInfo<R>().name;
}

// The rows' records in their order, with the table of their type. A null pointer row has no
// record; reading a member of it is an internal failure, as any null on a member path.
struct RowSet {
  const RecordInfo* info;
  std::string typeName;
  std::vector<const void*> records;
};

}  // namespace detail

// The records of `rows` that pass every valid member of `filter`, in their order. Members
// combine as a conjunction; the first failure ends the pass.
common::Error filterData(detail::RowSet& rows, const RecordInfo& filterInfo, const void* filter,
                         const void* offer);
// A stable sort by the member the key names; descending is the exact reverse of ascending.
common::Error sortData(const std::string& key, bool ascending, detail::RowSet& rows);
// The indexes [begin, end) of one page of `count` rows; empty when the page lies beyond them.
std::pair<size_t, size_t> pageBounds(const Pagination& pagination, size_t count);

// Reads the list request; on a failure answers code 201 and gives false.
template <Described F>
bool bindDataFormat(Exchange& ex, DataFormat<F>& request) {
  try {
    Json body = Json::parse(ex.RequestBody());
    Decode(body, request, "");
    return true;
  } catch (const Json::exception& e) {
    std::string message = e.what();
    // nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
    if (size_t end = message.find("] ");
        message.starts_with("[json.exception.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    log::Errorf("[Web Formatter] bind data format failed: %s", message);
    Error(ex, 201, message);
  } catch (const DecodeError& e) {
    log::Errorf("[Web Formatter] bind data format failed: %s", e.what());
    Error(ex, 201, e.what());
  }
  return false;
}

template <ListRow R, Described F>
void ListWithFilter(Exchange& ex, const std::vector<R>& rows, const F& offer) {
  DataFormat<F> request;
  if (!bindDataFormat(ex, request)) return;

  detail::RowSet set{&detail::RowInfo<R>(), detail::RowTypeName<R>(), {}};
  set.records.reserve(rows.size());
  for (const R& row : rows) {
    if constexpr (detail::IsPointer<R>) {
      set.records.push_back(row ? detail::RowRecord(row) : nullptr);
    } else {
      set.records.push_back(detail::RowRecord(row));
    }
  }
  if (auto err = filterData(set, F::Describe(), &request.Filter, &offer)) {
    log::Errorf("[Web Formatter] error while filter data: %v\n", err);
    Error(ex, 201, err.Message());
    return;
  }
  if (!request.Sorting.Key.empty()) {
    if (auto err = sortData(request.Sorting.Key, request.Sorting.Ascending, set)) {
      log::Warnf("[Web Formatter] failed to sort data: %v", err);
      Error(ex, 201, err.Message());
      return;
    }
  }
  auto [begin, end] = pageBounds(request.Pagination, set.records.size());
  Json page = Json::array();
  for (size_t i = begin; i < end; ++i) {
    const void* record = set.records[i];
    page.push_back(record ? EncodeRecord(*set.info, record) : Json(nullptr));
  }
  ReturnListMetadata<F> metadata{static_cast<int64_t>(set.records.size()), request.Filter,
                                 request.Sorting, request.Pagination};
  ex.Reply(EnvelopeAnswer(0, std::move(page), Encode(metadata)));
}

}  // namespace tolvamgr::api::web::respond

#endif  // TOLVA_MGR_API_WEB_COMMON_RESPOND_LIST_H_
