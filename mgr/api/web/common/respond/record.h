// How the answers and the list pipeline see a record: a static table per record type that
// lists its members in declaration order, each with its tag texts ("json" with its options,
// "sortKey", "filterKey", "filterTargetKey"), the kind of its value and, for a member that
// holds a record (directly or through a pointer), that record's table. From the table come
// the JSON encoding of the record, its strict decoding from a request, and the member search
// and reads that sort and filter rows.
//
// A record type declares its table in a static member function:
//
//   struct DriveGroupInfo {
//     std::string Id;
//     int64_t IdInt = 0;
//     std::string State;
//     static const RecordInfo& Describe() {
//       static const RecordInfo info = Record<DriveGroupInfo>("raid.DriveGroupInfo")
//           .Field(&DriveGroupInfo::Id, "id")
//           .Field(&DriveGroupInfo::IdInt, "-").SortKey("id")
//           .Field(&DriveGroupInfo::State, "state").FilterKey("state")
//           .Build();
//       return info;
//     }
//   };
//
// A "json" text of "-" keeps the member out of JSON; ",omitempty" leaves out a false, zero,
// empty or null value; an empty "json" text on a record member (or a base added with Embed)
// writes that record's members into the enclosing object.
#ifndef TOLVA_MGR_API_WEB_COMMON_RESPOND_RECORD_H_
#define TOLVA_MGR_API_WEB_COMMON_RESPOND_RECORD_H_

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::api::web::respond {

using Json = nlohmann::ordered_json;

struct RecordInfo;

template <typename T>
concept Described = requires {
  { T::Describe() } -> std::same_as<const RecordInfo&>;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct PointerLike : std::false_type {};
template <typename T>
struct PointerLike<T*> : std::true_type {
  using element = T;
};
template <typename T>
struct PointerLike<std::shared_ptr<T>> : std::true_type {
  using element = T;
};
template <typename T, typename D>
struct PointerLike<std::unique_ptr<T, D>> : std::true_type {
  using element = T;
};

template <typename T>
concept IsPointer = PointerLike<std::remove_cvref_t<T>>::value;
template <typename T>
concept IsMap = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept IsTextMap = IsMap<T> && std::same_as<typename T::key_type, std::string>;
template <typename T>
concept IsText = std::same_as<T, std::string>;
template <typename T>
concept IsJson = std::same_as<T, Json> || std::same_as<T, nlohmann::json>;
template <typename T>
concept IsList = std::ranges::sized_range<T> && !IsText<T> && !IsMap<T> && !IsJson<T>;

}  // namespace detail

// A failure of the strict decoding; its text is what the client is told.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kinds of member values that the sort tells apart.
enum class ValueKind : uint8_t {
  kAbsent,  // a null pointer on the way
  kBool,
  kInt,
  kUint,
  kFloat,
  kList,
  kText,
  kRecord,
  kOptional,
  kMap,
  kOther,
};

// One member value read from a record, looked through pointers.
struct MemberValue {
  ValueKind kind = ValueKind::kAbsent;
  const std::type_info* type = nullptr;  // the value's own type
  const void* address = nullptr;         // the value; null when absent
  const RecordInfo* record = nullptr;    // kRecord: the value's table
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view text;
  size_t length = 0;  // kList

  // The value as a T when it is exactly of type T, else null.
  template <typename T>
  const T* As() const {
    return address != nullptr && type != nullptr && *type == typeid(T)
               ? static_cast<const T*>(address)
               : nullptr;
  }
  // A record's table name, else the C++ type.
  std::string TypeName() const;
};

// The type-erased view of a filter option member (see filter_option.h).
struct FilterOps {
  std::function<bool(const void* member)> valid;
  // (offer member, client member, row value) -> (exclude, failure)
  std::function<common::Result<bool>(const void* offer, const void* target, const MemberValue&)>
      filter;
};

struct FieldInfo {
  std::string json;
  std::string sortKey;
  std::string filterKey;
  std::string filterTargetKey;
  const std::type_info* type = nullptr;
  // The record type of the member, looked through pointers; null for other members.
  const RecordInfo& (*nested)() = nullptr;
  // The member's address inside a record, and its value looked through pointers.
  std::function<const void*(const void* record)> address;
  std::function<MemberValue(const void* record)> read;
  std::function<void(const void* record, Json& object)> encode;
  std::function<void(const Json& object, void* record, const std::string& path)> decode;
  std::optional<FilterOps> filterOps;

  // The text of a tag by its name ("json", "sortKey", "filterKey", "filterTargetKey").
  const std::string& Tag(std::string_view tagName) const;
  // The JSON name (the "json" text before its options) and whether ",omitempty" is set.
  std::string_view JsonName() const;
  bool OmitEmpty() const;
};

struct RecordInfo {
  std::string name;
  std::vector<FieldInfo> fields;
};

// The members from `record` to the first member whose tag `tagName` is exactly `key`:
// direct members first, then the record members depth first in declaration order.
std::optional<std::vector<const FieldInfo*>> nestedFieldNamesByTag(const RecordInfo& record,
                                                                   std::string_view tagName,
                                                                   std::string_view key);
// The value at the end of `path` from `record`; absent when a null pointer lies on the way.
MemberValue nestedValueByKey(const void* record, const std::vector<const FieldInfo*>& path);
// The order of two values of one member: true before false, numbers by value, texts
// bytewise, lists by length. Any other kind, or an absent value, raises a panic (an internal
// failure of the request): "un-sortable type <a>, <b>".
bool reflectLess(const MemberValue& a, const MemberValue& b);

Json EncodeRecord(const RecordInfo& info, const void* record);
void DecodeRecord(const RecordInfo& info, const Json& json, void* record, const std::string& path);
std::string JsonTypeName(const Json& json);

// The JSON value of any member type.
template <typename M>
Json Encode(const M& value);
// Strict decoding into `out`: a JSON type that does not fit, a negative number for an
// unsigned member, a fraction or an out-of-range number for an integer raise DecodeError.
// null leaves the value as it is (a pointer or optional becomes empty); members the record
// does not have are ignored.
template <typename M>
void Decode(const Json& json, M& out, const std::string& path);
// Whether an ",omitempty" member leaves out this value.
template <typename M>
bool IsEmptyValue(const M& value);
template <typename M>
MemberValue MakeValue(const M& value);

template <typename M>
Json Encode(const M& value) {
  if constexpr (Described<M>) {
    return EncodeRecord(M::Describe(), &value);
  } else if constexpr (detail::IsJson<M>) {
    return Json(value);
  } else if constexpr (detail::IsPointer<M>) {
    return value ? Encode(*value) : Json(nullptr);
  } else if constexpr (detail::IsOptional<M>::value) {
    return value ? Encode(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<M, bool> || detail::IsText<M> ||
                       std::is_floating_point_v<M>) {
    return Json(value);
  } else if constexpr (std::is_enum_v<M>) {
    return Json(static_cast<std::underlying_type_t<M>>(value));
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) {
      return Json(static_cast<int64_t>(value));
    } else {
      return Json(static_cast<uint64_t>(value));
    }
  } else if constexpr (detail::IsMap<M>) {
    Json object = Json::object();
    for (const auto& [key, item] : value) {
      if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(key)>>) {
        object[std::to_string(key)] = Encode(item);
      } else {
        object[std::string(key)] = Encode(item);
      }
    }
    return object;
  } else if constexpr (detail::IsList<M>) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(Encode(item));
    return array;
  } else {
    return Json(value);  // a type with its own to_json
  }
}

namespace detail {

[[noreturn]] void ThrowMismatch(const Json& json, const std::string& path, std::string_view want);
// Members no request sets (rows, answers) have no decoding; reaching one is refused.
[[noreturn]] void ThrowUndecodable(const std::string& path);

template <typename M>
void DecodeInteger(const Json& json, M& out, const std::string& path) {
  using Limits = std::numeric_limits<M>;
  if (json.is_number_unsigned()) {
    uint64_t v = json.get<uint64_t>();
    if (v > static_cast<uint64_t>(Limits::max())) ThrowMismatch(json, path, "a smaller number");
    out = static_cast<M>(v);
  } else if (json.is_number_integer()) {
    int64_t v = json.get<int64_t>();
    if constexpr (std::is_unsigned_v<M>) {
      if (v < 0) ThrowMismatch(json, path, "an unsigned integer");
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max())) {
        ThrowMismatch(json, path, "a smaller number");
      }
    } else {
      if (v < static_cast<int64_t>(Limits::min()) || v > static_cast<int64_t>(Limits::max())) {
        ThrowMismatch(json, path, "a smaller number");
      }
    }
    out = static_cast<M>(v);
  } else {
    ThrowMismatch(json, path, std::is_unsigned_v<M> ? "an unsigned integer" : "an integer");
  }
}

}  // namespace detail

template <typename M>
void Decode(const Json& json, M& out, const std::string& path) {
  if constexpr (detail::IsJson<M>) {
    out = json;
    return;
  } else {
    if (json.is_null()) {
      if constexpr (detail::IsPointer<M> || detail::IsOptional<M>::value) out = M{};
      return;
    }
    if constexpr (Described<M>) {
      DecodeRecord(M::Describe(), json, &out, path);
    } else if constexpr (detail::IsOptional<M>::value) {
      typename M::value_type value{};
      Decode(json, value, path);
      out = std::move(value);
    } else if constexpr (detail::IsPointer<M>) {
      using E = typename detail::PointerLike<M>::element;
      if constexpr (std::is_same_v<M, std::shared_ptr<E>>) {
        auto value = std::make_shared<E>();
        Decode(json, *value, path);
        out = std::move(value);
      } else if constexpr (std::is_same_v<M, std::unique_ptr<E>>) {
        auto value = std::make_unique<E>();
        Decode(json, *value, path);
        out = std::move(value);
      } else {
        detail::ThrowUndecodable(path);  // a raw pointer owns nothing to decode into
      }
    } else if constexpr (std::is_same_v<M, bool>) {
      if (!json.is_boolean()) detail::ThrowMismatch(json, path, "a boolean");
      out = json.get<bool>();
    } else if constexpr (detail::IsText<M>) {
      if (!json.is_string()) detail::ThrowMismatch(json, path, "a string");
      out = json.get<std::string>();
    } else if constexpr (std::is_floating_point_v<M>) {
      if (!json.is_number()) detail::ThrowMismatch(json, path, "a number");
      out = json.get<M>();
    } else if constexpr (std::is_enum_v<M>) {
      std::underlying_type_t<M> raw{};
      detail::DecodeInteger(json, raw, path);
      out = static_cast<M>(raw);
    } else if constexpr (std::is_integral_v<M>) {
      detail::DecodeInteger(json, out, path);
    } else if constexpr (detail::IsTextMap<M>) {
      if (!json.is_object()) detail::ThrowMismatch(json, path, "an object");
      M result;
      for (const auto& [key, item] : json.items()) {
        typename M::mapped_type value{};
        Decode(item, value, path + "." + key);
        result.emplace(key, std::move(value));
      }
      out = std::move(result);
    } else if constexpr (requires(M m) { m.push_back(std::declval<typename M::value_type>()); }) {
      if (!json.is_array()) detail::ThrowMismatch(json, path, "an array");
      M result;
      size_t index = 0;
      for (const Json& item : json) {
        typename M::value_type value{};
        Decode(item, value, path + "[" + std::to_string(index++) + "]");
        result.push_back(std::move(value));
      }
      out = std::move(result);
    } else {
      detail::ThrowUndecodable(path);
    }
  }
}

template <typename M>
bool IsEmptyValue(const M& value) {
  if constexpr (Described<M> || detail::IsJson<M>) {
    return false;
  } else if constexpr (detail::IsPointer<M> || detail::IsOptional<M>::value) {
    return !value;
  } else if constexpr (std::is_same_v<M, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return value == M{};
  } else if constexpr (detail::IsText<M> || detail::IsMap<M> || detail::IsList<M>) {
    return std::ranges::empty(value);
  } else {
    return false;
  }
}

template <typename M>
MemberValue MakeValue(const M& value) {
  MemberValue v;
  if constexpr (detail::IsPointer<M>) {
    if (!value) {
      v.type = &typeid(typename detail::PointerLike<M>::element);
      return v;
    }
    return MakeValue(*value);
  } else {
    v.type = &typeid(M);
    v.address = &value;
    if constexpr (Described<M>) {
      v.kind = ValueKind::kRecord;
      v.record = &M::Describe();
    } else if constexpr (std::is_same_v<M, bool>) {
      v.kind = ValueKind::kBool;
      v.b = value;
    } else if constexpr (std::is_enum_v<M>) {
      using U = std::underlying_type_t<M>;
      if constexpr (std::is_signed_v<U>) {
        v.kind = ValueKind::kInt;
        v.i = static_cast<int64_t>(value);
      } else {
        v.kind = ValueKind::kUint;
        v.u = static_cast<uint64_t>(value);
      }
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      v.kind = ValueKind::kInt;
      v.i = value;
    } else if constexpr (std::is_integral_v<M>) {
      v.kind = ValueKind::kUint;
      v.u = value;
    } else if constexpr (std::is_floating_point_v<M>) {
      v.kind = ValueKind::kFloat;
      v.f = static_cast<double>(value);
    } else if constexpr (detail::IsText<M>) {
      v.kind = ValueKind::kText;
      v.text = value;
    } else if constexpr (detail::IsOptional<M>::value) {
      v.kind = ValueKind::kOptional;
    } else if constexpr (detail::IsMap<M>) {
      v.kind = ValueKind::kMap;
    } else if constexpr (detail::IsList<M>) {
      v.kind = ValueKind::kList;
      v.length = std::ranges::size(value);
    } else {
      v.kind = ValueKind::kOther;
    }
    return v;
  }
}

namespace detail {

template <typename M>
constexpr auto NestedOf() -> const RecordInfo& (*)() {
  if constexpr (IsPointer<M>) {
    return NestedOf<typename PointerLike<M>::element>();
  } else if constexpr (Described<M>) {
    return &M::Describe;
  } else {
    return nullptr;
  }
}

template <typename M>
concept FilterKind = requires(const M& m, const MemberValue& v) {
  { m.Valid() } -> std::same_as<bool>;
  { m.Filter(m, v) } -> std::same_as<common::Result<bool>>;
};

}  // namespace detail

// Builds the table of record type T, member by member in declaration order.
template <typename T>
class Record {
 public:
  explicit Record(std::string name) { info_.name = std::move(name); }

  // A member of T (or of a base of T) with its "json" tag text.
  template <typename M, typename Owner>
  requires std::is_base_of_v<Owner, T> Record& Field(M Owner::*member, std::string json) {
    auto at = [member](const void* record) -> const M& {
      return static_cast<const T*>(record)->*member;
    };
    return Add<M>(
        std::move(json), [at](const void* record) -> const void* { return &at(record); },
        [member](void* record) -> M& { return static_cast<T*>(record)->*member; });
  }
  // The base B of T, whose members JSON writes into T's object and the member search
  // enters like a record member.
  template <Described B>
  requires std::is_base_of_v<B, T> Record& Embed() {
    return Add<B>(
        "",
        [](const void* record) -> const void* {
          return static_cast<const B*>(static_cast<const T*>(record));
        },
        [](void* record) -> B& { return *static_cast<B*>(static_cast<T*>(record)); });
  }
  Record& SortKey(std::string key) {
    info_.fields.back().sortKey = std::move(key);
    return *this;
  }
  Record& FilterKey(std::string key) {
    info_.fields.back().filterKey = std::move(key);
    return *this;
  }
  Record& FilterTargetKey(std::string key) {
    info_.fields.back().filterTargetKey = std::move(key);
    return *this;
  }
  RecordInfo Build() { return std::move(info_); }

 private:
  template <typename M, typename Address, typename Mutable>
  Record& Add(std::string json, Address address, Mutable mut) {
    FieldInfo field;
    field.json = std::move(json);
    field.type = &typeid(M);
    field.nested = detail::NestedOf<M>();
    field.address = address;
    field.read = [address](const void* record) {
      return MakeValue(*static_cast<const M*>(address(record)));
    };
    const bool flatten = field.json.empty() && field.nested != nullptr && !detail::IsPointer<M>;
    std::string name = field.json.substr(0, field.json.find(','));
    const bool omitEmpty = field.json.find(",omitempty") != std::string::npos;
    if (field.json == "-") {
      field.encode = [](const void*, Json&) {};
    } else if (flatten) {
      field.encode = [address](const void* record, Json& object) {
        Json inner = Encode(*static_cast<const M*>(address(record)));
        for (auto& [key, item] : inner.items()) object[key] = std::move(item);
      };
    } else {
      field.encode = [address, name, omitEmpty](const void* record, Json& object) {
        const M& value = *static_cast<const M*>(address(record));
        if (omitEmpty && IsEmptyValue(value)) return;
        object[name] = Encode(value);
      };
    }
    if (field.json == "-") {
      field.decode = [](const Json&, void*, const std::string&) {};
    } else if (flatten) {
      field.decode = [mut](const Json& object, void* record, const std::string& path) {
        Decode(object, mut(record), path);
      };
    } else {
      field.decode = [mut, name](const Json& object, void* record, const std::string& path) {
        auto it = object.find(name);
        if (it == object.end()) return;
        Decode(*it, mut(record), path.empty() ? name : path + "." + name);
      };
    }
    if constexpr (detail::FilterKind<M>) {
      field.filterOps = FilterOps{
          [](const void* member) { return static_cast<const M*>(member)->Valid(); },
          [](const void* offer, const void* target, const MemberValue& row) {
            return static_cast<const M*>(offer)->Filter(*static_cast<const M*>(target), row);
          }};
    }
    info_.fields.push_back(std::move(field));
    return *this;
  }

  RecordInfo info_;
};

// The JSON text of an answer body: invalid UTF-8 becomes U+FFFD, and <, >, &, U+2028 and
// U+2029 are written as \u escapes so that no answer can be read as markup or break a script.
std::string EncodeBody(const Json& json);

}  // namespace tolvamgr::api::web::respond

#endif  // TOLVA_MGR_API_WEB_COMMON_RESPOND_RECORD_H_
