// The registry calls over the machine's shared registry.

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "sim/machine/machine.h"
#include "sim/machine/registry.h"
#include "sim/win32/handle_table.h"
#include "sim/win32/text.h"

namespace {

// What an opened key's handle stands for: a path and the rights asked for at opening, not the
// key's content. The key can therefore be deleted while handles to it remain, and the calls look
// the path up again each time.
class KeyObject : public sim::win32::KernelObject {
 public:
  KeyObject(std::string path, REGSAM access) : path(std::move(path)), access(access) {}
  const std::string path;
  const REGSAM access;
};

// A key as the helpers use it, whether it came from a predefined root or from the handle table. It
// holds copies, so it stays valid if the handle is closed meanwhile.
struct Key {
  std::string path;
  REGSAM access = 0;
};

std::optional<Key> KeyOf(HKEY hkey) {
  // On 64-bit Windows the predefined keys are sign-extended, as in 0xFFFFFFFF80000002. Masking to
  // the low 32 bits lets that form and the plain 0x80000002 match the same case.
  switch (reinterpret_cast<uintptr_t>(hkey) & 0xFFFFFFFFu) {
    case 0x80000000:
      return Key{"HKEY_CLASSES_ROOT", KEY_ALL_ACCESS};
    case 0x80000001:
      return Key{"HKEY_CURRENT_USER", KEY_ALL_ACCESS};
    case 0x80000002:
      return Key{"HKEY_LOCAL_MACHINE", KEY_ALL_ACCESS};
    case 0x80000003:
      return Key{"HKEY_USERS", KEY_ALL_ACCESS};
    case 0x80000005:
      return Key{"HKEY_CURRENT_CONFIG", KEY_ALL_ACCESS};
    default:
      break;
  }
  auto key = sim::win32::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(hkey));
  if (!key) return std::nullopt;
  return Key{key->path, key->access};
}

// Backslashes at either end of `sub` are dropped, so "\Software\X\" under HKEY_LOCAL_MACHINE gives
// "HKEY_LOCAL_MACHINE\Software\X". An empty `sub` gives the base key itself, which is how a call
// without a subkey works on the key of its handle.
std::string Join(const std::string& base, const std::string& sub) {
  std::string s = sub;
  while (!s.empty() && s.front() == '\\') s.erase(s.begin());
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s.empty() ? base : base + "\\" + s;
}

sim::Registry& Reg() {
  return sim::Machine::Current().registry();
}

// Asks the machine whether this call is to fail; callers return the fault's error as their status.
// A named value adds "key\value" as a second target beside the key. `api` is the W name even when
// an A call came in, because both go through the same helpers.
std::optional<sim::Fault> RegFault(const char* api, const std::string& key,
                                   const std::string& value = "") {
  std::vector<std::string> targets{key};
  if (!value.empty()) targets.push_back(key + "\\" + value);
  return sim::Machine::Current().TakeFault(api, targets);
}

HKEY NewKeyHandle(const std::string& path, REGSAM access) {
  // The handle keeps the registry's canonical form of the path where there is one, and otherwise
  // the path as the caller spelled it.
  std::string canonical = Reg().CanonicalKey(path).value_or(path);
  return reinterpret_cast<HKEY>(
      sim::win32::AddHandle(std::make_shared<KeyObject>(canonical, access)));
}

LSTATUS OpenKey(HKEY hKey, const std::string& sub, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto base = KeyOf(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  std::string path = Join(base->path, sub);
  // Asked before the existence check, so a fault takes precedence over ERROR_FILE_NOT_FOUND.
  if (auto fault = RegFault("RegOpenKeyExW", path)) return static_cast<LSTATUS>(fault->error);
  if (!Reg().KeyExists(path)) return ERROR_FILE_NOT_FOUND;
  *result = NewKeyHandle(path, sam);
  return ERROR_SUCCESS;
}

// Opens the key when it exists and creates it otherwise; `disposition` tells which and may be
// null. The new handle carries the rights in `sam`, whatever rights the base handle has.
LSTATUS CreateKey(HKEY hKey, const std::string& sub, REGSAM sam, PHKEY result,
                  LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto base = KeyOf(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  std::string path = Join(base->path, sub);
  if (auto fault = RegFault("RegCreateKeyExW", path)) return static_cast<LSTATUS>(fault->error);
  bool created;
  try {
    created = Reg().CreateKey(path);
  } catch (const std::invalid_argument&) {
    return ERROR_INVALID_PARAMETER;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewKeyHandle(path, sam);
  return ERROR_SUCCESS;
}

// Copies `data` into a caller's buffer with the registry's size protocol.
LSTATUS CopyData(const std::vector<uint8_t>& data, LPBYTE out, LPDWORD size) {
  // Without a size nothing can be copied, but a caller that wants only the type or the existence
  // of a value passes neither pointer and succeeds.
  if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  // The capacity must be read before `*size` is overwritten with the needed size. For 10 bytes of
  // data and a capacity of 4, `*size` becomes 10, nothing is copied and the result is
  // ERROR_MORE_DATA; the caller can then retry with 10. With a null `out` the same size comes back
  // with ERROR_SUCCESS.
  DWORD capacity = *size;
  *size = static_cast<DWORD>(data.size());
  if (!out) return ERROR_SUCCESS;
  if (capacity < data.size()) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

LSTATUS QueryValue(HKEY hKey, const std::string& name, LPDWORD type, LPBYTE data, LPDWORD size) {
  auto key = KeyOf(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (auto fault = RegFault("RegQueryValueExW", key->path, name))
    return static_cast<LSTATUS>(fault->error);
  // Tells a handle whose key has been deleted from a value that is merely missing.
  if (!Reg().KeyExists(key->path)) return ERROR_KEY_DELETED;
  auto value = Reg().GetValue(key->path, name);
  if (!value) return ERROR_FILE_NOT_FOUND;
  // Set before the copy, so the type is known even when CopyData answers ERROR_MORE_DATA.
  if (type) *type = value->type;
  return CopyData(value->data, data, size);
}

LSTATUS SetValue(HKEY hKey, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
  auto key = KeyOf(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  // The rights recorded at opening decide. Predefined roots carry KEY_ALL_ACCESS and so pass.
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Null data is accepted only with size 0, which stores an empty value; the vector below then
  // gets an empty range.
  if (!data && size) return ERROR_NOACCESS;
  if (auto fault = RegFault("RegSetValueExW", key->path, name))
    return static_cast<LSTATUS>(fault->error);
  sim::RegistryValue value{type, std::vector<uint8_t>(data, data + size)};
  if (!Reg().SetValue(key->path, name, value)) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// The RRF_RT_ bit that admits a stored type. The 0 for other types matches no flag, so GetValue
// refuses them with ERROR_UNSUPPORTED_TYPE.
DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;
  }
}

// A string value as RegGetValue hands it out: ending in its zero(s).
std::vector<uint8_t> Terminated(std::vector<uint8_t> data, DWORD type) {
  size_t unit = sizeof(WCHAR);
  // Rounds up to whole characters, so that the zeros added below are aligned: with a 4-byte unit,
  // 5 bytes become 8.
  data.resize((data.size() + unit - 1) / unit * unit, 0);
  // A multi-string needs one zero to end its last string and one to end the list. Data that
  // already ends in enough zeros is left alone; empty REG_MULTI_SZ data gets two.
  size_t zeros = type == REG_MULTI_SZ ? 2 : 1;
  auto ends_with_zero = [&](size_t k) {
    if (data.size() < k * unit) return false;
    for (size_t i = data.size() - k * unit; i < data.size(); ++i) {
      if (data[i]) return false;
    }
    return true;
  };
  while (!ends_with_zero(zeros)) data.insert(data.end(), unit, 0);
  return data;
}

LSTATUS GetValue(HKEY hkey, const std::string& sub, const std::string& name, DWORD flags,
                 LPDWORD type_out, PVOID data, LPDWORD size) {
  // Kept aside because CopyData overwrites `*size` with the needed size, while `fail` must clear
  // no more than the caller's buffer holds.
  DWORD capacity = size ? *size : 0;
  // Failures from the fault check onward go through here to honour RRF_ZEROONFAILURE. The argument
  // and handle errors before that return directly and leave the buffer as it was.
  auto fail = [&](LSTATUS status) {
    if ((flags & RRF_ZEROONFAILURE) && data && capacity) std::memset(data, 0, capacity);
    return status;
  };
  if ((flags & RRF_RT_ANY) == 0) return ERROR_INVALID_PARAMETER;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  auto base = KeyOf(hkey);
  if (!base) return ERROR_INVALID_HANDLE;
  std::string path = Join(base->path, sub);
  if (auto fault = RegFault("RegGetValueW", path, name))
    return fail(static_cast<LSTATUS>(fault->error));
  if (!Reg().KeyExists(path)) return fail(ERROR_FILE_NOT_FOUND);
  auto value = Reg().GetValue(path, name);
  if (!value) return fail(ERROR_FILE_NOT_FOUND);
  DWORD type = value->type;
  std::vector<uint8_t> bytes = value->data;
  if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    // The wstring below is built from a bare pointer and stops at the first zero, so the data must
    // be terminated beforehand.
    std::vector<uint8_t> t = Terminated(bytes, type);
    std::wstring src(reinterpret_cast<const WCHAR*>(t.data()));
    // The first call only measures, and its count includes the closing zero, so `bytes` ends up
    // terminated as well.
    DWORD needed = ExpandEnvironmentStringsW(src.c_str(), nullptr, 0);
    std::wstring expanded(needed, L'\0');
    ExpandEnvironmentStringsW(src.c_str(), expanded.data(), needed);
    bytes.assign(reinterpret_cast<const uint8_t*>(expanded.data()),
                 reinterpret_cast<const uint8_t*>(expanded.data()) + needed * sizeof(WCHAR));
    // An expanded value counts as REG_SZ from here on, so the caller must admit RRF_RT_REG_SZ.
    // Flags of RRF_RT_REG_EXPAND_SZ alone work only together with RRF_NOEXPAND, which takes the
    // other branch.
    type = REG_SZ;
    if (!(flags & RRF_RT_REG_SZ)) return fail(ERROR_UNSUPPORTED_TYPE);
  } else if (!(TypeFlag(type) & flags)) {
    return fail(ERROR_UNSUPPORTED_TYPE);
  }
  // RRF_RT_DWORD and RRF_RT_QWORD take binary data of the right size only.
  if (type == REG_BINARY && (flags & RRF_RT_ANY) != RRF_RT_ANY) {
    // RRF_RT_DWORD and RRF_RT_QWORD each combine the binary bit with their number bit, so both
    // bits must be set to match. With RRF_RT_DWORD a 4-byte binary value passes and a 3-byte one
    // gives ERROR_DATATYPE_MISMATCH. With RRF_RT_REG_BINARY alone any length passes.
    bool as_dword = (flags & RRF_RT_DWORD) == RRF_RT_DWORD;
    bool as_qword = (flags & RRF_RT_QWORD) == RRF_RT_QWORD;
    bool plain_binary = (flags & RRF_RT_REG_BINARY) && !as_dword && !as_qword;
    if (!plain_binary && !((as_dword && bytes.size() == 4) || (as_qword && bytes.size() == 8))) {
      return fail(ERROR_DATATYPE_MISMATCH);
    }
  }
  // Done before the copy, so the size reported to the caller includes the zeros that were added.
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
    bytes = Terminated(bytes, type);
  if (type_out) *type_out = type;
  LSTATUS status = CopyData(bytes, static_cast<LPBYTE>(data), size);
  if (status != ERROR_SUCCESS) return fail(status);
  return ERROR_SUCCESS;
}

// A null name means the key itself or its unnamed value, here an empty string; building a
// std::string from null would be undefined.
std::string NarrowA(LPCSTR s) {
  return s ? std::string(s) : std::string();
}

// A narrow string value as the A calls see it: UTF-8 bytes, zero-terminated.
std::vector<uint8_t> ToNarrowData(const std::vector<uint8_t>& wide_bytes, DWORD type) {
  // Only string types are stored as wide characters; other data is the same bytes for both kinds
  // of call.
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return wide_bytes;
  std::wstring wide(wide_bytes.size() / sizeof(WCHAR), L'\0');
  std::memcpy(wide.data(), wide_bytes.data(), wide.size() * sizeof(WCHAR));
  std::string narrow;
  for (wchar_t c : wide) {
    // Zeros are carried over by hand because Narrow is given a C string, in which a zero character
    // would vanish. The separators of a REG_MULTI_SZ thus survive: the characters a, 0, b, 0, 0
    // become five bytes.
    if (c == L'\0') {
      narrow.push_back('\0');
    } else {
      narrow += sim::win32::Narrow(std::wstring(1, c).c_str());
    }
  }
  return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

}  // namespace

// The W and A entry points differ only in how they convert text; both pass narrow key and value
// names to the shared helpers above.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKey(hKey, sim::win32::Narrow(lpSubKey), samDesired, phkResult);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKey(hKey, NarrowA(lpSubKey), samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return CreateKey(hKey, sim::win32::Narrow(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return CreateKey(hKey, NarrowA(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
  // Predefined roots have bit 31 set and are recognised without the handle table, so closing one
  // succeeds, however often, and removes nothing.
  if (KeyOf(hKey) && (reinterpret_cast<uintptr_t>(hKey) & 0x80000000u)) return ERROR_SUCCESS;
  return sim::win32::RemoveHandle(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS
                                                                  : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValue(hKey, sim::win32::Narrow(lpValueName), lpType, lpData, lpcbData);
}

// Reads the value twice, first for its wide size and then for its content, and converts it before
// looking at the caller's buffer. The size protocol thus runs on the narrow length: "ab" with its
// zero takes 3 bytes here, not 3 wide characters.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  DWORD type = 0, size = 0;
  LSTATUS status = QueryValue(hKey, NarrowA(lpValueName), &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<uint8_t> wide(size);
  status = QueryValue(hKey, NarrowA(lpValueName), &type, wide.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  if (lpType) *lpType = type;
  return CopyData(ToNarrowData(wide, type), lpData, lpcbData);
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData) {
  return GetValue(hkey, sim::win32::Narrow(lpSubKey), sim::win32::Narrow(lpValue), dwFlags, pdwType,
                  pvData, pcbData);
}

// Same two passes as RegQueryValueExA, but through GetValue, so the wide text is already expanded
// and terminated when it is narrowed.
LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                     PVOID pvData, LPDWORD pcbData) {
  DWORD type = 0, size = 0;
  LSTATUS status = GetValue(hkey, NarrowA(lpSubKey), NarrowA(lpValue), dwFlags & ~RRF_ZEROONFAILURE,
                            &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<uint8_t> wide(size);
  status = GetValue(hkey, NarrowA(lpSubKey), NarrowA(lpValue), dwFlags, &type, wide.data(), &size);
  if (status != ERROR_SUCCESS) return status;
  if (pdwType) *pdwType = type;
  return CopyData(ToNarrowData(wide, type), static_cast<LPBYTE>(pvData), pcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  return SetValue(hKey, sim::win32::Narrow(lpValueName), dwType, lpData, cbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  // String values are kept wide whichever call stores them, so narrow text is widened here and
  // RegQueryValueExA narrows it again.
  if (dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ) {
    std::string narrow(reinterpret_cast<const char*>(lpData), cbData);
    std::wstring wide;
    size_t i = 0;
    // Widens piece by piece to keep the zeros between strings. For the bytes a, 0, b, 0, 0 the
    // pieces are "a", "b" and "", each followed by a zero, which gives five wide characters. Text
    // without a closing zero is stored without one; GetValue adds it when reading.
    while (i < narrow.size()) {
      size_t end = narrow.find('\0', i);
      if (end == std::string::npos) end = narrow.size();
      wide += sim::win32::Widen(narrow.substr(i, end - i));
      if (end < narrow.size()) wide.push_back(L'\0');
      i = end + 1;
    }
    // The size passed on is that of the widened text in bytes, not `cbData`.
    return SetValue(hKey, NarrowA(lpValueName), dwType, reinterpret_cast<const BYTE*>(wide.data()),
                    static_cast<DWORD>(wide.size() * sizeof(WCHAR)));
  }
  return SetValue(hKey, NarrowA(lpValueName), dwType, lpData, cbData);
}

LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType,
                        LPCVOID lpData, DWORD cbData) {
  HKEY key;
  // Creates the subkey if needed and asks for KEY_SET_VALUE, which SetValue checks on the new
  // handle. A key created here remains even when setting the value then fails.
  LSTATUS status = CreateKey(hKey, sim::win32::Narrow(lpSubKey), KEY_SET_VALUE, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = SetValue(key, sim::win32::Narrow(lpValueName), dwType, static_cast<const BYTE*>(lpData),
                    cbData);
  // Closes the temporary handle on success and failure alike; the status returned is that of
  // SetValue.
  RegCloseKey(key);
  return status;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  auto key = KeyOf(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string name = sim::win32::Narrow(lpValueName);
  if (auto fault = RegFault("RegDeleteValueW", key->path, name))
    return static_cast<LSTATUS>(fault->error);
  return Reg().DeleteValue(key->path, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
  auto base = KeyOf(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  std::string path = Join(base->path, sim::win32::Narrow(lpSubKey));
  if (!Reg().KeyExists(path)) return ERROR_FILE_NOT_FOUND;
  auto subkeys = Reg().SubKeys(path);
  // A key with subkeys is refused, so a tree has to be deleted from its leaves upward.
  if (subkeys && !subkeys->empty()) return ERROR_ACCESS_DENIED;
  return Reg().DeleteKey(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return RegDeleteKeyExW(hKey, lpSubKey, 0, 0);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  auto key = KeyOf(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  // The list is fetched anew on each call, so deleting a subkey between calls can shift the
  // indexes of the others.
  auto names = Reg().SubKeys(key->path);
  if (!names) return ERROR_KEY_DELETED;
  if (dwIndex >= names->size()) return ERROR_NO_MORE_ITEMS;
  std::wstring name = sim::win32::Widen((*names)[dwIndex]);
  // The capacity counts the closing zero, but the length returned does not: "abc" needs 4 and
  // reports 3. When the buffer is too small, `*lpcchName` keeps the caller's number.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  std::wmemcpy(lpName, name.c_str(), name.size() + 1);
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass && lpcchClass && *lpcchClass) {
    lpClass[0] = L'\0';
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime) GetSystemTimeAsFileTime(lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  auto key = KeyOf(hKey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  auto names = Reg().ValueNames(key->path);
  if (!names) return ERROR_KEY_DELETED;
  if (dwIndex >= names->size()) return ERROR_NO_MORE_ITEMS;
  std::wstring name = sim::win32::Widen((*names)[dwIndex]);
  if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  std::wmemcpy(lpValueName, name.c_str(), name.size() + 1);
  *lpcchValueName = static_cast<DWORD>(name.size());
  auto value = Reg().GetValue(key->path, (*names)[dwIndex]);
  // The value can disappear between listing the names and reading it; that ends the enumeration.
  if (!value) return ERROR_NO_MORE_ITEMS;
  if (lpType) *lpType = value->type;
  // Name and type are already written here, so they are filled in even when the data does not fit
  // and ERROR_MORE_DATA is returned.
  return CopyData(value->data, lpData, lpcbData);
}
