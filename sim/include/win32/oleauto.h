// Automation strings and variants, as far as WMI properties use them.

#ifndef TOLVA_SIM_WIN32_OLEAUTO_H_
#define TOLVA_SIM_WIN32_OLEAUTO_H_

#include "combaseapi.h"
#include "minwindef.h"

// A length-prefixed, zero-terminated wide text; a null BSTR is the empty text.
typedef OLECHAR* BSTR;

BSTR SysAllocString(const OLECHAR* psz);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);

typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI1 = 17,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_ARRAY = 0x2000,
};

// A one-dimensional array of fixed-size elements (bytes, for WMI's uint8[]).
typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  ULONG cElements;
  LONG lLbound;
} SAFEARRAY;

// Only VT_UI1 vectors; null for another type.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    BYTE bVal;
    short iVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
} VARIANT;
typedef VARIANT VARIANTARG;

void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (its BSTR or array) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANTARG* pvarg);

#endif  // TOLVA_SIM_WIN32_OLEAUTO_H_
