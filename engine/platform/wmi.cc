/*
 * Reads one text property of a WMI class: connecting initializes COM, creates the locator and
 * opens the namespace, then a WQL query walks the objects and the last one's text becomes the
 * result. Each successful connection holds a COM initialization and two interfaces, which must be
 * given back in reverse order. Failures are logged and returned as -1.
 */
#include "engine/platform/wmi.h"

#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <spdlog/spdlog.h>

#include "engine/platform/bstr.h"
#include "engine/platform/text.h"

namespace tolva {
namespace {

// HRESULT is signed; the cast makes a failure print as plain hex digits such as 80041003, not as a
// negative number.
uint32_t Code(HRESULT hr) {
  return static_cast<uint32_t>(hr);
}

// Success leaves one CoInitializeEx on this thread, which the caller must balance with
// CoUninitialize; a failure leaves none.
int InitializeCom() {
  // Fails if the thread has already joined a single-threaded apartment. S_FALSE, for a thread
  // already initialized in this mode, passes FAILED and needs balancing too.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", Code(hr));
    return -1;
  }
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // Security is set once per process; another thread's query (or any other
  // COM user of the process) may have set it already, which serves as well.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", Code(hr));
    CoUninitialize();
    return -1;
  }
  return 0;
}

// The text of `property` of `object` into `text`; -1 (logged) when it has no
// such property or it is not a text.
int ReadText(IWbemClassObject* object, const std::string& property, const std::string& class_name,
             std::string* text) {
  VARIANT value;
  // Makes the value valid to clear even when Get fails and never fills it.
  VariantInit(&value);
  HRESULT hr = object->Get(to_wide(property).c_str(), 0, &value, nullptr, nullptr);
  int rc = 0;
  if (FAILED(hr)) {
    spdlog::error("Failed to get property {} of {}. Error code = 0x{:x}", property, class_name,
                  Code(hr));
    rc = -1;
  } else if (value.vt == VT_BSTR) {
    *text = to_narrow(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)));
  } else if (value.vt == VT_NULL) {
    text->clear();
  } else {
    spdlog::error("Property {} of {} is not a text (type {})", property, class_name, value.vt);
    rc = -1;
  }
  // Frees the string Get allocated; by now `*text` holds its own copy.
  VariantClear(&value);
  return rc;
}

}  // namespace

// On success the caller owns both interfaces and the COM initialization. Each failure undoes the
// steps before it and leaves both pointers null, so the caller has nothing to release.
int wmi_connect(IWbemLocator** locator, IWbemServices** services, const std::string& name_space) {
  *locator = nullptr;
  *services = nullptr;
  if (InitializeCom() != 0) return -1;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(locator));
  if (FAILED(hr)) {
    spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}", Code(hr));
    *locator = nullptr;
    CoUninitialize();
    return -1;
  }
  Bstr resource(name_space);
  hr = (*locator)->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                 services);
  if (FAILED(hr)) {
    spdlog::error("Could not connect. Error code = 0x{0:x}", Code(hr));
    (*locator)->Release();
    *locator = nullptr;
    *services = nullptr;
    CoUninitialize();
    return -1;
  }
  // Sets the authentication and impersonation used for calls through this proxy, so it has to come
  // before the first query.
  hr = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", Code(hr));
    (*services)->Release();
    (*locator)->Release();
    *locator = nullptr;
    *services = nullptr;
    CoUninitialize();
    return -1;
  }
  return 0;
}

int wmi_query_property(const std::string& name_space, const std::string& property,
                       const std::string& class_name, std::string* value) {
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  if (wmi_connect(&locator, &services, name_space) != 0) return -1;

  Bstr language("WQL");
  Bstr query("SELECT * FROM " + class_name);
  IEnumWbemClassObject* objects = nullptr;
  // The query returns at once, so an error in running it may show up only in Next below.
  HRESULT hr =
      services->ExecQuery(language.get(), query.get(),
                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &objects);
  int rc = 0;
  if (FAILED(hr)) {
    spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}", Code(hr));
    rc = -1;
  } else {
    // The value changes only once every object has been read.
    std::string last;
    // Tells a class without objects from one whose text is empty: without objects the result is 0
    // and `*value` keeps its old content.
    bool found = false;
    while (rc == 0) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      // Waits without a time limit for one object. At the end of the list it succeeds with
      // `returned` at 0.
      hr = objects->Next(WBEM_INFINITE, 1, &object, &returned);
      if (FAILED(hr)) {
        spdlog::error("Failed to read the objects of {}. Error code = 0x{:x}", class_name,
                      Code(hr));
        rc = -1;
      }
      if (returned == 0 || !object) break;
      // Each object overwrites `last`, so the final one wins. A failure ends the loop, but only
      // after this object is released.
      rc = ReadText(object, property, class_name, &last);
      found = true;
      object->Release();
    }
    objects->Release();
    if (rc == 0 && found) *value = last;
  }
  // The interfaces must be released while COM is still initialized on this thread.
  services->Release();
  locator->Release();
  CoUninitialize();
  return rc;
}

}  // namespace tolva
