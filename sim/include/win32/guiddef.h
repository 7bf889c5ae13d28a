// GUIDs. DEFINE_GUID makes an inline constant, so a header may define a GUID
// and every translation unit shares it, with or without <initguid.h>.

#ifndef TOLVA_SIM_WIN32_GUIDDEF_H_
#define TOLVA_SIM_WIN32_GUIDDEF_H_

#include <cstring>

#include "minwindef.h"

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
typedef GUID IID;
typedef const IID& REFIID;
typedef GUID CLSID;
typedef const CLSID& REFCLSID;
typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(REFGUID a, REFGUID b) {
  return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
  return !IsEqualGUID(a, b);
}

#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#endif  // TOLVA_SIM_WIN32_GUIDDEF_H_
