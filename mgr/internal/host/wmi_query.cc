/*
 * Runs one WQL query through COM and returns its rows as maps from property name to text. Each
 * call goes through the whole sequence: initialise COM on the calling thread, set security,
 * connect to the namespace, run the query, read the rows one by one, and uninitialise COM. The
 * first step that fails ends the call with an error naming the step and its HRESULT. Strings and
 * interface pointers belong to small owning classes, so early returns release them.
 */
#include "mgr/internal/host/wmi_query.h"

#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

namespace tolvamgr::host {
namespace {

// A length of -1 makes the count include the terminating null: "abc" gives n = 4 and a string of
// 3, and the second call puts the null on the string's own terminator. Empty text gives n = 1 and
// a failed conversion 0, and both return an empty string.
std::wstring Wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  return wide;
}

// `length` counts UTF-16 units, not bytes, so the size has to be asked for first: "é" is one unit
// but two bytes, giving n = 3 with the null.
std::string Narrow(const wchar_t* text, size_t length) {
  std::wstring w(text, length);
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The unsigned cast prints a negative HRESULT as its usual eight digits, as in "ConnectServer
// failed: 0x80070005".
common::Error Failed(const char* what, HRESULT hr) {
  return common::Errorf("%s failed: 0x%08X", what, static_cast<uint32_t>(hr));
}

// A BSTR that frees itself.
class Bstr {
 public:
  explicit Bstr(const std::string& text) : value_(SysAllocString(Wide(text).c_str())) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// A COM interface pointer released when it goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // For a COM call to store a pointer whose reference the caller then owns. Use it on an empty Ref
  // only: a pointer already held would be overwritten without being released.
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// False means that the type has no text form here, and Rows then leaves the property out. Empty
// and null values return true and stay in the row as empty text.
bool Text(const VARIANT& v, std::string* out) {
  switch (v.vt) {
    case VT_BSTR:
      *out = v.bstrVal ? Narrow(v.bstrVal, SysStringLen(v.bstrVal)) : "";
      return true;
    case VT_I4:
      *out = std::to_string(v.lVal);
      return true;
    case VT_BOOL:
      *out = v.boolVal != VARIANT_FALSE ? "true" : "false";
      return true;
    case VT_EMPTY:
    case VT_NULL:
      out->clear();
      return true;
    default:
      return false;
  }
}

common::Result<std::vector<WmiRow>> Rows(IWbemServices* services, const std::string& wql,
                                         const std::vector<std::string>& properties) {
  common::Result<std::vector<WmiRow>> out;
  Bstr language("WQL");
  Bstr query(wql);
  Ref<IEnumWbemClassObject> rows;
  // With WBEM_FLAG_RETURN_IMMEDIATELY the call does not wait for the result, so an error in the
  // query may appear only at the first Next. Forward-only rows can be read once.
  HRESULT hr = services->ExecQuery(language.get(), query.get(),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   rows.out());
  if (FAILED(hr)) {
    out.err = Failed("ExecQuery", hr);
    return out;
  }
  for (;;) {
    Ref<IWbemClassObject> object;
    ULONG returned = 0;
    // Waits without limit for one object. The end of the rows is a success code with `returned` at
    // 0, so it is not caught by FAILED.
    hr = rows->Next(WBEM_INFINITE, 1, object.out(), &returned);
    if (FAILED(hr)) {
      // Rows read before the failure stay in the value beside the error.
      out.err = Failed("Next", hr);
      return out;
    }
    if (returned == 0 || object.get() == nullptr) return out;
    WmiRow row;
    for (const std::string& name : properties) {
      VARIANT value;
      VariantInit(&value);
      std::string text;
      // A property the object lacks fails here and is skipped, without failing the row or the
      // query.
      if (SUCCEEDED(object->Get(Wide(name).c_str(), 0, &value, nullptr, nullptr)) &&
          Text(value, &text)) {
        row[name] = text;
      }
      // Frees a string the variant may hold. VariantInit makes this valid even when Get failed and
      // stored nothing.
      VariantClear(&value);
    }
    out.value.push_back(std::move(row));
  }
}

}  // namespace

common::Result<std::vector<WmiRow>> QueryWMI(const std::string& wql,
                                             const std::vector<std::string>& properties) {
  common::Result<std::vector<WmiRow>> out;
  // A thread that already has COM in this mode gets S_FALSE, which is a success and also needs its
  // own CoUninitialize.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    out.err = Failed("CoInitializeEx", hr);
    return out;
  }
  // Security is set once per process; an earlier caller's setting serves as well.
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    CoUninitialize();
    out.err = Failed("CoInitializeSecurity", hr);
    return out;
  }
  {
    // The inner block makes both pointers release their objects before CoUninitialize runs, since
    // an interface must not be used after that.
    Ref<IWbemLocator> locator;
    Ref<IWbemServices> services;
    Bstr resource("ROOT\\CIMV2");
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<LPVOID*>(locator.out()));
    if (FAILED(hr)) {
      out.err = Failed("CoCreateInstance", hr);
    } else if (FAILED(hr = locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0,
                                                  nullptr, nullptr, services.out()))) {
      out.err = Failed("ConnectServer", hr);
    } else if (FAILED(hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
                                             nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
      out.err = Failed("CoSetProxyBlanket", hr);
    } else {
      out = Rows(services.get(), wql, properties);
    }
  }
  CoUninitialize();
  return out;
}

}  // namespace tolvamgr::host
