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
#include "sim/win32/bmc.h"
#include "sim/win32/text.h"

namespace sim::win32 {
namespace {

using nlohmann::json;

// Reference counting and QueryInterface for one interface of one object.
template <typename Interface>
class ComObject : public Interface {
 public:
  // The count starts at 1, so whoever creates the object already holds a reference and owes one
  // Release.
  explicit ComObject(REFIID iid) : iid_(iid) {}

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    // An object answers for IUnknown and for the single interface it was built with; asking for
    // anything else clears the output pointer and fails.
    if (riid != IID_IUnknown && riid != iid_) {
      *ppvObject = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out carries its own reference, separate from the one the caller used to
    // ask.
    AddRef();
    *ppvObject = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ no longer exists after the delete.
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
  // Lookups in something that is not an object count as "not found", so callers need not check the
  // kind of value first.
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The pointer leads into `object` itself and must not outlive it or a change to it.
    if (EqualsIgnoreCase(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// A json value to a variant: texts, booleans, integers and byte arrays.
CIMTYPE ToVariant(const json& value, VARIANT* out) {
  // VariantInit overwrites without freeing, so anything `out` held before must already have been
  // cleared by its owner.
  VariantInit(out);
  if (value.is_string()) {
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocString(Widen(value.get<std::string>()).c_str());
    return CIM_STRING;
  }
  if (value.is_boolean()) {
    out->vt = VT_BOOL;
    out->boolVal = value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
    return CIM_BOOLEAN;
  }
  if (value.is_number_integer()) {
    out->vt = VT_I4;
    out->lVal = value.get<LONG>();
    return CIM_SINT32;
  }
  if (value.is_array()) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.size()));
    // The vector holds single bytes from index 0, so element i sits at offset i. Entries that are
    // not integers become 0, and larger integers keep their low byte: 300 is stored as 44.
    auto* bytes = static_cast<BYTE*>(array->pvData);
    for (size_t i = 0; i < value.size(); ++i)
      bytes[i] = value[i].is_number_integer() ? static_cast<BYTE>(value[i].get<int>()) : 0;
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
    return CIM_UINT8 | CIM_FLAG_ARRAY;
  }
  // Null, fractions and nested objects end here as a null variant, reported with the string type.
  out->vt = VT_NULL;
  return CIM_STRING;
}

// A variant to a json value; nullopt for a type WMI properties do not hold.
std::optional<json> FromVariant(const VARIANT& in) {
  switch (in.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return json(nullptr);
    case VT_BSTR:
      // By COM convention a null BSTR means an empty string, so it becomes "" and not a json null.
      return json(Narrow(in.bstrVal ? in.bstrVal : L""));
    case VT_BOOL:
      return json(in.boolVal != VARIANT_FALSE);
    case VT_UI1:
      return json(static_cast<int>(in.bVal));
    case VT_I2:
      return json(static_cast<int>(in.iVal));
    case VT_I4:
      return json(static_cast<int>(in.lVal));
    case VT_ARRAY | VT_UI1: {
      if (!in.parray) return std::nullopt;
      json bytes = json::array();
      auto* data = static_cast<const BYTE*>(in.parray->pvData);
      for (ULONG i = 0; i < in.parray->cElements; ++i) bytes.push_back(static_cast<int>(data[i]));
      return bytes;
    }
    default:
      return std::nullopt;
  }
}

// One set of properties with an optional class name. The name matters to GetMethod alone:
// GetObject sets it, while objects from an Enumerator have none and so offer no methods.
class ClassObject : public ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(json properties, std::string class_name = "")
      : ComObject(IID_IWbemClassObject),
        properties_(std::move(properties)),
        class_name_(std::move(class_name)) {}

  const json& properties() const { return properties_; }

  HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    const json* value = FindIgnoreCase(properties_, Narrow(wszName));
    if (!value) return WBEM_E_NOT_FOUND;
    VARIANT scratch;
    // The value is converted even when the caller passes no pVal, because the conversion is what
    // yields the type. The scratch variant is then cleared to free a string or array it may own.
    CIMTYPE type = ToVariant(*value, pVal ? pVal : &scratch);
    if (!pVal) VariantClear(&scratch);
    if (pType) *pType = type;
    if (plFlavor) *plFlavor = 0;
    return WBEM_S_NO_ERROR;
  }

  HRESULT Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE) override {
    if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
    // The fault is looked up before anything is stored, so a Put that fails this way leaves the
    // properties as they were.
    if (auto fault = Machine::Current().TakeFault("IWbemClassObject::Put", {Narrow(wszName)}))
      return static_cast<HRESULT>(fault->error);
    std::optional<json> value = FromVariant(*pVal);
    if (!value) return WBEM_E_INVALID_PARAMETER;
    // Indexing by name needs a json object, so any other kind of value is replaced by an empty one
    // first.
    if (!properties_.is_object()) properties_ = json::object();
    properties_[Narrow(wszName)] = *value;
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetMethod(LPCWSTR wszName, LONG, IWbemClassObject** ppInSignature,
                    IWbemClassObject** ppOutSignature) override {
    if (!wszName) return WBEM_E_INVALID_PARAMETER;
    // No output signature is provided: this pointer is null on success too. It is cleared before
    // the next check so that it is set even when ppInSignature is missing.
    if (ppOutSignature) *ppOutSignature = nullptr;
    if (!ppInSignature) return WBEM_E_INVALID_PARAMETER;
    *ppInSignature = nullptr;
    if (!EqualsIgnoreCase(class_name_, "Microsoft_IPMI") ||
        !EqualsIgnoreCase(Narrow(wszName), "RequestResponse"))
      return WBEM_E_INVALID_METHOD;
    if (auto fault = Machine::Current().TakeFault("GetMethod", {Narrow(wszName)}))
      return static_cast<HRESULT>(fault->error);
    *ppInSignature = new ClassObject(json::object(), "__PARAMETERS");
    return WBEM_S_NO_ERROR;
  }

  // The new object gets its own copy of the properties, so a later Put on it does not touch this
  // one. A caller spawns from GetMethod's input signature, fills the copy with Put and passes it
  // to ExecMethod.
  HRESULT SpawnInstance(LONG, IWbemClassObject** ppNewInstance) override {
    if (!ppNewInstance) return WBEM_E_INVALID_PARAMETER;
    *ppNewInstance = new ClassObject(properties_, class_name_);
    return WBEM_S_NO_ERROR;
  }

 private:
  json properties_;
  const std::string class_name_;
};

class Enumerator : public ComObject<IEnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<json> objects)
      : ComObject(IID_IEnumWbemClassObject), objects_(std::move(objects)) {}

  // Hands out up to uCount new objects, each with one reference the caller must release. With 3
  // objects and uCount 2, the calls return 2 with WBEM_S_NO_ERROR, then 1 with WBEM_S_FALSE, then
  // 0 with WBEM_S_FALSE. The timeout is ignored since the results are already in memory.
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
  // Position of the next object to hand out; it carries over between calls to Next.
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
    // Commas separate like spaces and empty words are dropped, so "a,b" and "a , b" both give two
    // words.
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word is
      // gathered.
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
  // FROM needs at least one word before it and exactly one after it. "SELECT Name, Model FROM
  // Win32_BIOS" gives 5 words with `from` at 3, and 3 + 2 = 5 passes. A missing FROM, a missing
  // class or a trailing WHERE clause breaks the sum and is refused.
  if (from == 1 || from + 2 != words.size()) return std::nullopt;
  Query query;
  query.class_name = words[from + 1];
  if (from == 2 && words[1] == "*") return query;
  for (size_t i = 1; i < from; ++i) {
    // A "*" beside other names is refused, because an empty property list already stands for "*".
    if (words[i] == "*") return std::nullopt;
    query.properties.push_back(words[i]);
  }
  return query;
}

// Keeps the named properties under their stored spelling, not the query's. Names the object does
// not have are left out without an error.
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

// One connected namespace. It holds its own copy of the classes taken at connection, so later
// changes to the machine's state do not show here.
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
    // Faults are looked up after the query has parsed and its class is known, so a bad query keeps
    // its own error code.
    if (auto fault = Machine::Current().TakeFault("ExecQuery", {query->class_name}))
      return static_cast<HRESULT>(fault->error);
    std::vector<json> objects;
    // A class may hold a list of instances or one bare object, which counts as a list of one.
    // Other values give an empty enumerator.
    if (instances->is_array()) {
      for (const json& o : *instances) objects.push_back(Selected(o, query->properties));
    } else if (instances->is_object()) {
      objects.push_back(Selected(*instances, query->properties));
    }
    *ppEnum = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
  }

  HRESULT GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                    IWbemCallResult** ppCallResult) override {
    if (ppCallResult) *ppCallResult = nullptr;
    if (!ppObject || !strObjectPath) return WBEM_E_INVALID_PARAMETER;
    *ppObject = nullptr;
    std::string class_name = Narrow(strObjectPath);
    // The whole path must be a class name; a path with an instance key matches no class and is not
    // found.
    if (!FindIgnoreCase(classes_, class_name)) return WBEM_E_NOT_FOUND;
    if (auto fault = Machine::Current().TakeFault("GetObject", {class_name}))
      return static_cast<HRESULT>(fault->error);
    *ppObject = new ClassObject(json::object(), class_name);
    return WBEM_S_NO_ERROR;
  }

  HRESULT CreateInstanceEnum(const BSTR strFilter, LONG, IWbemContext*,
                             IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum || !strFilter) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    std::string class_name = Narrow(strFilter);
    const json* instances = FindIgnoreCase(classes_, class_name);
    if (!instances) return WBEM_E_INVALID_CLASS;
    if (auto fault = Machine::Current().TakeFault("CreateInstanceEnum", {class_name}))
      return static_cast<HRESULT>(fault->error);
    // Unlike ExecQuery, this passes on instances with all their properties.
    std::vector<json> objects;
    if (instances->is_array()) objects.assign(instances->begin(), instances->end());
    *ppEnum = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
  }

  // Only the management controller's "RequestResponse" is a method here.
  HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                     IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                     IWbemCallResult** ppCallResult) override {
    if (ppCallResult) *ppCallResult = nullptr;
    if (!ppOutParams || !strObjectPath || !strMethodName) return WBEM_E_INVALID_PARAMETER;
    *ppOutParams = nullptr;
    std::string path = Narrow(strObjectPath);
    // The class is the part before the first dot: `Microsoft_IPMI.InstanceName="..."` gives
    // `Microsoft_IPMI`. Without a dot, find returns npos and the whole path is taken.
    std::string class_name = path.substr(0, path.find('.'));
    const json* instances = FindIgnoreCase(classes_, class_name);
    if (!instances || !EqualsIgnoreCase(class_name, "Microsoft_IPMI"))
      return WBEM_E_INVALID_OBJECT_PATH;
    if (!EqualsIgnoreCase(Narrow(strMethodName), "RequestResponse")) return WBEM_E_INVALID_METHOD;
    bool known = false;
    for (const json& o : *instances) {
      const json* rel = FindIgnoreCase(o, "__RelPath");
      // The instance key is not parsed. The whole path must equal the "__RelPath" of some
      // instance, apart from case, so a path written in another form is not found.
      known = known || (rel && rel->is_string() && EqualsIgnoreCase(rel->get<std::string>(), path));
    }
    if (!known) return WBEM_E_NOT_FOUND;
    if (auto fault = Machine::Current().TakeFault("ExecMethod", {Narrow(strMethodName)}))
      return static_cast<HRESULT>(fault->error);
    // The cast is unchecked: pInParams must be a ClassObject from this file, such as one spawned
    // from GetMethod's signature. With no parameters the controller gets an empty object.
    json in = pInParams ? static_cast<ClassObject*>(pInParams)->properties() : json::object();
    *ppOutParams = new ClassObject(BmcRequestResponse(in), "__PARAMETERS");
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
  // rfind with position 0 tests for a prefix. For "//./root/cimv2" the slashes are turned first,
  // the search from 2 finds `end` at 3, the server is "." and "root\cimv2" remains.
  if (path.rfind("\\\\", 0) == 0) {
    size_t end = path.find('\\', 2);
    // A server with no namespace after it also gives the empty result.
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
    // Here the fault comes before the namespace check, so it can also apply to a namespace that
    // does not exist; its target is the normalized name.
    if (auto fault = machine.TakeFault("ConnectServer", {name}))
      return static_cast<HRESULT>(fault->error);
    // The repository is a local copy and `classes` points into it, so Services must take its own
    // copy before this method returns.
    json repository = WmiRepository(*machine.State());
    const json* classes = name.empty() ? nullptr : FindIgnoreCase(repository, name);
    if (!classes || !classes->is_object()) return WBEM_E_INVALID_NAMESPACE;
    *ppNamespace = new Services(name, *classes);
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

json WmiRepository(const json& state) {
  // A "wmi" section replaces the default as a whole; the two are not merged.
  if (auto it = state.find("wmi"); it != state.end()) return *it;
  return json::parse(R"({
    "ROOT\\CIMV2": {
      "Win32_ComputerSystem": [{"Manufacturer": "Tolva Sim", "Model": "Simulated Server",
                                "Name": "SIMHOST"}],
      "Win32_ComputerSystemProduct": [{"Vendor": "Tolva Sim", "Name": "Simulated Server",
                                       "Version": "1.0"}],
      "Win32_BIOS": [{"Manufacturer": "Tolva Sim", "SMBIOSBIOSVersion": "1.0.0"}],
      "Win32_OperatingSystem": [{"Caption": "Microsoft Windows Server 2022 Standard"}]
    },
    "ROOT\\WMI": {
      "Microsoft_IPMI": [{"InstanceName": "ROOT\\SYSTEM\\0001_0", "Active": true,
                          "__RelPath": "Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\""}]
    }
  })");
}

HRESULT CreateWbemLocator(REFIID riid, void** ppv) {
  auto* locator = new Locator();
  HRESULT hr = locator->QueryInterface(riid, ppv);
  // Drops the creator's reference. After a successful QueryInterface the caller's reference
  // remains; after a failed one the count reaches 0 and the locator is deleted.
  locator->Release();
  return hr;
}

}  // namespace sim::win32
