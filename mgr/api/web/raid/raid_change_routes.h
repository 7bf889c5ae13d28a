// The RAID change handlers by the names the route table gives them, for the web API server
// to mount. The handler objects live as long as any of the functions handed out.
#ifndef TOLVA_MGR_API_WEB_RAID_RAID_CHANGE_ROUTES_H_
#define TOLVA_MGR_API_WEB_RAID_RAID_CHANGE_ROUTES_H_

#include <functional>
#include <map>
#include <string>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/raid/change_deps.h"

namespace tolvamgr::api::web::raid {

using ChangeHandlers = std::map<std::string, httpserver::Handler, std::less<>>;

ChangeHandlers RaidChangeHandlers(const ChangeDeps& deps);

}  // namespace tolvamgr::api::web::raid

#endif  // TOLVA_MGR_API_WEB_RAID_RAID_CHANGE_ROUTES_H_
