// GET /api/v1/version: the engine's version, the manager's own and the GPU's product model.
// What cannot be read shows as "-", so the page that shows it never fails.
#ifndef TOLVA_MGR_API_WEB_VERSION_VERSION_HANDLER_H_
#define TOLVA_MGR_API_WEB_VERSION_VERSION_HANDLER_H_

#include <string>

#include "mgr/api/common/httpserver/http_context.h"
#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::api::web::version {

class VersionRepository {
 public:
  virtual ~VersionRepository() = default;
  virtual common::Result<std::string> GetVersion(const services::Context& ctx) = 0;
  virtual common::Result<std::string> GetGPUModel(const services::Context& ctx) = 0;
};

struct versionInfoResponse {
  std::string Version;
  std::string MgrVersion;
  std::string ProductModel;
  static const respond::RecordInfo& Describe();
};

class Handler {
 public:
  explicit Handler(VersionRepository& repo) : repo_(repo) {}
  void GetVersion(httpserver::HttpContext& c);

 private:
  VersionRepository& repo_;
};

}  // namespace tolvamgr::api::web::version

#endif  // TOLVA_MGR_API_WEB_VERSION_VERSION_HANDLER_H_
