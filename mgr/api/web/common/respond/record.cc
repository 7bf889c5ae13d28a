/*
 * Holds the parts of the record tables that need no template: finding a member by tag text,
 * reading and ordering its value, encoding and decoding through each field's functions, and
 * writing the final JSON text. nestedFieldNamesByTag yields a path, nestedValueByKey follows it in
 * a row, and reflectLess compares two values read that way. Paths point into the tables, so the
 * tables must outlive them.
 */
#include "mgr/api/web/common/respond/record.h"

#include <algorithm>

#include "mgr/internal/log/panic.h"

namespace tolvamgr::api::web::respond {

namespace {

// Tag returns a reference, so the empty text needs an object that outlives the call.
const std::string kNoTag;

// `visiting` holds the record types on the current search path: a record that holds a
// pointer to its own type would otherwise be entered without end.
bool Search(const RecordInfo& record, std::string_view tagName, std::string_view key,
            std::vector<const RecordInfo*>& visiting, std::vector<const FieldInfo*>& path) {
  // Direct members are all tried before a nested record is entered, so a direct match wins even
  // when it is declared later.
  for (const FieldInfo& field : record.fields) {
    if (field.Tag(tagName) == key) {
      path.push_back(&field);
      return true;
    }
  }
  visiting.push_back(&record);
  for (const FieldInfo& field : record.fields) {
    if (field.nested == nullptr) continue;
    const RecordInfo& nested = field.nested();
    if (std::find(visiting.begin(), visiting.end(), &nested) != visiting.end()) continue;
    // The path grows before the descent and shrinks after a miss, so a hit leaves the exact chain,
    // such as Notification, then On.
    path.push_back(&field);
    if (Search(nested, tagName, key, visiting, path)) return true;
    path.pop_back();
  }
  // Leaving the type lets a later sibling of the same type be searched.
  visiting.pop_back();
  return false;
}

}  // namespace

std::string MemberValue::TypeName() const {
  if (record != nullptr) return record->name;
  if (type != nullptr) return log::DemangledTypeName(*type);
  return "<nil>";
}

const std::string& FieldInfo::Tag(std::string_view tagName) const {
  if (tagName == "json") return json;
  if (tagName == "sortKey") return sortKey;
  if (tagName == "filterKey") return filterKey;
  if (tagName == "filterTargetKey") return filterTargetKey;
  return kNoTag;
}

std::string_view FieldInfo::JsonName() const {
  // Without a comma, find gives npos and the whole text is taken; "load,omitempty" gives "load".
  return std::string_view(json).substr(0, json.find(','));
}

bool FieldInfo::OmitEmpty() const {
  return json.find(",omitempty") != std::string::npos;
}

std::optional<std::vector<const FieldInfo*>> nestedFieldNamesByTag(const RecordInfo& record,
                                                                   std::string_view tagName,
                                                                   std::string_view key) {
  std::vector<const RecordInfo*> visiting;
  std::vector<const FieldInfo*> path;
  if (!Search(record, tagName, key, visiting, path)) return std::nullopt;
  return path;
}

MemberValue nestedValueByKey(const void* record, const std::vector<const FieldInfo*>& path) {
  MemberValue value;
  for (size_t i = 0; i < path.size(); ++i) {
    // read looks through pointers, so the address is that of the record itself and can serve as
    // the start of the next step.
    value = path[i]->read(record);
    if (value.kind == ValueKind::kAbsent) return value;
    record = value.address;
  }
  return value;
}

bool reflectLess(const MemberValue& a, const MemberValue& b) {
  if (a.kind == ValueKind::kAbsent || b.kind == ValueKind::kAbsent) {
    const MemberValue& absent = a.kind == ValueKind::kAbsent ? a : b;
    log::RaisePanic("null reference on the sort path: " + absent.TypeName());
  }
  // Both values are expected to come from one member and so share a kind; only that of a is
  // examined.
  switch (a.kind) {
    case ValueKind::kBool:
      return a.b && !b.b;
    case ValueKind::kInt:
      return a.i < b.i;
    case ValueKind::kUint:
      return a.u < b.u;
    case ValueKind::kFloat:
      return a.f < b.f;
    case ValueKind::kList:
      return a.length < b.length;
    case ValueKind::kText:
      return a.text < b.text;  // bytewise, as char_traits<char> compares unsigned
    default:
      log::RaisePanic("un-sortable type " + a.TypeName() + ", " + b.TypeName());
  }
}

Json EncodeRecord(const RecordInfo& info, const void* record) {
  Json object = Json::object();
  for (const FieldInfo& field : info.fields) field.encode(record, object);
  return object;
}

void DecodeRecord(const RecordInfo& info, const Json& json, void* record, const std::string& path) {
  if (!json.is_object()) detail::ThrowMismatch(json, path, "an object");
  // Each field looks up its own name, so unknown members go unnoticed. A throw leaves the earlier
  // fields already written.
  for (const FieldInfo& field : info.fields) field.decode(json, record, path);
}

std::string JsonTypeName(const Json& json) {
  switch (json.type()) {
    case Json::value_t::number_float:
      return "number " + json.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number " + json.dump();
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return json.type_name();
  }
}

namespace detail {

void ThrowMismatch(const Json& json, const std::string& path, std::string_view want) {
  throw DecodeError("cannot decode " + JsonTypeName(json) + " into " +
                    (path.empty() ? std::string("the request") : "\"" + path + "\"") +
                    ": expected " + std::string(want));
}

void ThrowUndecodable(const std::string& path) {
  throw DecodeError("\"" + path + "\" cannot be set by a request");
}

}  // namespace detail

std::string EncodeBody(const Json& json) {
  // The replace handler keeps invalid UTF-8 from throwing. Other non-ASCII text stays as raw
  // bytes, which the byte tests below rely on.
  std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // These bytes occur in the dump only inside strings, so escaping them keeps it valid.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte picks the escape.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two here and one from the loop step over the three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tolvamgr::api::web::respond
