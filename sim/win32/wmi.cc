// WMI locator, namespace services, query enumerator and objects over the
// machine's "wmi" section (see wmi.h).

#include "sim/win32/wmi.h"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

using nlohmann::json;

// Reference counting and QueryInterface for one interface of one object.
template <typename Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(REFIID iid) : iid_(iid) {}

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    if (riid != IID_IUnknown && riid != iid_) {
      *ppvObject = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *ppvObject = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

// The json member whose key equals `name` without regard to case.
const json* FindIgnoreCase(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) return &it.value();
  }
  return nullptr;
}

class ClassObject : public ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(json properties)
      : ComObject(IID_IWbemClassObject), properties_(std::move(properties)) {}

  HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    const json* value = FindIgnoreCase(properties_, Narrow(wszName));
    if (!value) return WBEM_E_NOT_FOUND;
    CIMTYPE type = CIM_STRING;
    if (pVal) {
      VariantInit(pVal);
      if (value->is_string()) {
        pVal->vt = VT_BSTR;
        pVal->bstrVal = SysAllocString(Widen(value->get<std::string>()).c_str());
      } else if (value->is_boolean()) {
        pVal->vt = VT_BOOL;
        pVal->boolVal = value->get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
        type = CIM_BOOLEAN;
      } else if (value->is_number_integer()) {
        pVal->vt = VT_I4;
        pVal->lVal = value->get<LONG>();
        type = CIM_SINT32;
      } else {
        pVal->vt = VT_NULL;
      }
    }
    if (pType) *pType = type;
    if (plFlavor) *plFlavor = 0;
    return WBEM_S_NO_ERROR;
  }

 private:
  const json properties_;
};

class Enumerator : public ComObject<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<json> objects)
      : ComObject(IID_IEnumWbemClassObject), objects_(std::move(objects)) {}

  HRESULT Next(LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
    if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
    ULONG given = 0;
    while (given < uCount && next_ < objects_.size()) {
      apObjects[given++] = new ClassObject(objects_[next_++]);
    }
    *puReturned = given;
    return given == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  const std::vector<json> objects_;
  size_t next_ = 0;
};

// "SELECT <*|p1, p2, ...> FROM <class>", words in any case.
struct Query {
  std::vector<std::string> properties;  // empty for "*"
  std::string class_name;
};

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<Query> ParseQuery(const std::string& text) {
  std::vector<std::string> words = Words(text);
  if (words.size() < 4 || !EqualsIgnoreCase(words[0], "SELECT")) return std::nullopt;
  size_t from = 1;
  while (from < words.size() && !EqualsIgnoreCase(words[from], "FROM")) ++from;
  if (from == 1 || from + 2 != words.size()) return std::nullopt;
  Query query;
  query.class_name = words[from + 1];
  if (from == 2 && words[1] == "*") return query;
  for (size_t i = 1; i < from; ++i) {
    if (words[i] == "*") return std::nullopt;
    query.properties.push_back(words[i]);
  }
  return query;
}

json Selected(const json& object, const std::vector<std::string>& properties) {
  if (properties.empty() || !object.is_object()) return object;
  json kept = json::object();
  for (const std::string& name : properties) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (EqualsIgnoreCase(it.key(), name)) kept[it.key()] = it.value();
    }
  }
  return kept;
}

class Services : public ComObject<IWbemServices> {
 public:
  Services(std::string name, json classes)
      : ComObject(IID_IWbemServices), name_(std::move(name)), classes_(std::move(classes)) {}

  HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                    IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    if (!EqualsIgnoreCase(Narrow(strQueryLanguage), "WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    std::optional<Query> query = ParseQuery(Narrow(strQuery));
    if (!query) return WBEM_E_INVALID_QUERY;
    const json* instances = FindIgnoreCase(classes_, query->class_name);
    if (!instances) return WBEM_E_INVALID_CLASS;
    if (auto fault = Machine::Current().TakeFault("ExecQuery", {query->class_name}))
      return static_cast<HRESULT>(fault->error);
    std::vector<json> objects;
    if (instances->is_array()) {
      for (const json& o : *instances) objects.push_back(Selected(o, query->properties));
    } else if (instances->is_object()) {
      objects.push_back(Selected(*instances, query->properties));
    }
    *ppEnum = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
  }

 private:
  const std::string name_;
  const json classes_;
};

// "ROOT\CIMV2", "\\.\ROOT\CIMV2" or "//./root/cimv2" to "ROOT\CIMV2" form;
// empty for another machine's namespace.
std::string LocalNamespace(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (path.rfind("\\\\", 0) == 0) {
    size_t end = path.find('\\', 2);
    if (end == std::string::npos) return "";
    std::string server = path.substr(2, end - 2);
    if (server != "." && !EqualsIgnoreCase(server, "localhost")) return "";
    path = path.substr(end + 1);
  }
  return path;
}

class Locator : public ComObject<IWbemLocator> {
 public:
  Locator() : ComObject(IID_IWbemLocator) {}

  HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                        const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
    if (!ppNamespace || !strNetworkResource) return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    std::string name = LocalNamespace(Narrow(strNetworkResource));
    Machine& machine = Machine::Current();
    if (auto fault = machine.TakeFault("ConnectServer", {name}))
      return static_cast<HRESULT>(fault->error);
    json repository = WmiRepository(*machine.State());
    const json* classes = name.empty() ? nullptr : FindIgnoreCase(repository, name);
    if (!classes || !classes->is_object()) return WBEM_E_INVALID_NAMESPACE;
    *ppNamespace = new Services(name, *classes);
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

json WmiRepository(const json& state) {
  if (auto it = state.find("wmi"); it != state.end()) return *it;
  return json::parse(R"({
    "ROOT\\CIMV2": {
      "Win32_ComputerSystem": [{"Manufacturer": "Tolva Sim", "Model": "Simulated Server",
                                "Name": "SIMHOST"}],
      "Win32_ComputerSystemProduct": [{"Vendor": "Tolva Sim", "Name": "Simulated Server",
                                       "Version": "1.0"}],
      "Win32_BIOS": [{"Manufacturer": "Tolva Sim", "SMBIOSBIOSVersion": "1.0.0"}]
    }
  })");
}

HRESULT CreateWbemLocator(REFIID riid, void** ppv) {
  auto* locator = new Locator();
  HRESULT hr = locator->QueryInterface(riid, ppv);
  locator->Release();
  return hr;
}

}  // namespace sim::win32
