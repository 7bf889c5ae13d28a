// COM apartments, process security, object creation, proxy blankets, and the
// automation strings and variants.

#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

#include "sim/machine/machine.h"
#include "sim/win32/wmi.h"

namespace {

struct Apartment {
  int joins = 0;  // successful CoInitializeEx calls not yet undone
  DWORD model = COINIT_MULTITHREADED;
};
// Each thread joins and leaves COM on its own, so this state needs no lock, unlike the
// process-wide values below.
thread_local Apartment apartment;

// COM of the whole process: the threads in an apartment and whether process
// security is set (it lasts until the last thread leaves COM).
std::mutex process_mu;
// Counts threads, not calls: a thread with three nested joins adds one.
int threads_in_com = 0;
bool security_set = false;

// Turns a fault set up on the machine into the HRESULT the named API returns, or S_OK when there
// is none.
HRESULT Injected(const char* api, std::vector<std::string> targets = {}) {
  if (auto fault = sim::Machine::Current().TakeFault(api, targets))
    return static_cast<HRESULT>(fault->error);
  return S_OK;
}

}  // namespace

// The first join fixes the thread's model and later ones must ask for the same. S_FALSE still
// counts as a join and needs its own CoUninitialize, while RPC_E_CHANGED_MODE does not.
HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (apartment.joins > 0) {
    if (apartment.model != model) return RPC_E_CHANGED_MODE;
    ++apartment.joins;
    return S_FALSE;
  }
  // Faults are asked for only on a thread's first join, and before any state changes, so a failed
  // call leaves nothing to undo.
  if (HRESULT hr = Injected("CoInitializeEx"); FAILED(hr)) return hr;
  apartment = {1, model};
  std::lock_guard<std::mutex> lock(process_mu);
  ++threads_in_com;
  return S_OK;
}

void CoUninitialize() {
  // A call without a join is ignored, and nested joins only count down; just the last one takes
  // the thread out of the process count.
  if (apartment.joins == 0 || --apartment.joins > 0) return;
  std::lock_guard<std::mutex> lock(process_mu);
  if (--threads_in_com == 0) security_set = false;
}

// Succeeds once for the whole process, whichever thread calls it; a second call gets
// RPC_E_TOO_LATE until every thread has left COM.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD,
                             DWORD, void*, DWORD, void*) {
  if (apartment.joins == 0) return CO_E_NOTINITIALIZED;
  if (HRESULT hr = Injected("CoInitializeSecurity"); FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(process_mu);
  if (security_set) return RPC_E_TOO_LATE;
  security_set = true;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The output is already null here, so each failure from this point on leaves the caller a null
  // pointer.
  if (apartment.joins == 0) return CO_E_NOTINITIALIZED;
  if (HRESULT hr = Injected("CoCreateInstance"); FAILED(hr)) return hr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  // The only class the machine registers is the in-process WMI locator.
  if (rclsid != CLSID_WbemLocator || !(dwClsContext & CLSCTX_INPROC_SERVER))
    return REGDB_E_CLASSNOTREG;
  return sim::win32::CreateWbemLocator(riid, ppv);
}

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD,
                          RPC_AUTH_IDENTITY_HANDLE, DWORD) {
  if (!pProxy) return E_INVALIDARG;
  return Injected("CoSetProxyBlanket");
}

// A BSTR is preceded by its length in bytes.
BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t chars = std::wcslen(psz);
  // The block is the length prefix, the text and a null: with two-byte characters "abc" takes 4 +
  // 8 = 12 bytes and its prefix says 6. The caller gets a pointer past the prefix, so only
  // SysFreeString may free it.
  auto* block = static_cast<char*>(::operator new(sizeof(UINT) + (chars + 1) * sizeof(OLECHAR)));
  UINT bytes = static_cast<UINT>(chars * sizeof(OLECHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  auto* text = reinterpret_cast<OLECHAR*>(block + sizeof(UINT));
  std::memcpy(text, psz, (chars + 1) * sizeof(OLECHAR));
  return text;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) ::operator delete(reinterpret_cast<char*>(bstrString) - sizeof(UINT));
}

// Reads the prefix and does not scan for a null, so the pointer must come from SysAllocString;
// null counts as empty.
UINT SysStringLen(BSTR pbstr) {
  if (!pbstr) return 0;
  UINT bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<char*>(pbstr) - sizeof(UINT), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANTARG* pvarg) {
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

// Reads the type to decide what to free, so the variant must have been initialised. The reset to
// VT_EMPTY makes a second clear harmless.
HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
  if ((pvarg->vt & VT_ARRAY) != 0) SafeArrayDestroy(pvarg->parray);
  VariantInit(pvarg);
  return S_OK;
}

// Supports byte arrays only; another element type gives null. The elements start as zero, and the
// caller frees the array with SafeArrayDestroy or through VariantClear.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  if (vt != VT_UI1) return nullptr;
  auto* array = new SAFEARRAY{};
  array->cDims = 1;
  array->cbElements = 1;
  array->cElements = cElements;
  array->lLbound = lLbound;
  array->pvData = new BYTE[cElements > 0 ? cElements : 1]();
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  delete[] static_cast<BYTE*>(psa->pvData);
  delete psa;
  return S_OK;
}

// Each successful call raises the lock count, to be paired with one SafeArrayUnaccessData, which
// fails once the count is zero.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  ++psa->cLocks;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (!psa || psa->cLocks == 0) return E_INVALIDARG;
  --psa->cLocks;
  return S_OK;
}

// Dimensions are numbered from 1, and these arrays have just the one.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || nDim != 1 || !plLbound) return E_INVALIDARG;
  *plLbound = psa->lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  // The bound is inclusive: lower bound 0 with 5 elements gives 4. An empty array gives -1, so a
  // loop from lower to upper bound runs zero times.
  if (!psa || nDim != 1 || !plUbound) return E_INVALIDARG;
  *plUbound = psa->lLbound + static_cast<LONG>(psa->cElements) - 1;
  return S_OK;
}
