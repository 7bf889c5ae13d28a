/*
 * Does the type-independent work of a list request on untyped record pointers, reading members
 * through RecordInfo tables. The caller runs filterData, then sortData if a key was sent, then
 * pageBounds on what is left, so count and page both refer to the filtered rows. The first two
 * drop or reorder pointers in the RowSet and leave the records alone. A null row raises a panic
 * only once a member of it must be read.
 */
#include "mgr/api/web/common/respond/list.h"

#include <limits>

#include "mgr/internal/log/panic.h"

namespace tolvamgr::api::web::respond {

const common::Error errFilterKeyNotFound = common::NewError("filter key not found in the model");
const common::Error errFilterTargetKeyNotValid =
    common::NewError("filter target key not valid for model");

const RecordInfo& Sorting::Describe() {
  static const RecordInfo info = Record<Sorting>("respond.Sorting")
                                     .Field(&Sorting::Key, "key")
                                     .Field(&Sorting::Ascending, "ascending")
                                     .Build();
  return info;
}

const RecordInfo& Pagination::Describe() {
  static const RecordInfo info = Record<Pagination>("respond.Pagination")
                                     .Field(&Pagination::Limit, "limit")
                                     .Field(&Pagination::Page, "page")
                                     .Build();
  return info;
}

const RecordInfo& VoidOptions::Describe() {
  static const RecordInfo info = Record<VoidOptions>("respond.VoidOptions").Build();
  return info;
}

namespace {

// A null row has no members to read: an internal failure of the request, like any null on a
// member path.
const void* Checked(const void* record, const detail::RowSet& rows) {
  if (record == nullptr) log::RaisePanic("null reference in the rows of " + rows.typeName);
  return record;
}

}  // namespace

common::Error filterData(detail::RowSet& rows, const RecordInfo& filterInfo, const void* filter,
                         const void* offer) {
  if (rows.records.empty()) return {};
  // Survivors are gathered apart, so an error midway leaves rows.records as it was.
  std::vector<const void*> kept;
  kept.reserve(rows.records.size());
  for (const void* row : rows.records) {
    bool exclude = false;
    for (const FieldInfo& member : filterInfo.fields) {
      const std::string& key = member.filterTargetKey;
      if (!member.filterOps || !member.filterOps->valid(member.address(filter))) continue;
      auto rowPath = nestedFieldNamesByTag(*rows.info, "filterKey", key);
      if (!rowPath) return errFilterKeyNotFound;
      auto offerPath = nestedFieldNamesByTag(filterInfo, "filterTargetKey", key);
      if (!offerPath) return errFilterTargetKeyNotValid;
      const FieldInfo& offerMember = *offerPath->back();
      MemberValue offerValue = nestedValueByKey(offer, *offerPath);
      // The offer's member must be of the client member's kind to judge it.
      if (!offerMember.filterOps || offerValue.address == nullptr ||
          *offerMember.type != *member.type) {
        return errFilterValueTypeNotExpected;
      }
      MemberValue value = nestedValueByKey(Checked(row, rows), *rowPath);
      auto [drop, err] =
          offerMember.filterOps->filter(offerValue.address, member.address(filter), value);
      // The error is tested first because a failing option gives drop as false, which alone would
      // keep the row.
      if (err) return err;
      if (drop) {
        exclude = true;
        break;
      }
    }
    if (!exclude) kept.push_back(row);
  }
  rows.records = std::move(kept);
  return {};
}

common::Error sortData(const std::string& key, bool ascending, detail::RowSet& rows) {
  // A list that is empty, perhaps through the filter, returns before the lookup, so an unknown key
  // is no error there.
  if (rows.records.empty()) return {};
  auto path = nestedFieldNamesByTag(*rows.info, "sortKey", key);
  if (!path) path = nestedFieldNamesByTag(*rows.info, "json", key);
  if (!path) {
    return common::NewError(key + " is not a valid key for sorting for " + rows.typeName);
  }
  std::stable_sort(rows.records.begin(), rows.records.end(), [&](const void* a, const void* b) {
    return reflectLess(nestedValueByKey(Checked(a, rows), *path),
                       nestedValueByKey(Checked(b, rows), *path));
  });
  // Reversing turns ties around too: A(1), B(1), C(2) in ascending order becomes C, B, A.
  if (!ascending) std::reverse(rows.records.begin(), rows.records.end());
  return {};
}

std::pair<size_t, size_t> pageBounds(const Pagination& pagination, size_t count) {
  int64_t page = pagination.Page > 0 ? pagination.Page : 1;
  int64_t limit = pagination.Limit;
  // A limit of 0 or below means one page with all rows, and a limit above the count shrinks to it.
  uint64_t size =
      limit > 0 && static_cast<uint64_t>(limit) < count ? static_cast<uint64_t>(limit) : count;
  uint64_t offset = 0;
  if (limit > 0) {
    // Both factors are positive; a product past the 64-bit range lies beyond every list.
    uint64_t pages = static_cast<uint64_t>(page - 1);
    // Dividing avoids the product, which could wrap round to a small offset and select wrong rows;
    // the test for 0 keeps page 1 from dividing by zero.
    if (pages != 0 && static_cast<uint64_t>(limit) > std::numeric_limits<uint64_t>::max() / pages) {
      return {count, count};
    }
    offset = static_cast<uint64_t>(limit) * pages;
  }
  // With 25 rows and limit 10, page 3 has offset 20 and ends at min(25, 30) = 25, while page 4
  // would start at 30 and is empty.
  if (offset >= count) return {count, count};
  uint64_t end = std::min<uint64_t>(count, offset + size);
  return {static_cast<size_t>(offset), static_cast<size_t>(end)};
}

}  // namespace tolvamgr::api::web::respond
