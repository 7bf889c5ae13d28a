// WMI client interfaces as far as the system uses them: the locator that
// connects to a namespace, the namespace's services that run WQL queries, the
// forward-only enumerator of the result and the objects with their
// properties.

#ifndef TOLVA_SIM_WIN32_WBEMIDL_H_
#define TOLVA_SIM_WIN32_WBEMIDL_H_

#include "combaseapi.h"
#include "oleauto.h"

typedef LONG CIMTYPE;
enum CIMTYPE_ENUMERATION {
  CIM_SINT32 = 3,
  CIM_STRING = 8,
  CIM_BOOLEAN = 11,
  CIM_UINT8 = 17,
  CIM_SINT64 = 20,
  CIM_FLAG_ARRAY = 0x2000,
};

// Flags and time-outs.
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_INFINITE 0xFFFFFFFF

// Results.
#define WBEM_S_NO_ERROR ((HRESULT)0)
#define WBEM_S_FALSE ((HRESULT)1)
#define WBEM_S_TIMEDOUT ((HRESULT)0x40004L)
#define WBEM_E_FAILED ((HRESULT)0x80041001L)
#define WBEM_E_NOT_FOUND ((HRESULT)0x80041002L)
#define WBEM_E_INVALID_PARAMETER ((HRESULT)0x80041008L)
#define WBEM_E_INVALID_NAMESPACE ((HRESULT)0x8004100EL)
#define WBEM_E_INVALID_CLASS ((HRESULT)0x80041010L)
#define WBEM_E_INVALID_QUERY ((HRESULT)0x80041017L)
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018L)
#define WBEM_E_INVALID_METHOD ((HRESULT)0x8004102EL)
#define WBEM_E_INVALID_OBJECT_PATH ((HRESULT)0x8004103AL)

struct IWbemContext;
struct IWbemServices;
struct IWbemCallResult;

DEFINE_GUID(CLSID_WbemLocator, 0x4590F811, 0x1D3A, 0x11D0, 0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E,
            0x24);
DEFINE_GUID(IID_IWbemLocator, 0xDC12A687, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E,
            0x24);
DEFINE_GUID(IID_IWbemServices, 0x9556DC99, 0x828C, 0x11CF, 0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40,
            0xC7);
DEFINE_GUID(IID_IEnumWbemClassObject, 0x027947E1, 0xD731, 0x11CE, 0xA3, 0x57, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x01);
DEFINE_GUID(IID_IWbemClassObject, 0xDC12A681, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B,
            0x2E, 0x24);

struct IWbemClassObject : IUnknown {
  // The property `wszName` (any case) into `pVal` (VariantClear frees it);
  // WBEM_E_NOT_FOUND when the object has no such property.
  virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                      LONG* plFlavor) = 0;
  // Sets property `wszName` from `pVal` (a byte, integer, text or byte array).
  virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  // On a class object: the signature objects of method `wszName` (its input
  // parameters; the output is not given here).
  virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                            IWbemClassObject** ppOutSignature) = 0;
  // A fresh instance with the properties of this object.
  virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  // Up to `uCount` next objects: S_OK when all were given, WBEM_S_FALSE when
  // fewer (none at the end).
  virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                       ULONG* puReturned) = 0;
};

struct IWbemServices : IUnknown {
  // `strQueryLanguage` "WQL"; `strQuery` "SELECT <properties or *> FROM <class>".
  virtual HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                            IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
  // The class object named `strObjectPath`.
  virtual HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                            IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
  // The instances of class `strFilter`.
  virtual HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                     IEnumWbemClassObject** ppEnum) = 0;
  // Runs `strMethodName` on the instance at `strObjectPath` ("Class.Key=..."
  // as its "__RelPath" gives it).
  virtual HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                             IWbemContext* pCtx, IWbemClassObject* pInParams,
                             IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
};

struct IWbemLocator : IUnknown {
  // `strNetworkResource` names the namespace, e.g. "ROOT\\CIMV2" (this
  // machine only); null credentials are the current user's.
  virtual HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                const BSTR strAuthority, IWbemContext* pCtx,
                                IWbemServices** ppNamespace) = 0;
};

#endif  // TOLVA_SIM_WIN32_WBEMIDL_H_
