/*
 * Turns raw device property bytes into appended text, and compares strings without regard to ASCII
 * case. FormatPropertyValue picks a case by property type, reads fixed-size numbers through Load
 * and prints them through AppendNumber; strings are appended directly. The two comparison
 * functions work on lower-cased copies from Folded, so their arguments stay as they were. Nothing
 * is kept between calls.
 */
#include "setup/property_format.h"

#include <sysinfoapi.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

// Copies the bytes out because `value` may not be aligned for T; the caller must supply at least
// sizeof(T) bytes.
template <typename T>
T Load(const BYTE* value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

void AppendNumber(std::wstring& text, const wchar_t* format, ...) {
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  // A negative result, as when the text does not fit in 256 characters with its terminator,
  // appends nothing.
  int n = std::vswprintf(buffer, 256, format, args);
  va_end(args);
  if (n > 0) text.append(buffer, static_cast<size_t>(n));
}

std::wstring Folded(std::wstring s) {
  for (wchar_t& c : s) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 0x20);
  }
  return s;
}

}  // namespace

void FormatPropertyValue(const BYTE* value, DEVPROPTYPE type, std::wstring& text) {
  switch (type) {
    case DEVPROP_TYPE_SBYTE:
      return AppendNumber(text, L"%d", static_cast<int>(Load<int8_t>(value)));
    case DEVPROP_TYPE_INT16:
      return AppendNumber(text, L"%d", static_cast<int>(Load<int16_t>(value)));
    case DEVPROP_TYPE_INT32:
      return AppendNumber(text, L"%d", Load<int32_t>(value));
    case DEVPROP_TYPE_BYTE:
      return AppendNumber(text, L"%d", static_cast<int>(Load<uint8_t>(value)));
    case DEVPROP_TYPE_UINT16:
      return AppendNumber(text, L"%d", static_cast<int>(Load<uint16_t>(value)));
    // Unsigned values print as unsigned: a 32-bit or 64-bit value with the
    // top bit set is not a negative number.
    case DEVPROP_TYPE_UINT32:
      return AppendNumber(text, L"%u", Load<uint32_t>(value));
    case DEVPROP_TYPE_UINT64:
      return AppendNumber(text, L"%llu", static_cast<unsigned long long>(Load<uint64_t>(value)));
    case DEVPROP_TYPE_INT64:
    case DEVPROP_TYPE_CURRENCY:
      return AppendNumber(text, L"%lld", static_cast<long long>(Load<int64_t>(value)));
    case DEVPROP_TYPE_FLOAT:
      return AppendNumber(text, L"%f", static_cast<double>(Load<float>(value)));
    case DEVPROP_TYPE_DOUBLE:
      return AppendNumber(text, L"%lf", Load<double>(value));
    case DEVPROP_TYPE_DECIMAL:
    case DEVPROP_TYPE_GUID:
      // Sixteen bytes in memory order, not the usual GUID spelling: a GUID starting 2ACCFE60
      // prints as 60 FE CC 2A.
      for (int i = 0; i < 16; ++i) {
        if (i) text.push_back(L' ');
        AppendNumber(text, L"%02X", static_cast<unsigned>(value[i]));
      }
      return;
    case DEVPROP_TYPE_DATE:
      return;
    case DEVPROP_TYPE_FILETIME: {
      FILETIME ft = Load<FILETIME>(value);
      SYSTEMTIME st{};
      // A time that cannot be converted prints as 0000/00/00 00:00:00.000.
      if (!FileTimeToSystemTime(&ft, &st)) st = SYSTEMTIME{};
      return AppendNumber(text, L"%04d/%02d/%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay,
                          st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    }
    case DEVPROP_TYPE_BOOLEAN:
      text += value[0] ? L"TRUE" : L"FALSE";
      return;
    case DEVPROP_TYPE_STRING:
      text += reinterpret_cast<const wchar_t*>(value);
      return;
    case DEVPROP_TYPE_STRING_LIST:
      // An empty string ends the list. The strings A and B print as A,B, and a comma also goes in
      // front of A when `text` already held something before the call.
      for (const wchar_t* s = reinterpret_cast<const wchar_t*>(value); *s;
           s += std::wcslen(s) + 1) {
        if (!text.empty()) text.push_back(L',');
        text += s;
      }
      return;
    default:
      return;
  }
}

bool IsEqualIgnoreCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && Folded(a) == Folded(b);
}

bool ContainsIgnoreCase(const std::wstring& text, const std::wstring& part) {
  if (part.empty()) return true;
  if (text.size() < part.size()) return false;
  return Folded(text).find(Folded(part)) != std::wstring::npos;
}
