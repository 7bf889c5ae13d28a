/*
 * Sends raw IPMI requests by running the WMI method RequestResponse, and builds on that a runner
 * for command texts and the drive-slot state of Dell servers. Both go through SendOne, which calls
 * ipmi_cmdraw_ms and closes the connection again; ipmi_cmdraw_ms itself opens the connection when
 * needed and leaves it open for its caller. The connection and the learned server generation are
 * process-wide and have no lock, so calls must not overlap.
 */
#include "engine/platform/ipmi.h"

#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/bstr.h"
#include "engine/platform/text.h"

namespace tolva {
namespace {

// Owns one reference for each non-null pointer; null means not held. `com` is kept apart from
// `open` because an attempt that fails halfway has entered COM and must leave it, though the
// connection was not opened.
struct IpmiConnection {
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IWbemClassObject* ipmi_class = nullptr;
  IEnumWbemClassObject* instances = nullptr;
  IWbemClassObject* instance = nullptr;
  VARIANT path;
  bool open = false;
  bool debug = false;
  bool com = false;
};

// Built on first use and not destroyed, so nothing here runs at process exit. VariantInit must
// come before any close, because ipmi_close_ms clears `path` even when nothing was opened.
IpmiConnection& Connection() {
  static IpmiConnection* connection = [] {
    auto* c = new IpmiConnection;
    VariantInit(&c->path);
    return c;
  }();
  return *connection;
}

// Zero means not learned yet. A value found in kKnown is kept across connections until
// dell_forget_generation.
uint8_t dell_generation = 0;

// Takes the pointer by reference and nulls it, so closing twice releases once.
template <typename T>
void ReleaseInto(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void DebugPrint(const char* line) {
  if (Connection().debug) std::fputs(line, stdout);
}

const char* WbemErrorName(HRESULT hr) {
  switch (hr) {
    case WBEM_E_FAILED:
      return "WBEM_E_FAILED";
    case WBEM_E_NOT_FOUND:
      return "WBEM_E_NOT_FOUND";
    case WBEM_E_INVALID_PARAMETER:
      return "WBEM_E_INVALID_PARAMETER";
    case WBEM_E_INVALID_NAMESPACE:
      return "WBEM_E_INVALID_NAMESPACE";
    case WBEM_E_INVALID_CLASS:
      return "WBEM_E_INVALID_CLASS";
    case WBEM_E_INVALID_QUERY:
      return "WBEM_E_INVALID_QUERY";
    case WBEM_E_INVALID_QUERY_TYPE:
      return "WBEM_E_INVALID_QUERY_TYPE";
    case WBEM_E_INVALID_METHOD:
      return "WBEM_E_INVALID_METHOD";
    case WBEM_E_INVALID_OBJECT_PATH:
      return "WBEM_E_INVALID_OBJECT_PATH";
    default:
      return "";
  }
}

// A byte or integer output parameter; false when missing or of another kind.
bool GetNumber(IWbemClassObject* object, const wchar_t* name, long* value) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(object->Get(name, 0, &v, nullptr, nullptr))) return false;
  bool ok = true;
  // WMI delivers a uint8 property as VT_UI1 and a uint32 as VT_I4, so a one-byte code and a wider
  // size take different branches.
  if (v.vt == VT_UI1) {
    *value = v.bVal;
  } else if (v.vt == VT_I4) {
    *value = v.lVal;
  } else if (v.vt == VT_I2) {
    *value = v.iVal;
  } else {
    ok = false;
  }
  // A value of an unexpected kind may own memory, a string for instance, so it is cleared on that
  // path too.
  VariantClear(&v);
  return ok;
}

// Any kind other than VT_UI1 is stored through the 32-bit member, so pass only VT_UI1 or a 32-bit
// integer kind. Numbers own no memory, hence no VariantClear.
HRESULT PutNumber(IWbemClassObject* object, const wchar_t* name, VARTYPE vt, long value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  if (vt == VT_UI1) {
    v.bVal = static_cast<BYTE>(value);
  } else {
    v.lVal = static_cast<LONG>(value);
  }
  return object->Put(name, 0, &v, 0);
}

void LogFailure(int rc, uint8_t ccode) {
  if (rc < 0 || ccode != 0)
    spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, ccode);
}

void CloseWhenOpen() {
  if (ipmi_is_open()) ipmi_close_ms();
}

// One request with logical unit 0 and responder 0x20; the connection is
// closed afterwards.
int SendOne(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, uint8_t* response,
            int* length, uint8_t* ccode) {
  *ccode = 0xFF;
  // The callee takes cmd before netfn, the reverse of this function's order. `length` goes in as
  // the buffer size and comes back as the bytes delivered, so callers must set it again before
  // each request. If no code is received, the 0xFF stored above stays and counts as a failure.
  int rc = ipmi_cmdraw_ms(cmd, netfn, 0, 0x20, 0, data.data(), static_cast<int>(data.size()),
                          response, length, ccode, false);
  LogFailure(rc, *ccode);
  CloseWhenOpen();
  return rc;
}

// Parses one number word; false for a word that is none or above 255.
bool ParseByte(const std::string& word, uint8_t* value) {
  bool hex = word.rfind("0x", 0) == 0;
  std::string digits = hex ? word.substr(2) : word;
  if (digits.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // The base is fixed, so a leading zero does not mean octal: "010" is 10.
  unsigned long n = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  // strtoul by itself would skip blanks and accept a sign, so the first character must be a digit:
  // "+5" is refused. The end check refuses "5x", the range check "256".
  if (errno != 0 || *end != '\0' || n > 0xFF ||
      !std::isxdigit(static_cast<unsigned char>(digits[0])))
    return false;
  *value = static_cast<uint8_t>(n);
  return true;
}

// Empty pieces are dropped, so "a && b" cut at '&' gives "a " and " b", and "&&&" gives nothing.
std::vector<std::string> Cut(const std::string& text, char at) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == at) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// Picks by upper bound: 0x10 and 0x11 give g1, 0x20 and 0x21 give g2, higher ones g3. Unknown
// values would also land in a range, so the caller must filter them first.
uint8_t GenerationByte(uint8_t generation, uint8_t g1, uint8_t g2, uint8_t g3) {
  if (generation <= 0x11) return g1;
  if (generation <= 0x21) return g2;
  return g3;
}

std::string FunctionText(uint8_t bus, uint8_t device, uint8_t function) {
  return fmt::format("{:x}:{:x}.{:x}", bus, device, function);
}

}  // namespace

bool ipmi_is_open() {
  return Connection().open;
}

// Each step needs the object obtained by the one before. A step that fails nulls its own pointer
// where it has one and lets ipmi_close_ms undo the earlier steps. Call it only while closed, since
// it overwrites the held pointers without releasing them.
int ipmi_open_ms(bool debug) {
  IpmiConnection& c = Connection();
  c.debug = debug;
  // S_FALSE, meaning COM was already initialised on this thread, passes as success and needs its
  // own CoUninitialize too. A thread already in a single-threaded apartment fails here, with
  // nothing to undo yet.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    DebugPrint("ipmi_open_ms: CoInitializeEx error\n");
    return -1;
  }
  c.com = true;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<void**>(&c.locator));
  if (FAILED(hr)) {
    c.locator = nullptr;
    ipmi_close_ms();
    DebugPrint("ipmi_open_ms: CreateInstance(WbemLoc) error\n");
    return -1;
  }
  Bstr name_space("ROOT\\WMI");
  hr = c.locator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                &c.services);
  if (FAILED(hr)) {
    c.services = nullptr;
    ipmi_close_ms();
    DebugPrint("ipmi_open_ms: ConnectServer error\n");
    return -1;
  }
  // WMI does its work under the caller's identity, so the proxy must allow impersonation;
  // otherwise later calls can be denied.
  hr = CoSetProxyBlanket(c.services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    DebugPrint("ipmi_open_ms: Cannot SetProxyBlanket\n");
    ipmi_close_ms();
    return -1;
  }
  Bstr class_name("Microsoft_IPMI");
  // Fetches the class definition, which ipmi_cmdraw_ms later asks for the method's input
  // parameters. The instance below supplies the path to run the method on.
  hr = c.services->GetObject(class_name.get(), 0, nullptr, &c.ipmi_class, nullptr);
  if (FAILED(hr)) {
    c.ipmi_class = nullptr;
    ipmi_close_ms();
    DebugPrint("ipmi_open_ms: cannot open microsoft_ipmi driver (ipmidrv.sys)\n");
    return -1;
  }
  Bstr enum_name("microsoft_ipmi");
  hr = c.services->CreateInstanceEnum(enum_name.get(), 0, nullptr, &c.instances);
  if (FAILED(hr)) {
    c.instances = nullptr;
    ipmi_close_ms();
    DebugPrint("ipmi_open_ms: cannot open microsoft_ipmi Enum\n");
    return -1;
  }
  ULONG returned = 0;
  hr = c.instances->Next(WBEM_INFINITE, 1, &c.instance, &returned);
  // An enumeration without instances ends with S_FALSE, which is a success code, so the count must
  // be checked as well.
  if (FAILED(hr) || returned == 0) {
    c.instance = nullptr;
    DebugPrint("ipmi_open_ms: Cannot get microsoft_ipmi instance\n");
    ipmi_close_ms();
    return -1;
  }
  // ExecMethod needs this path for every request, so it is kept in the connection until the close.
  hr = c.instance->Get(L"__RelPath", 0, &c.path, nullptr, nullptr);
  if (FAILED(hr) || c.path.vt != VT_BSTR) {
    if (c.debug) std::printf("ipmi_open_ms: Cannot get instance Path %s\n", "__RelPath");
    ipmi_close_ms();
    return -1;
  }
  if (c.debug) std::printf("ipmi_open_ms: ObjectPath: %ls\n", c.path.bstrVal);
  // Set last, so a partly built connection does not pass for an open one.
  c.open = true;
  return 0;
}

// Copes with a partly opened or closed connection. The interfaces must be released before
// CoUninitialize, and COM is entered and left per thread, so close on the thread that opened.
void ipmi_close_ms() {
  IpmiConnection& c = Connection();
  VariantClear(&c.path);
  ReleaseInto(c.instance);
  ReleaseInto(c.instances);
  ReleaseInto(c.ipmi_class);
  ReleaseInto(c.services);
  ReleaseInto(c.locator);
  if (c.com) CoUninitialize();
  c.com = false;
  c.open = false;
}

int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t /*bus*/,
                   const uint8_t* request, int request_length, uint8_t* response,
                   int* response_length, uint8_t* completion_code, bool debug) {
  IpmiConnection& c = Connection();
  c.debug = debug;
  // The capacity has to be taken before the length is zeroed below. Zeroing it early means that a
  // failed request reports no data bytes.
  int capacity = response_length ? std::max(*response_length, 0) : 0;
  if (response && capacity > 0) std::memset(response, 0, static_cast<size_t>(capacity));
  if (response_length) *response_length = 0;
  if (request_length < 0 || (request_length > 0 && !request)) return -1;
  if (!c.open) {
    int rc = ipmi_open_ms(debug);
    if (rc != 0) return rc;
  }
  IWbemClassObject* in_class = nullptr;
  if (FAILED(c.ipmi_class->GetMethod(L"RequestResponse", 0, &in_class, nullptr)) || !in_class) {
    DebugPrint("ipmi_cmdraw_ms: Cannot get RequestResponse method\n");
    return -1;
  }
  IWbemClassObject* in = nullptr;
  IWbemClassObject* out = nullptr;
  SAFEARRAY* array = nullptr;
  // Stays -1 until the request is fully built. Later stages run only while it is 0, so failures
  // from here on fall through to the shared release at the end.
  int result = -1;
  HRESULT hr = in_class->SpawnInstance(0, &in);
  if (SUCCEEDED(hr) && SUCCEEDED(PutNumber(in, L"Command", VT_UI1, cmd)) &&
      SUCCEEDED(PutNumber(in, L"NetworkFunction", VT_UI1, netfn)) &&
      SUCCEEDED(PutNumber(in, L"Lun", VT_UI1, lun)) &&
      SUCCEEDED(PutNumber(in, L"ResponderAddress", VT_UI1, sa)) &&
      SUCCEEDED(PutNumber(in, L"RequestDataSize", VT_I4, request_length))) {
    // A request without data still passes an empty array.
    array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(request_length));
    if (!array) {
      std::printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
    } else {
      void* data = nullptr;
      SafeArrayAccessData(array, &data);
      if (request_length > 0) std::memcpy(data, request, static_cast<size_t>(request_length));
      SafeArrayUnaccessData(array);
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_ARRAY | VT_UI1;
      // The variant only borrows the array, which is destroyed once at the end; clearing the
      // variant as well would free it twice.
      v.parray = array;
      hr = in->Put(L"RequestData", 0, &v, 0);
      if (FAILED(hr)) {
        std::printf("Put(RequestData) error %x\n", static_cast<unsigned>(hr));
      } else {
        result = 0;
      }
    }
  }
  if (result == 0) {
    Bstr method("RequestResponse");
    hr = c.services->ExecMethod(c.path.bstrVal, method.get(), 0, nullptr, in, &out, nullptr);
    if (debug) {
      std::printf("ipmi_cmdraw_ms(cmd=%x,netfn=%x,lun=%x,sa=%x,sdata=%d) RequestResponse ret=%x\n",
                  cmd, netfn, lun, sa, request_length, static_cast<unsigned>(hr));
      if (request_length > 0) {
        std::printf("ipmi_cmdraw_ms: req data(%d):", request_length);
        for (int i = 0; i < request_length; ++i) std::printf(" %02x", request[i]);
        std::printf("\n");
      }
    }
    if (FAILED(hr) || !out) {
      std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr),
                  WbemErrorName(hr));
      result = -1;
    }
  }
  long code = 0;
  long size = 0;
  if (result == 0 && !GetNumber(out, L"CompletionCode", &code)) result = -1;
  if (result == 0) {
    if (debug)
      std::printf("ipmi_cmdraw_ms: CompletionCode %x returned\n", static_cast<unsigned>(code));
    // Stored before the size is read, so a caller can receive a code even when the result is -1.
    if (completion_code) *completion_code = static_cast<uint8_t>(code);
    if (!GetNumber(out, L"ResponseDataSize", &size)) result = -1;
  }
  if (result == 0) {
    // The size counts the completion code; an answer without data bytes (or
    // a size below 1) delivers none.
    int n = std::max(static_cast<int>(size) - 1, 0);
    // With a size of 5 there are 4 data bytes; a buffer of 2 takes the first 2, and the request
    // still succeeds.
    if (n > capacity) {
      if (debug) std::printf("ResponseData truncated from %d to %d\n", n, capacity);
      n = capacity;
    }
    VARIANT data;
    VariantInit(&data);
    hr = out->Get(L"ResponseData", 0, &data, nullptr, nullptr);
    // An answer without a usable byte array is not a failure: the code stands and no data is
    // delivered.
    if (FAILED(hr) || data.vt != (VT_ARRAY | VT_UI1) || !data.parray) {
      if (debug) std::printf("Get ResponseData error %x\n", static_cast<unsigned>(hr));
      n = 0;
    } else {
      auto* bytes = static_cast<const uint8_t*>(data.parray->pvData);
      int held = static_cast<int>(data.parray->cElements);
      // The reported size is not relied on alone. A size of 40 with an array of 2 bytes gives
      // min(39, 1) = 1, which keeps the copy inside the array. Byte 0 is the completion code, so
      // the copy starts at byte 1.
      n = std::min(n, std::max(held - 1, 0));
      if (n > 0 && response) std::memcpy(response, bytes + 1, static_cast<size_t>(n));
      if (debug) {
        std::printf("ipmi_cmdraw_ms: resp data(%d):", n + 1);
        for (int i = 0; i < held; ++i) std::printf(" %02x", bytes[i]);
        std::printf("\n");
      }
    }
    VariantClear(&data);
    if (response_length) *response_length = response ? n : 0;
  }
  if (array) SafeArrayDestroy(array);
  ReleaseInto(out);
  ReleaseInto(in);
  ReleaseInto(in_class);
  return result;
}

std::vector<IpmiRawCommand> ipmi_parse_raw_text(const std::string& text,
                                                std::vector<std::string>* rejected) {
  std::vector<std::string> pieces = Cut(text, '&');
  // A text that is empty or holds only '&' leaves no piece. Adding the text itself gets it
  // rejected, where an empty list would count as success.
  if (pieces.empty()) pieces.push_back(text);
  std::vector<IpmiRawCommand> commands;
  for (const std::string& piece : pieces) {
    std::vector<uint8_t> numbers;
    bool sendable = true;
    for (const std::string& word : Cut(piece, ' ')) {
      // Matches by prefix, so a word such as "rawdata" is skipped too.
      if (word.rfind("ipmitool", 0) == 0 || word.rfind("raw", 0) == 0) continue;
      uint8_t value = 0;
      if (!ParseByte(word, &value)) {
        sendable = false;
        break;
      }
      numbers.push_back(value);
    }
    // One bad word rejects the whole piece, even when two good numbers came before it.
    if (!sendable || numbers.size() < 2) {
      if (rejected) rejected->push_back(piece);
      continue;
    }
    IpmiRawCommand command;
    command.netfn = numbers[0];
    command.cmd = numbers[1];
    command.data.assign(numbers.begin() + 2, numbers.end());
    commands.push_back(std::move(command));
  }
  return commands;
}

int ipmi_run_raw_text(const std::string& text) {
  std::vector<std::string> rejected;
  std::vector<IpmiRawCommand> commands = ipmi_parse_raw_text(text, &rejected);
  int result = 0;
  // Rejected pieces fail the result but do not hold back the others, which are sent below.
  for (const std::string& piece : rejected) {
    spdlog::warn("IPMI raw command not understood, not sent: \"{}\"", piece);
    result = -1;
  }
  for (const IpmiRawCommand& command : commands) {
    uint8_t response[256];
    int length = sizeof response;
    uint8_t ccode = 0;
    int rc = SendOne(command.netfn, command.cmd, command.data, response, &length, &ccode);
    if (rc != 0 || ccode != 0) result = -1;
  }
  return result;
}

// Asks for the server generation if it is not known, then for the bay and slot of the PCI
// function, then sends the state to that bay and slot. If either question fails, no state is sent.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state) {
  uint8_t response[20];
  int length = sizeof response;
  uint8_t ccode = 0;
  if (dell_generation == 0) {
    int rc = SendOne(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, response, &length, &ccode);
    // The generation byte counts only from a complete, successful answer.
    if (rc != 0 || ccode != 0 || length < 11) {
      spdlog::debug("Unable to issue IPMI command GetSystemInfo");
      return 0;
    }
    // Index 10 holds delivered data because the length was checked to be at least 11.
    uint8_t generation = response[10];
    static constexpr uint8_t kKnown[] = {0x10, 0x11, 0x20, 0x21, 0x30,
                                         0x31, 0x40, 0x41, 0x50, 0x51};
    // An unknown generation is not stored, so the next call asks again.
    if (std::find(std::begin(kKnown), std::end(kKnown), generation) == std::end(kKnown)) {
      spdlog::debug("Unable to determine Dell Server type");
      return 0;
    }
    dell_generation = generation;
  }
  uint8_t g = dell_generation;
  // `length` may now hold the size of the previous answer and would cut this one short if not
  // reset.
  length = sizeof response;
  int rc = SendOne(0x30, 0xD5,
                   {0x01, GenerationByte(g, 0x07, 0x17, 0x37), 0x06, 0x00, 0x00, 0x00, bus,
                    static_cast<uint8_t>((device << 3) | (function & 7))},
                   response, &length, &ccode);
  // The buffer is zeroed beforehand, so without the length check a short answer would read as bay
  // 0, slot 0. 0xFF in either byte means that no bay or slot is known.
  if (rc != 0 || ccode != 0 || length < 9 || response[7] == 0xFF || response[8] == 0xFF) {
    spdlog::error("Unable to determine bay/slot for device {}",
                  FunctionText(bus, device, function));
    return 0;
  }
  // Bay and slot are passed on as received, then the state with its low byte first: 34 becomes
  // 0x22, 0x00.
  std::vector<uint8_t> data = {0x00,
                               GenerationByte(g, 0x04, 0x14, 0x34),
                               0x0E,
                               0x00,
                               0x00,
                               0x00,
                               0x0E,
                               0x00,
                               response[7],
                               response[8],
                               static_cast<uint8_t>(state & 0xFF),
                               static_cast<uint8_t>(state >> 8)};
  // Twelve bytes are listed above; zeros fill the request up to twenty.
  data.resize(20, 0);
  length = sizeof response;
  rc = SendOne(0x30, 0xD5, data, response, &length, &ccode);
  // A refusal by the controller, rc 0 with a non-zero code, is logged only by SendOne at debug
  // level.
  if (rc != 0) {
    spdlog::error("Unable to issue SetDriveState for {}", FunctionText(bus, device, function));
  }
  return 0;
}

void dell_forget_generation() {
  dell_generation = 0;
}

}  // namespace tolva
