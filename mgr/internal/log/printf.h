// printf-style formatting of the manager's log and error texts. Besides the C verbs (%s %d %x
// %X %o %b %c %f %e %g %p, widths, precision and the flags "-+# 0"), the manager's formats use
// %v (default text of a value), %+v (records with member names), %#v and %+#v (a record with
// its type), %T (type name of a value), %w (message of an error), %q (string in quotes) and %t
// (bool). A bad format never fails the caller: a verb lacking its argument prints
// "%!v(MISSING)", an argument lacking its verb "%!(EXTRA <type>=<value>)".
#ifndef TOLVA_MGR_INTERNAL_LOG_PRINTF_H_
#define TOLVA_MGR_INTERNAL_LOG_PRINTF_H_

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace tolvamgr::log {

// Types name themselves for %T through this trait; the default is the demangled C++ name.
std::string DemangledTypeName(const std::type_info& type);

template <typename T>
concept HasErrorText = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasMessageText = requires(const T& v) {
  { v.Message() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasStringFunction = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
// A record prints its members with Format(with_names, with_type).
template <typename T>
concept HasFormatMember = requires(const T& v, bool b) {
  { v.Format(b, b) } -> std::convertible_to<std::string>;
};

// One argument, reduced to what the verbs need. Values that only have a text form carry it
// in `text` (and the member-named forms in `plus_text` and `sharp_text`).
struct FormatArg {
  enum class Kind { kBool, kInt, kUint, kFloat, kString, kPointer, kText };
  Kind kind = Kind::kText;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const void* p = nullptr;
  // kString: the string; kText: the %v form. Enumerations carry their name here and their
  // number in i or u, so %d prints the number and %v/%s the name.
  std::string text;
  std::string plus_text;   // %+v (empty: same as text)
  std::string sharp_text;  // %#v and %+#v (empty: same as plus_text)
  std::string type_name;
  bool has_number = false;     // kText with a number behind it (an enumeration)
  bool number_signed = false;  // which of i and u holds that number
  // The printed value has its control characters escaped ("\\r", "\\n", "\\t", "\\x1b").
  bool escape_controls = false;
};

// `text` with CR, LF, tab and the other control characters written as escapes, so that a value
// can never end the line it is printed in.
std::string EscapeControls(std::string_view text);

template <typename T>
FormatArg MakeFormatArg(const T& value) {
  using V = std::remove_cvref_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<V, bool>) {
    a.kind = FormatArg::Kind::kBool;
    a.b = value;
    a.type_name = "bool";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = FormatArg::Kind::kString;
    a.text = std::string(std::string_view(value));
    a.type_name = "string";
  } else if constexpr (std::is_enum_v<V>) {
    using U = std::underlying_type_t<V>;
    a.type_name = DemangledTypeName(typeid(V));
    a.number_signed = std::is_signed_v<U>;
    if constexpr (std::is_signed_v<U>) {
      a.i = static_cast<int64_t>(value);
    } else {
      a.u = static_cast<uint64_t>(value);
    }
    if constexpr (HasStringFunction<V>) {
      a.kind = FormatArg::Kind::kText;
      a.text = std::string(String(value));
      a.has_number = true;
    } else {
      a.kind = std::is_signed_v<U> ? FormatArg::Kind::kInt : FormatArg::Kind::kUint;
    }
  } else if constexpr (std::is_integral_v<V>) {
    if constexpr (std::is_signed_v<V>) {
      a.kind = FormatArg::Kind::kInt;
      a.i = value;
    } else {
      a.kind = FormatArg::Kind::kUint;
      a.u = value;
    }
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (std::is_floating_point_v<V>) {
    a.kind = FormatArg::Kind::kFloat;
    a.f = value;
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (std::is_pointer_v<V>) {
    a.kind = FormatArg::Kind::kPointer;
    a.p = static_cast<const void*>(value);
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (HasFormatMember<V>) {
    a.text = value.Format(false, false);
    a.plus_text = value.Format(true, false);
    a.sharp_text = value.Format(true, true);
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (HasErrorText<V>) {
    a.text = value.Error();
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (HasMessageText<V>) {
    a.text = value.Message();
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (HasStringMember<V>) {
    a.text = value.String();
    a.type_name = DemangledTypeName(typeid(V));
  } else if constexpr (HasStringFunction<V>) {
    a.text = std::string(String(value));
    a.type_name = DemangledTypeName(typeid(V));
  } else {
    static_assert(sizeof(V) == 0, "this type has no text form for the log formatter");
  }
  return a;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return FormatArgs(format, list);
  }
}

}  // namespace tolvamgr::log

#endif  // TOLVA_MGR_INTERNAL_LOG_PRINTF_H_
