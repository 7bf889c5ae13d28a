// The service control manager's calls: handles on the manager and on
// services, with the access each call needs, over the machine's service
// database.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/utf.h"
#include "sim/win32/error_map.h"
#include "sim/win32/service_control.h"
#include "sim/win32/service_database.h"

namespace sim::win32 {
namespace {

// The generic rights of a manager handle expand to these sets. GENERIC_READ brings no
// SC_MANAGER_CREATE_SERVICE, so a manager opened with it can't create services.
constexpr DWORD kManagerRead =
    SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kManagerWrite =
    SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
constexpr DWORD kManagerExecute = SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
// None of the read, write and execute sets holds DELETE: a handle can delete its service only if
// opened with DELETE itself, SERVICE_ALL_ACCESS or GENERIC_ALL.
constexpr DWORD kServiceRead = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                               SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
constexpr DWORD kServiceWrite = SERVICE_CHANGE_CONFIG | READ_CONTROL;
constexpr DWORD kServiceExecute = SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                  SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// What an SC_HANDLE points to. It holds the name and the granted access but no copy of the record,
// so calls look the service up again and see its current state.
struct ScObject {
  bool manager = false;
  std::string service;  // services: the name as recorded
  DWORD access = 0;
};

// The handles now open. A pointer is looked up here before it is dereferenced, so a closed or
// made-up handle is refused without reading its memory.
struct ScHandles {
  std::mutex mu;
  std::set<ScObject*> live;
};

ScHandles& Handles() {
  // Never freed, so handles can still be used and closed while static objects are being destroyed
  // at exit.
  static auto* handles = new ScHandles();
  return *handles;
}

// Replaces the generic bits by the sets given and keeps the specific ones: for a service,
// GENERIC_READ | DELETE becomes kServiceRead | DELETE.
DWORD MapGeneric(DWORD access, DWORD read, DWORD write, DWORD execute, DWORD all) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= read;
  if (access & GENERIC_WRITE) mapped |= write;
  if (access & GENERIC_EXECUTE) mapped |= execute;
  if (access & GENERIC_ALL) mapped |= all;
  return mapped;
}

// Moves the object to the heap and makes it live; it then lasts until CloseServiceHandle.
SC_HANDLE NewHandle(ScObject object) {
  auto* o = new ScObject(std::move(object));
  std::lock_guard<std::mutex> guard(Handles().mu);
  Handles().live.insert(o);
  return reinterpret_cast<SC_HANDLE>(o);
}

// A copy of the object behind a handle, or none for an invalid handle.
std::optional<ScObject> ObjectOf(SC_HANDLE handle) {
  auto* o = reinterpret_cast<ScObject*>(handle);
  std::lock_guard<std::mutex> guard(Handles().mu);
  if (!Handles().live.count(o)) return std::nullopt;
  // The copy is made under the lock, because another thread may close the handle and free the
  // object once the lock is released.
  return *o;
}

// For calls that return a handle: sets the last error and gives null in one return statement.
SC_HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The service behind a service handle that carries `needed`; sets the error
// and gives none otherwise. A service deleted since the handle was opened
// counts as marked for deletion.
std::optional<ServiceRecord> ServiceOf(SC_HANDLE handle, DWORD needed) {
  auto o = ObjectOf(handle);
  // The kind of handle is checked before its access, so a manager handle passed to a service call
  // gives ERROR_INVALID_HANDLE whatever rights it carries.
  if (!o || o->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if ((o->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  // The caller gets its own copy of the record. Changing it changes nothing in the database;
  // writes go through ServiceDatabase by name.
  auto r = ServiceDatabase::Current().Find(o->service);
  if (!r) SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
  return r;
}

// The same checks for a manager handle, with no database lookup since there is no record behind
// it.
std::optional<ScObject> ManagerOf(SC_HANDLE handle, DWORD needed) {
  auto o = ObjectOf(handle);
  if (!o || !o->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if ((o->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return o;
}

// Accepts 1 to 256 wide characters without a slash or backslash.
bool ValidServiceName(const std::wstring& name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of(L"/\\") == std::wstring::npos;
}

// Splits a list of null-terminated strings that ends with an empty one; a null list gives no
// items.
std::vector<std::string> MultiString(LPCWSTR list) {
  std::vector<std::string> items;
  if (!list) return items;
  // Each step passes the item and its terminator: for "RpcSs", "Tcpip" and the final terminator, p
  // stands at 0, 6 and 12, where the zero ends the loop.
  for (const wchar_t* p = list; *p; p += std::wcslen(p) + 1) items.push_back(WideToUtf8(p));
  return items;
}

void FillStatus(const ServiceRecord& r, SERVICE_STATUS* s) {
  s->dwServiceType = r.service_type;
  s->dwCurrentState = r.current_state;
  s->dwControlsAccepted = r.controls_accepted;
  s->dwWin32ExitCode = r.win32_exit_code;
  s->dwServiceSpecificExitCode = r.service_specific_exit_code;
  s->dwCheckPoint = r.check_point;
  s->dwWaitHint = r.wait_hint;
}

// Lays out a record followed by its strings in a caller's buffer.
class BufferWriter {
 public:
  // `fixed` is the size of the structure at the front of the buffer; the strings are placed after
  // it.
  BufferWriter(LPBYTE buffer, DWORD size, size_t fixed)
      : buffer_(buffer), size_(size), used_(fixed) {}

  // Reserves room for `text` and its terminator (a list: for each item and a
  // final terminator); returns where it lands, or null while measuring.
  LPWSTR Add(const std::wstring& text) {
    size_t offset = Align(used_);
    // The size grows even when the text doesn't fit, so after the last Add needed() is the full
    // size for a second call.
    used_ = offset + (text.size() + 1) * sizeof(wchar_t);
    if (!fits()) return nullptr;
    auto* out = reinterpret_cast<LPWSTR>(buffer_ + offset);
    // Copies by length and not up to the first null, because a joined list has nulls inside it.
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
  }
  LPWSTR AddList(const std::vector<std::string>& items) {
    std::wstring joined;
    // Each item brings its own terminator: "A" and "B" give A, null, B, null. An empty list leaves
    // only the terminator from Add.
    for (const auto& i : items) joined += Utf8ToWide(i) + L'\0';
    return Add(joined);  // Add puts the final terminator
  }

  // A null buffer doesn't fit whatever its size. Since used_ only grows, one string that is too
  // long makes the final check fail as well.
  bool fits() const { return buffer_ != nullptr && used_ <= size_; }
  DWORD needed() const { return static_cast<DWORD>(used_); }

 private:
  // Rounds up to the next multiple of the alignment, which must be a power of two: with an
  // alignment of 4, 6 becomes 8 and 8 stays 8.
  static size_t Align(size_t n) { return (n + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1); }
  LPBYTE buffer_;
  DWORD size_;
  size_t used_;
};

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;
using sim::EqualsIgnoreCase;
using sim::Utf8ToWide;
using sim::WideToUtf8;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  // No error is set here, so the last error the caller reads is up to the injected fault.
  if (InjectedServiceFault("OpenSCManagerW", "")) return nullptr;
  // Null and the empty string both mean the local machine; any other name is refused, even this
  // machine's own.
  if (machine && *machine) return FailHandle(ERROR_BAD_NETPATH);
  if (database && *database) {
    std::wstring db(database);
    if (db == SERVICES_FAILED_DATABASEW) return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    if (db != SERVICES_ACTIVE_DATABASEW) return FailHandle(ERROR_INVALID_NAME);
  }
  DWORD mapped =
      MapGeneric(access, kManagerRead, kManagerWrite, kManagerExecute, SC_MANAGER_ALL_ACCESS);
  // A process without administrator rights (TOLVA_SIM_ELEVATED=0) may only
  // connect, enumerate and query.
  constexpr DWORD kAdminOnly =
      SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | SC_MANAGER_LOCK;
  // Only the exact value 0 takes the rights away; an unset variable or any other text leaves the
  // process elevated.
  const char* elevated = std::getenv("TOLVA_SIM_ELEVATED");
  // Tested on the mapped rights, so GENERIC_WRITE, GENERIC_EXECUTE (through SC_MANAGER_LOCK) and
  // GENERIC_ALL are refused too, while GENERIC_READ passes.
  if (elevated && std::string_view(elevated) == "0" && (mapped & kAdminOnly))
    return FailHandle(ERROR_ACCESS_DENIED);
  // Every manager handle may connect, even one opened with access 0; OpenServiceW needs just this
  // right.
  return NewHandle(ScObject{true, "", mapped | SC_MANAGER_CONNECT});
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                                DWORD access, DWORD service_type, DWORD start_type,
                                DWORD error_control, LPCWSTR binary_path, LPCWSTR load_order_group,
                                LPDWORD tag_id, LPCWSTR dependencies, LPCWSTR start_name,
                                LPCWSTR password) {
  if (!ManagerOf(manager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  std::wstring name = service_name ? service_name : L"";
  if (InjectedServiceFault("CreateServiceW", WideToUtf8(name))) return nullptr;
  if (!ValidServiceName(name)) return FailHandle(ERROR_INVALID_NAME);
  if (!binary_path || !*binary_path) return FailHandle(ERROR_INVALID_PARAMETER);
  // The interactive flag is taken off first so that the type can be compared for equality. A
  // combination of two types thus matches none and is refused.
  const DWORD base_type = service_type & ~SERVICE_INTERACTIVE_PROCESS;
  const bool driver = base_type == SERVICE_KERNEL_DRIVER || base_type == SERVICE_FILE_SYSTEM_DRIVER;
  const bool win32 =
      base_type == SERVICE_WIN32_OWN_PROCESS || base_type == SERVICE_WIN32_SHARE_PROCESS;
  if (!driver && !win32) return FailHandle(ERROR_INVALID_PARAMETER);
  if (driver && (service_type & SERVICE_INTERACTIVE_PROCESS))
    return FailHandle(ERROR_INVALID_PARAMETER);
  // Start types run from boot (0) and system (1) through auto (2) and demand (3) to disabled (4).
  // Boot and system start are for drivers only.
  if (start_type > SERVICE_DISABLED || (!driver && start_type < SERVICE_AUTO_START)) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  if (error_control > SERVICE_ERROR_CRITICAL) return FailHandle(ERROR_INVALID_PARAMETER);
  // Reached only once the arguments have passed, so a call refused for them leaves the caller's
  // tag untouched.
  if (tag_id) *tag_id = 0;

  ServiceRecord r;
  r.name = WideToUtf8(name);
  // A null or empty display name falls back to the service name.
  r.display_name = display_name && *display_name ? WideToUtf8(display_name) : r.name;
  r.binary_path = WideToUtf8(binary_path);
  r.service_type = service_type;
  r.start_type = start_type;
  r.error_control = error_control;
  r.load_order_group = load_order_group ? WideToUtf8(load_order_group) : "";
  r.dependencies = MultiString(dependencies);
  // Without an account a Win32 service is recorded under LocalSystem and a driver under none.
  r.start_name = start_name && *start_name ? WideToUtf8(start_name) : (win32 ? "LocalSystem" : "");
  // A name already in use is found by the database, which compares without regard to case, and
  // comes back as ERROR_SERVICE_EXISTS.
  if (uint32_t err = ServiceDatabase::Current().Create(r); err != 0) return FailHandle(err);
  DWORD mapped =
      MapGeneric(access, kServiceRead, kServiceWrite, kServiceExecute, SERVICE_ALL_ACCESS);
  return NewHandle(ScObject{false, r.name, mapped});
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD access) {
  if (!ManagerOf(manager, SC_MANAGER_CONNECT)) return nullptr;
  // A null name becomes an empty one, which ValidServiceName refuses with ERROR_INVALID_NAME.
  std::wstring name = service_name ? service_name : L"";
  if (InjectedServiceFault("OpenServiceW", WideToUtf8(name))) return nullptr;
  if (!ValidServiceName(name)) return FailHandle(ERROR_INVALID_NAME);
  auto r = ServiceDatabase::Current().Find(WideToUtf8(name));
  if (!r) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  DWORD mapped =
      MapGeneric(access, kServiceRead, kServiceWrite, kServiceExecute, SERVICE_ALL_ACCESS);
  // Keeps the recorded spelling and not the caller's, so a service opened as TOLVASERVER is still
  // handled as TolvaServer.
  return NewHandle(ScObject{false, r->name, mapped});
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle) {
  auto* o = reinterpret_cast<ScObject*>(handle);
  {
    std::lock_guard<std::mutex> guard(Handles().mu);
    // Erasing decides who frees the object: of two threads closing the same handle one succeeds,
    // and the other gets ERROR_INVALID_HANDLE.
    if (!Handles().live.erase(o)) return Fail(ERROR_INVALID_HANDLE);
  }
  delete o;
  return TRUE;
}

// The handle stays open after the deletion and must still be closed. Until then, calls that look
// up its service fail with ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL WINAPI DeleteService(SC_HANDLE service) {
  auto r = ServiceOf(service, DELETE);
  if (!r) return FALSE;
  if (InjectedServiceFault("DeleteService", r->name)) return FALSE;
  if (uint32_t err = ServiceDatabase::Current().Delete(r->name); err != 0) return Fail(err);
  return TRUE;
}

BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD level, LPVOID info) {
  auto r = ServiceOf(service, SERVICE_CHANGE_CONFIG);
  if (!r) return FALSE;
  if (InjectedServiceFault("ChangeServiceConfig2W", r->name)) return FALSE;
  // A level outside the known range is invalid; one inside it but not simulated is reported as
  // unsupported by the next check. QueryServiceConfig2W makes the same distinction.
  if (level < SERVICE_CONFIG_DESCRIPTION || level > SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    return Fail(ERROR_INVALID_LEVEL);
  }
  if (level != SERVICE_CONFIG_DESCRIPTION && level != SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // Edits the record that Update hands over instead of writing back `r`, which may be out of date
  // by now.
  uint32_t err =
      ServiceDatabase::Current().Update(r->name, "scm", [&](ServiceRecord& rec) -> uint32_t {
        if (level == SERVICE_CONFIG_DESCRIPTION) {
          // A null text keeps the description, an empty one removes it.
          auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
          if (d->lpDescription) rec.description = WideToUtf8(d->lpDescription);
        } else {
          rec.preshutdown_timeout_ms =
              static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
        }
        return 0;
      });
  // The service can be deleted between ServiceOf and Update. The error is translated so that the
  // caller sees the same one as if ServiceOf had missed it.
  if (err != 0)
    return Fail(err == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : err);
  return TRUE;
}

// Callers usually call twice: first with a null buffer to learn the size through `needed`, then
// with a buffer of that size.
BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size,
                                LPDWORD needed) {
  auto r = ServiceOf(service, SERVICE_QUERY_CONFIG);
  if (!r) return FALSE;
  if (!needed) return Fail(ERROR_INVALID_ADDRESS);
  BufferWriter out(reinterpret_cast<LPBYTE>(config), size, sizeof(QUERY_SERVICE_CONFIGW));
  // Built in a local and copied only once everything fits, since the buffer may be too small even
  // for the fixed part. The pointers lead into the caller's buffer and last as long as it does.
  QUERY_SERVICE_CONFIGW c{};
  c.dwServiceType = r->service_type;
  c.dwStartType = r->start_type;
  c.dwErrorControl = r->error_control;
  c.lpBinaryPathName = out.Add(Utf8ToWide(r->binary_path));
  c.lpLoadOrderGroup = out.Add(Utf8ToWide(r->load_order_group));
  c.lpDependencies = out.AddList(r->dependencies);
  c.lpServiceStartName = out.Add(Utf8ToWide(r->start_name));
  c.lpDisplayName = out.Add(Utf8ToWide(r->display_name));
  *needed = out.needed();
  if (!out.fits()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  *config = c;
  return TRUE;
}

BOOL WINAPI QueryServiceConfig2W(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size,
                                 LPDWORD needed) {
  auto r = ServiceOf(service, SERVICE_QUERY_CONFIG);
  if (!r) return FALSE;
  if (!needed) return Fail(ERROR_INVALID_ADDRESS);
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    BufferWriter out(buffer, size, sizeof(SERVICE_DESCRIPTIONW));
    SERVICE_DESCRIPTIONW d{};
    // Without a description the pointer stays null and the structure alone is needed.
    if (!r->description.empty()) d.lpDescription = out.Add(Utf8ToWide(r->description));
    *needed = out.needed();
    if (buffer == nullptr || size < out.needed()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Copied bytewise because a BYTE buffer need not be aligned for the structure.
    std::memcpy(buffer, &d, sizeof(d));
    return TRUE;
  }
  if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    *needed = sizeof(SERVICE_PRESHUTDOWN_INFO);
    if (buffer == nullptr || size < sizeof(SERVICE_PRESHUTDOWN_INFO))
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_PRESHUTDOWN_INFO info{r->preshutdown_timeout_ms};
    std::memcpy(buffer, &info, sizeof(info));
    return TRUE;
  }
  if (level >= SERVICE_CONFIG_DESCRIPTION && level <= SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    return Fail(ERROR_NOT_SUPPORTED);
  }
  return Fail(ERROR_INVALID_LEVEL);
}

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  auto r = ServiceOf(service, SERVICE_START);
  if (!r) return FALSE;
  if (InjectedServiceFault("StartServiceW", r->name)) return FALSE;
  std::vector<std::string> args;
  // A null argv means no arguments whatever argc says; a null entry becomes an empty string so
  // that later ones keep their position.
  for (DWORD i = 0; argv && i < argc; ++i) args.push_back(argv[i] ? WideToUtf8(argv[i]) : "");
  if (uint32_t err = StartServiceProcess(r->name, args); err != 0) return Fail(err);
  return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  // The right needed depends on the control, so the control is checked before the handle: an
  // unknown one gives ERROR_INVALID_PARAMETER even on a bad handle.
  DWORD needed;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_POWEREVENT:
      needed = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      needed = SERVICE_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      needed = SERVICE_INTERROGATE;
      break;
    default:
      // 128 to 255 are the user-defined controls: 200 passes, 100 doesn't.
      // SERVICE_CONTROL_DEVICEEVENT (11) also ends here, so callers of this function can't send
      // it.
      if (control < 128 || control > 255) return Fail(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  auto r = ServiceOf(service, needed);
  if (!r) return FALSE;
  if (InjectedServiceFault("ControlService", r->name)) return FALSE;
  // Starts from the record just read, so the status has contents even if sending fails before a
  // newer one is known.
  ServiceRecord latest = *r;
  uint32_t err = SendServiceControl(r->name, control, 0, {}, &latest);
  // With these errors the service was found but refused the control or isn't running, and the
  // caller still gets its status. Other errors leave `status` untouched.
  if (err == 0 || err == ERROR_INVALID_SERVICE_CONTROL || err == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
      err == ERROR_SERVICE_NOT_ACTIVE) {
    FillStatus(latest, status);
  }
  if (err != 0) return Fail(err);
  return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  auto r = ServiceOf(service, SERVICE_QUERY_STATUS);
  if (!r) return FALSE;
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  // The answer comes from the database record; the service itself isn't asked, unlike with
  // SERVICE_CONTROL_INTERROGATE.
  FillStatus(*r, status);
  return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size,
                                 LPDWORD needed) {
  auto r = ServiceOf(service, SERVICE_QUERY_STATUS);
  if (!r) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!needed) return Fail(ERROR_INVALID_ADDRESS);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS s{};
  SERVICE_STATUS plain{};
  FillStatus(*r, &plain);
  // SERVICE_STATUS_PROCESS begins with the same seven fields as SERVICE_STATUS, so the plain
  // status can be copied over its front.
  std::memcpy(&s, &plain, sizeof(plain));
  // A stopped service has no process, whatever id its record still holds.
  s.dwProcessId = r->current_state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(r->pid);
  s.dwServiceFlags = 0;
  std::memcpy(buffer, &s, sizeof(s));
  return TRUE;
}
