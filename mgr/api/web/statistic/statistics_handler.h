// The chart queries of the statistics page for drive groups, virtual drives and physical
// drives over a quick, picked or realtime window. Realtime queries are served from the
// kind's realtime cache when every series they name is there.
#ifndef TOLVA_MGR_API_WEB_STATISTIC_STATISTICS_HANDLER_H_
#define TOLVA_MGR_API_WEB_STATISTIC_STATISTICS_HANDLER_H_

#include <chrono>
#include <functional>
#include <map>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/statistic/realtime_cache.h"
#include "mgr/api/web/statistic/statistic_query.h"
#include "mgr/internal/usecases/drive_group_usecase.h"
#include "mgr/internal/usecases/physical_drive_usecase.h"
#include "mgr/internal/usecases/virtual_drive_usecase.h"

namespace tolvamgr::api::web::statistic {

using httpserver::HttpContext;

// The statistics files of every virtual (physical) drive, by drive uuid (the system
// monitor's GetAllVdData and GetAllPdData).
using DataReader = std::function<std::map<uint64_t, mon::RRDData>(std::chrono::seconds resolution,
                                                                  TimePoint start, TimePoint end)>;

struct StatisticsSources {
  DataReader vdData;
  DataReader pdData;
  std::function<TimePoint()> now;  // the system clock when empty
};

class StatisticsHandler {
 public:
  // Every use case and cache outlives the handler; a null cache serves every query afresh.
  StatisticsHandler(const usecases::DriveGroupUsecase& dgUsecase,
                    const usecases::VirtualDriveUsecase& vdUsecase,
                    const usecases::PhysicalDriveUsecase& pdUsecase, StatisticsSources sources,
                    realtimeCache* dgs = nullptr, realtimeCache* vds = nullptr,
                    realtimeCache* pds = nullptr);

  void QueryDgs(HttpContext& c);
  void QueryVds(HttpContext& c);
  void QueryPds(HttpContext& c);

  // Drive groups: the sum of their virtual drives' series.
  statisticQueryResult combineDriveGroup(const std::map<uint64_t, mon::RRDData>& data,
                                         const statisticCombineParams& params) const;

 private:
  enum class Kind { kDg, kVd, kPd };
  void query(HttpContext& c, Kind kind);

  const usecases::DriveGroupUsecase& dgUsecase_;
  const usecases::VirtualDriveUsecase& vdUsecase_;
  const usecases::PhysicalDriveUsecase& pdUsecase_;
  StatisticsSources sources_;
  realtimeCache* dgs_;
  realtimeCache* vds_;
  realtimeCache* pds_;
};

}  // namespace tolvamgr::api::web::statistic

#endif  // TOLVA_MGR_API_WEB_STATISTIC_STATISTICS_HANDLER_H_
