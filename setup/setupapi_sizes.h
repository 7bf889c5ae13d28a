// The sizes the setup library hands the setup API: its property buffer, and
// the cbSize words of the driver records as Windows x64 lays them out.

#ifndef TOLVA_SETUP_SETUPAPI_SIZES_H_
#define TOLVA_SETUP_SETUPAPI_SIZES_H_

#include <windows.h>

inline constexpr DWORD kPropertyBufferSize = 4096;
inline constexpr DWORD kDrvInfoSize = 1568;    // SP_DRVINFO_DATA_V2_W
inline constexpr DWORD kDrvDetailSize = 1584;  // SP_DRVINFO_DETAIL_DATA_W

#endif  // TOLVA_SETUP_SETUPAPI_SIZES_H_
