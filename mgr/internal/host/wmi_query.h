// One WQL query of the machine's management instrumentation, its rows as texts.
#ifndef TOLVA_MGR_INTERNAL_HOST_WMI_QUERY_H_
#define TOLVA_MGR_INTERNAL_HOST_WMI_QUERY_H_

#include <map>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::host {

// Property name to text: texts as they are, numbers in decimal, booleans "true"/"false",
// null as the empty text.
using WmiRow = std::map<std::string, std::string>;

// The rows of `wql` in the ROOT\CIMV2 namespace, each with the named properties it holds.
common::Result<std::vector<WmiRow>> QueryWMI(const std::string& wql,
                                             const std::vector<std::string>& properties);

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_WMI_QUERY_H_
