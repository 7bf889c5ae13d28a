/*
 * Answers host questions on Windows by running WQL queries against WMI over COM. GetServerInfo
 * makes two separate calls to QueryFirstRow, which starts COM, connects, reads one row into a map
 * and tears everything down again, so no COM state outlives a query. Text crosses the boundary
 * through Wide and Narrow, and Bstr owns the strings handed to COM. The partition and RAID
 * questions answer with a fixed error and touch no COM at all.
 */
#include "mgr/internal/usecases/host_info.h"

#include <oleauto.h>
#include <stringapiset.h>
#include <wbemidl.h>
#include <windows.h>

#include <map>

#include "mgr/internal/log/logger.h"

namespace tolvamgr::usecases {
namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures. Since the length is passed explicitly, no terminator is counted:
  // "WQL" gives n = 3, and the second call fills exactly those three characters.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

// Owns one BSTR for the length of a scope. Copying is deleted because two owners would free the
// same string twice.
class Bstr {
 public:
  explicit Bstr(const std::string& text) : text_(SysAllocString(Wide(text).c_str())) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// The cast to unsigned prints a failure code in its usual form, such as 0x80070005, rather than as
// a negative number.
common::Error HresultError(const char* what, HRESULT hr) {
  return common::Errorf("%s: 0x%08X", what, static_cast<uint32_t>(hr));
}

// The text properties of the first row of `query` in ROOT\CIMV2; a property that the row lacks
// or that is no text is left out.
common::Result<std::map<std::string, std::string>> QueryFirstRow(
    const std::string& query, const std::vector<std::string>& properties) {
  // Each successful call, including S_FALSE for a thread already initialized, must be matched by
  // one CoUninitialize. The failure return below is therefore the only one that skips the cleanup
  // at the end.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return {{}, HresultError("CoInitializeEx", hr)};
  std::map<std::string, std::string> row;
  common::Error err;
  // These start as null so that the shared cleanup can tell which of them were reached before a
  // step failed.
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* objects = nullptr;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<LPVOID*>(&locator));
  if (FAILED(hr)) {
    err = HresultError("CoCreateInstance", hr);
  } else {
    Bstr name_space("ROOT\\CIMV2");
    hr = locator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                &services);
    if (FAILED(hr)) err = HresultError("ConnectServer", hr);
  }
  if (!err) {
    Bstr language("WQL");
    Bstr text(query);
    // With these flags the call returns before the query has finished, so a failure of the query
    // itself may first show up in Next.
    hr = services->ExecQuery(language.get(), text.get(),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &objects);
    if (FAILED(hr)) err = HresultError("ExecQuery", hr);
  }
  if (!err) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    // Waits without limit for one row. An empty result is a success code with returned == 0, so it
    // yields an empty map and no error.
    hr = objects->Next(WBEM_INFINITE, 1, &object, &returned);
    if (FAILED(hr)) {
      err = HresultError("Next", hr);
    } else if (returned == 1 && object != nullptr) {
      for (const std::string& property : properties) {
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(object->Get(Wide(property).c_str(), 0, &value, nullptr, nullptr)) &&
            value.vt == VT_BSTR) {
          row[property] = Narrow(value.bstrVal, static_cast<int>(SysStringLen(value.bstrVal)));
        }
        // Frees the string inside the variant, so it has to come after Narrow has copied the text
        // out.
        VariantClear(&value);
      }
      object->Release();
    }
  }
  // Interfaces must be released before CoUninitialize, which may unload the libraries that
  // implement them.
  if (objects) objects->Release();
  if (services) services->Release();
  if (locator) locator->Release();
  CoUninitialize();
  return {std::move(row), err};
}

}  // namespace

ServerInfo WindowsHostInfo::GetServerInfo() const {
  ServerInfo info;
  auto cs = QueryFirstRow("SELECT Manufacturer, Model FROM Win32_ComputerSystem",
                          {"Manufacturer", "Model"});
  if (cs.err) {
    log::Errorf("[Host] failed to get cs info %v", cs.err);
  } else {
    // Indexing a property the row lacks inserts an empty string, so the field simply stays empty.
    info.Vendor = cs.value["Manufacturer"];
    info.Product = cs.value["Model"];
  }
  // Asked even when the first query failed, so one failure costs only its own fields.
  auto os = QueryFirstRow("SELECT Caption FROM Win32_OperatingSystem", {"Caption"});
  if (os.err) {
    log::Errorf("[Host] failed to get os info %v", os.err);
  } else {
    info.OsName = os.value["Caption"];
  }
  return info;
}

common::Result<std::string> WindowsHostInfo::GetEFIPartition(const common::BlockDevice&) const {
  return {{}, common::NewError("not implemented")};
}

// PhysicalDrivePrecheck::CheckReplace turns this error into kDeviceNoMd.
common::Result<std::vector<MDDrive>> WindowsHostInfo::GetMdDrives(
    const common::BlockDevice&) const {
  return {{}, common::NewError("not supported")};
}

}  // namespace tolvamgr::usecases
