/*
 * Formats text from a format string and a list of typed arguments, with printf-like verbs plus %v,
 * %q and %T. FormatArgs walks the format, reads flags, width and precision of each verb into a
 * Spec and hands it with the next argument to FormatOne, which picks a conversion by verb and kind
 * of argument. The conversions finish in Pad, which applies the width. A mismatch between verbs
 * and arguments never throws: it is spelled out in the result, as "%!d(MISSING)" for example.
 * Control characters are escaped last, and only for arguments that ask for it.
 */
#include "mgr/internal/log/printf.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tolvamgr::log {

namespace {

// A width or precision of -1 means that none was given. Zero is a real precision: "%.0s" prints
// nothing.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Width counts bytes, and a longer body is never cut. A minus flag wins over zero. Zeros are used
// only for numbers: "%06d" of -42 gives "-00042", and "%#08x" of 255 gives "0x0000ff".
std::string Pad(std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) return body;
  size_t fill = static_cast<size_t>(spec.width) - body.size();
  if (spec.minus) return body + std::string(fill, ' ');
  if (spec.zero && numeric) {
    // Zeros go after a sign or a 0x prefix.
    size_t at = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    if (body.size() > at + 1 && body[at] == '0' && (body[at + 1] == 'x' || body[at + 1] == 'X')) {
      at += 2;
    }
    return body.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + body;
}

std::string Digits(uint64_t value, int base, bool upper) {
  // Base 2 needs up to 64 digits for a 64-bit value, so the buffer cannot run out for the bases
  // used here.
  char buffer[72];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, base);
  std::string digits(buffer, end);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return digits;
}

// Sign and magnitude come separately so that the whole range of both signed and unsigned 64-bit
// values fits.
std::string FormatInteger(bool negative, uint64_t magnitude, const Spec& spec) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (spec.verb) {
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = Digits(magnitude, base, upper);
  // For integers the precision is the least number of digits: "%.3d" of 7 gives "007".
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // A given precision turns zero padding off, so "%06.3d" of 7 is filled with blanks: "   007". A
  // minus sign wins over the plus flag, and plus over blank.
  return Pad(sign + prefix + digits, spec, spec.precision < 0);
}

// Appends `c` to `out`, a control character as its escape.
void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      // The byte is unsigned, so the bytes of UTF-8 characters (0x80 and up) are not below 0x20
      // and pass unchanged. Escape (27) becomes "\x1b".
      if (c < 0x20 || c == 0x7f) {
        char buffer[8];
        std::snprintf(buffer, sizeof(buffer), "\\x%02x", c);
        out += buffer;
      } else {
        out += static_cast<char>(c);
      }
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Quotes and backslashes get a backslash in front and are then appended as themselves, so the
    // end of the quoted text stays unambiguous.
    if (c == '"' || c == '\\') out += '\\';
    AppendEscaped(out, c);
  }
  return out + "\"";
}

std::string HexBytes(std::string_view text, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : text) {
    // High half of the byte first: "Az" gives "417a".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FormatFloat(double value, const Spec& spec) {
  char buffer[64];
  if (spec.verb == 'v') {
    // The shortest text that reads back as the same value.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return Pad(std::string(buffer, end), spec, true);
  }
  char verb = spec.verb == 'F' ? 'f' : spec.verb;
  // Verbs that are not for floats, such as %d or %x, end up here as %g, so "%d" of 2.5 prints
  // "2.5".
  if (verb != 'f' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') verb = 'g';
  std::string pattern = "%";
  if (spec.plus) pattern += '+';
  if (spec.space) pattern += ' ';
  // Sign flags and precision (6 if not given) go to snprintf, but the width is left out because
  // Pad applies it afterwards.
  pattern += '.' + std::to_string(spec.precision >= 0 ? spec.precision : 6);
  pattern += verb;
  std::snprintf(buffer, sizeof(buffer), pattern.c_str(), value);
  return Pad(buffer, spec, true);
}

// The text of an argument without flags, width or precision. It serves verbs that do not fit the
// kind of argument and the list of surplus arguments.
std::string Plain(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kBool:
      return a.b ? "true" : "false";
    case FormatArg::Kind::kInt:
      return std::to_string(a.i);
    case FormatArg::Kind::kUint:
      return std::to_string(a.u);
    case FormatArg::Kind::kFloat: {
      Spec spec;
      spec.verb = 'v';
      return FormatFloat(a.f, spec);
    }
    case FormatArg::Kind::kPointer: {
      char buffer[32];
      std::snprintf(buffer, sizeof(buffer), "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.p)));
      return buffer;
    }
    case FormatArg::Kind::kString:
    case FormatArg::Kind::kText:
      return a.text;
  }
  return a.text;
}

// An argument of kind kText can carry a number as well: %d then prints the number, while %s and %v
// print the text.
bool IsNumber(const FormatArg& a) {
  return a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint || a.has_number;
}

std::string FormatOne(const FormatArg& a, const Spec& spec) {
  switch (spec.verb) {
    case 'T':
      return Pad(a.type_name, spec, false);
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      if (IsNumber(a)) {
        bool is_signed = a.kind == FormatArg::Kind::kInt || (a.has_number && a.number_signed);
        if (is_signed) {
          // Negated as unsigned, because the lowest int64 has no positive counterpart: it gives
          // 9223372036854775808 without signed overflow.
          uint64_t magnitude = a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : a.i;
          return FormatInteger(a.i < 0, magnitude, spec);
        }
        return FormatInteger(false, a.u, spec);
      }
      if (a.kind == FormatArg::Kind::kFloat) return FormatFloat(a.f, spec);
      // Text under %x is dumped byte by byte, so "a" and a line feed give "610a".
      if ((spec.verb == 'x' || spec.verb == 'X') &&
          (a.kind == FormatArg::Kind::kString || a.kind == FormatArg::Kind::kText)) {
        return Pad(HexBytes(a.text, spec.verb == 'X'), spec, false);
      }
      return Pad(Plain(a), spec, false);
    case 'c':
      if (IsNumber(a)) {
        bool is_signed = a.kind == FormatArg::Kind::kInt || (a.has_number && a.number_signed);
        return Pad(std::string(1, static_cast<char>(is_signed ? a.i : static_cast<int64_t>(a.u))),
                   spec, false);
      }
      return Pad(Plain(a), spec, false);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == FormatArg::Kind::kFloat) return FormatFloat(a.f, spec);
      // Plain integers are widened for the float verbs: "%f" of 3 gives "3.000000".
      if (a.kind == FormatArg::Kind::kInt) return FormatFloat(static_cast<double>(a.i), spec);
      if (a.kind == FormatArg::Kind::kUint) return FormatFloat(static_cast<double>(a.u), spec);
      return Pad(Plain(a), spec, false);
    case 'q':
      if (a.kind == FormatArg::Kind::kString || a.kind == FormatArg::Kind::kText) {
        return Pad(Quote(a.text), spec, false);
      }
      return Pad(Plain(a), spec, false);
    case 'p':
      return Pad(Plain(a), spec, false);
    case 's':
    case 'w': {
      std::string text = Plain(a);
      // Precision cuts before width pads, both counted in bytes: "%6.2s" of "abcd" gives four
      // blanks and "ab".
      if (spec.precision >= 0 && static_cast<int>(text.size()) > spec.precision) {
        text.resize(static_cast<size_t>(spec.precision));
      }
      return Pad(text, spec, false);
    }
    case 'v':
    default: {
      if (a.kind == FormatArg::Kind::kString && spec.sharp) return Pad(Quote(a.text), spec, false);
      // The longer forms are for text without a number; text that carries one falls through to its
      // plain form below.
      if (a.kind == FormatArg::Kind::kText && !a.has_number) {
        if (spec.sharp) {
          // Takes the most detailed form that is filled in: sharp, then plus, then the plain text.
          const std::string& text = !a.sharp_text.empty()  ? a.sharp_text
                                    : !a.plus_text.empty() ? a.plus_text
                                                           : a.text;
          return Pad(text, spec, false);
        }
        if (spec.plus && !a.plus_text.empty()) return Pad(a.plus_text, spec, false);
      }
      if (a.kind == FormatArg::Kind::kFloat) return FormatFloat(a.f, spec);
      if (a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint) {
        // Integers under %v, or under a verb not handled above, are printed as %d with the same
        // flags and width. The second call ends in the 'd' case, so it goes no deeper.
        Spec number = spec;
        number.verb = 'd';
        return FormatOne(a, number);
      }
      return Pad(Plain(a), spec, false);
    }
  }
}

}  // namespace

std::string DemangledTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the raw type name is returned.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Backslashes are not doubled here, unlike in Quote, so a Windows path given as an argument stays
// readable.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) AppendEscaped(out, c);
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // `next` is the argument to use next and `i` the position in the format. Each value or '*' moves
  // `next` on by one, and what is left at the end counts as surplus.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    // Flags may come in any order and repeat. A 0 counts as a flag only before the width: in
    // "%010d" the first 0 is the flag and the width is 10.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    auto read_number = [&](int& target) {
      // A '*' takes its number from the argument list, before the value itself: "%*d" with 5 and
      // 42 gives "   42". If no argument is left, the target keeps its value.
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size()) {
          const FormatArg& a = args[next++];
          target = static_cast<int>(a.kind == FormatArg::Kind::kUint ? a.u : a.i);
        }
        return;
      }
      int value = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Starts from -1 to tell "no digits" from 0; "12" goes from -1 to 1 to 12. Without digits
        // the target is left alone.
        value = (value < 0 ? 0 : value * 10) + (format[i] - '0');
        ++i;
      }
      if (value >= 0) target = value;
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set before reading, so that a point without digits means precision 0, not "none given".
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // The verb is already consumed, so the loop goes on behind it: "%s %d" with only "a" gives "a
    // %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    // %q escapes on its own; a second pass would double its backslashes.
    bool escape = a.escape_controls && spec.verb != 'q';
    // Escaping follows padding, so the width counts the raw bytes and an escaped text can come out
    // wider than asked.
    out += escape ? EscapeControls(FormatOne(a, spec)) : FormatOne(a, spec);
  }
  // Arguments without a verb are shown with their type instead of being lost: "%d" with 1 and 2
  // gives "1%!(EXTRA int=2)". They obey the same escaping rule, so they cannot break the line
  // either.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      std::string plain = Plain(args[k]);
      out += args[k].type_name + "=" + (args[k].escape_controls ? EscapeControls(plain) : plain);
    }
    out += ")";
  }
  return out;
}

}  // namespace tolvamgr::log
