// The four kinds of filter option. The same type is both halves of a filter member: the
// handler fills one in as the offer (operators in "op_options" and, for the select kinds, the
// accepted values in "options"), and a list request brings the client's one with an "operator"
// and "values". When filtering, the offer's object is asked for each row, the client's object
// given as target, and its answer drops the row or keeps it.
//
// Lists that JSON writes as null when they were never set ("values" of an offer, "options"
// of the interval and range kinds) are optional; an empty list that was sent stays [].
#ifndef TOLVA_MGR_API_WEB_COMMON_RESPOND_FILTER_OPTION_H_
#define TOLVA_MGR_API_WEB_COMMON_RESPOND_FILTER_OPTION_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"

namespace tolvamgr::api::web::respond {

using FilterOp = std::string;

// Compared by identity (the same objects are returned every time).
extern const common::Error errFilterTargetFormatNotExpected;  // "filter target format not expected"
extern const common::Error errFilterTargetIsNotValid;         // "filter target is not valid"
extern const common::Error errFilterTargetOpNotExpected;      // "filter operator not expected"
extern const common::Error errFilterValueTypeNotExpected;     // "filter value type not expected"

template <typename T>
struct filterOption {
  std::optional<std::vector<FilterOp>> OpOptions;
  std::optional<std::vector<T>> Options;
  FilterOp Operator;
  std::optional<std::vector<T>> Values;

  const FilterOp& GetOp() const { return Operator; }
  std::vector<T> GetValues() const { return Values.value_or(std::vector<T>{}); }
  // A member without an operator or without values takes no part in the filter pass.
  bool Valid() const { return !Operator.empty() && Values && !Values->empty(); }

 protected:
  std::set<T> getOptions() const {
    return Options ? std::set<T>(Options->begin(), Options->end()) : std::set<T>{};
  }
  std::set<FilterOp> getOpOptions() const {
    return OpOptions ? std::set<FilterOp>(OpOptions->begin(), OpOptions->end())
                     : std::set<FilterOp>{};
  }
  bool offersOp(const filterOption& target) const { return getOpOptions().count(target.Operator); }
  size_t valueCount() const { return Values ? Values->size() : 0; }
  T value(size_t i) const { return (*Values)[i]; }  // by value: vector<bool> has no T&

  template <typename Kind>
  static RecordInfo describe(std::string name) {
    return Record<Kind>(std::move(name))
        .Field(&Kind::OpOptions, "op_options")
        .Field(&Kind::Options, "options")
        .Field(&Kind::Operator, "operator")
        .Field(&Kind::Values, "values")
        .Build();
  }
};

// One value out of the offered ones (T bool or signed 64-bit).
template <typename T>
struct SingleSelectOption : filterOption<T> {
  static SingleSelectOption Offer(std::vector<FilterOp> ops, std::vector<T> options) {
    SingleSelectOption o;
    o.OpOptions = std::move(ops);
    o.Options = std::move(options);
    return o;
  }
  common::Result<bool> Filter(const SingleSelectOption& target, const MemberValue& row) const {
    if (target.valueCount() != 1) return {false, errFilterTargetFormatNotExpected};
    const T wanted = target.value(0);
    if (!this->getOptions().count(wanted)) return {false, errFilterTargetIsNotValid};
    if (!this->offersOp(target)) return {false, errFilterTargetOpNotExpected};
    const T* value = row.As<T>();
    if (value == nullptr) return {false, errFilterValueTypeNotExpected};
    return {!(*value == wanted), {}};
  }
  static const RecordInfo& Describe() {
    static const RecordInfo info =
        filterOption<T>::template describe<SingleSelectOption>("respond.SingleSelectOption");
    return info;
  }
};

// Any of the offered values (T text). When the row's member holds a list, one requested value
// among its elements is enough for a match.
template <typename T>
struct MultiSelectOption : filterOption<T> {
  static MultiSelectOption Offer(std::vector<FilterOp> ops, std::vector<T> options) {
    MultiSelectOption o;
    o.OpOptions = std::move(ops);
    o.Options = std::move(options);
    return o;
  }
  common::Result<bool> Filter(const MultiSelectOption& target, const MemberValue& row) const {
    std::set<T> options = this->getOptions();
    for (size_t i = 0; i < target.valueCount(); ++i) {
      if (!options.count(target.value(i))) return {false, errFilterTargetIsNotValid};
    }
    if (!this->offersOp(target)) return {false, errFilterTargetOpNotExpected};
    std::vector<T> single;
    const std::vector<T>* elements = row.As<std::vector<T>>();
    if (elements == nullptr) {
      const T* value = row.As<T>();
      if (value == nullptr) return {false, errFilterValueTypeNotExpected};
      single.push_back(*value);
      elements = &single;
    }
    for (size_t i = 0; i < target.valueCount(); ++i) {
      if (std::find(elements->begin(), elements->end(), target.value(i)) != elements->end()) {
        return {false, {}};
      }
    }
    return {true, {}};
  }
  static const RecordInfo& Describe() {
    static const RecordInfo info =
        filterOption<T>::template describe<MultiSelectOption>("respond.MultiSelectOption");
    return info;
  }
};

// A closed interval [start, end] (T unsigned 64-bit); the operator is only checked against
// the offered ones.
template <typename T>
struct IntervalOption : filterOption<T> {
  static IntervalOption Offer(std::vector<FilterOp> ops) {
    IntervalOption o;
    o.OpOptions = std::move(ops);
    return o;
  }
  common::Result<bool> Filter(const IntervalOption& target, const MemberValue& row) const {
    if (target.valueCount() != 2) return {false, errFilterTargetFormatNotExpected};
    if (!this->offersOp(target)) return {false, errFilterTargetOpNotExpected};
    const T* value = row.As<T>();
    if (value == nullptr) return {false, errFilterValueTypeNotExpected};
    return {!(target.value(0) <= *value && *value <= target.value(1)), {}};
  }
  static const RecordInfo& Describe() {
    static const RecordInfo info =
        filterOption<T>::template describe<IntervalOption>("respond.IntervalOption");
    return info;
  }
};

// "ge" or "le" one bound (T unsigned or signed 64-bit); any other operator excludes every row.
template <typename T>
struct RangeOption : filterOption<T> {
  static RangeOption Offer(std::vector<FilterOp> ops) {
    RangeOption o;
    o.OpOptions = std::move(ops);
    return o;
  }
  common::Result<bool> Filter(const RangeOption& target, const MemberValue& row) const {
    if (target.valueCount() != 1) return {false, errFilterTargetFormatNotExpected};
    if (!this->offersOp(target)) return {false, errFilterTargetOpNotExpected};
    const T* value = row.As<T>();
    if (value == nullptr) return {false, errFilterValueTypeNotExpected};
    const T bound = target.value(0);
    if (target.Operator == "ge") return {!(*value >= bound), {}};
    if (target.Operator == "le") return {!(*value <= bound), {}};
    return {true, {}};
  }
  static const RecordInfo& Describe() {
    static const RecordInfo info =
        filterOption<T>::template describe<RangeOption>("respond.RangeOption");
    return info;
  }
};

}  // namespace tolvamgr::api::web::respond

#endif  // TOLVA_MGR_API_WEB_COMMON_RESPOND_FILTER_OPTION_H_
