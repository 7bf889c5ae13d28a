// The API answer codes of the prechecks, each named by the refusal that gives it.
#ifndef TOLVA_MGR_INTERNAL_USECASES_STATUS_CODES_H_
#define TOLVA_MGR_INTERNAL_USECASES_STATUS_CODES_H_

#include "mgr/internal/common/errors.h"

namespace tolvamgr::usecases {

// These two stand outside the ranges of the object kinds below. No code may be 0 or -1: the tests'
// CodeOf answers those for no error and for an error without a code.
inline constexpr common::StatusCode kGeneralError = 200;
inline constexpr common::StatusCode kBusy = 203;

// Controllers.
inline constexpr common::StatusCode kCxNotFound = 1000;
// Controller codes start at 1000. The values are written out rather than counted, so gaps such as
// 1001 to 1004 stay and a new constant shifts no other.
inline constexpr common::StatusCode kCxCannotDisable = 1005;
inline constexpr common::StatusCode kCxCannotEnable = 1006;

// Physical drives.
inline constexpr common::StatusCode kPdNotFound = 1300;
// Drive codes run in the 1300s, up to the device codes further down.
inline constexpr common::StatusCode kPdMaxNum = 1302;
inline constexpr common::StatusCode kPdRestrictedSizeTooSmall = 1303;
inline constexpr common::StatusCode kPdIsMd = 1304;
inline constexpr common::StatusCode kPdInUse = 1306;
inline constexpr common::StatusCode kPdHotspareState = 1307;
inline constexpr common::StatusCode kPdCannotReplace = 1309;
inline constexpr common::StatusCode kPdMarkerState = 1313;
inline constexpr common::StatusCode kPdReplaceTypeMismatch = 1315;
// The device codes have their own run, 3008 to 3011, although they are grouped with the physical
// drives; a range test on 1300 to 1399 would miss them.
inline constexpr common::StatusCode kDeviceNotFound = 3008;
inline constexpr common::StatusCode kDeviceUnavailable = 3009;
inline constexpr common::StatusCode kDeviceNoMd = 3010;
inline constexpr common::StatusCode kDeviceNameInvalid = 3011;

// Drive groups.
inline constexpr common::StatusCode kDgNotFound = 1400;
// Group codes stay within 1400 to 1438, and each value is used once, so a code alone identifies
// its refusal.
inline constexpr common::StatusCode kDgStripSizeMode = 1404;
inline constexpr common::StatusCode kDgTooFewPds = 1405;
inline constexpr common::StatusCode kDgJournalMode = 1407;
inline constexpr common::StatusCode kDgPdTooSmall = 1408;
inline constexpr common::StatusCode kDgMaxNum = 1409;
inline constexpr common::StatusCode kDgIsMd = 1410;
inline constexpr common::StatusCode kDgNotFailed = 1420;
inline constexpr common::StatusCode kDgNoJournal = 1421;
inline constexpr common::StatusCode kDgMdImport = 1423;
inline constexpr common::StatusCode kDgPdNotUsable = 1429;
inline constexpr common::StatusCode kDgPdVwcUnsupported = 1431;
inline constexpr common::StatusCode kDgPdVwcAlwaysOn = 1432;
inline constexpr common::StatusCode kDgCannotManualOnline = 1433;
inline constexpr common::StatusCode kDgCopybackDst = 1437;
inline constexpr common::StatusCode kDgCopybackState = 1438;

// Virtual drives.
inline constexpr common::StatusCode kVdNotFound = 1500;
// Virtual drive codes run in the 1500s, up to 1522.
inline constexpr common::StatusCode kVdMaxNum = 1501;
inline constexpr common::StatusCode kVdInUse = 1503;
inline constexpr common::StatusCode kVdIsMd = 1504;
inline constexpr common::StatusCode kVdCannotAddCache = 1505;
inline constexpr common::StatusCode kVdCannotBeCache = 1507;
inline constexpr common::StatusCode kVdIuNotAllowed = 1513;
inline constexpr common::StatusCode kVdAlreadyExported = 1516;
inline constexpr common::StatusCode kVdNotExported = 1521;
inline constexpr common::StatusCode kVdNoSpace = 1522;
// An export target's code, the only one here in the 1600s, although it stands in the virtual
// drives' block.
inline constexpr common::StatusCode kEtNotFound = 1600;

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_STATUS_CODES_H_
