/*
 * Defines the filters' shared error objects once, so the same object comes back each time and
 * callers can tell failures apart by identity instead of by text.
 */
#include "mgr/api/web/common/respond/filter_option.h"

namespace tolvamgr::api::web::respond {

const common::Error errFilterTargetFormatNotExpected =
    common::NewError("filter target format not expected");
const common::Error errFilterTargetIsNotValid = common::NewError("filter target is not valid");
const common::Error errFilterTargetOpNotExpected = common::NewError("filter operator not expected");
const common::Error errFilterValueTypeNotExpected =
    common::NewError("filter value type not expected");

}  // namespace tolvamgr::api::web::respond
