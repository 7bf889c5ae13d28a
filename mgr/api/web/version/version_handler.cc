/*
 * Collects the three version texts for one answer and sends it whatever the repository's reads
 * return, logging each read that failed.
 */
#include "mgr/api/web/version/version_handler.h"

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/version.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::version {

const respond::RecordInfo& versionInfoResponse::Describe() {
  // Built on the first call and shared by all later ones, so the returned reference stays valid.
  static const respond::RecordInfo info =
      respond::Record<versionInfoResponse>("version.versionInfoResponse")
          .Field(&versionInfoResponse::Version, "version")
          .Field(&versionInfoResponse::MgrVersion, "mgr_version")
          .Field(&versionInfoResponse::ProductModel, "product_model")
          .Build();
  return info;
}

void Handler::GetVersion(httpserver::HttpContext& c) {
  versionInfoResponse answer;
  answer.MgrVersion = std::string(common::MGRVersion());
  // Each read has its own error check, so a GPU that cannot be read still leaves the engine's
  // version in the answer.
  auto [model, modelErr] = repo_.GetGPUModel(c.Ctx());
  if (modelErr) {
    log::Warnf("[VersionHandler] error occurred during ModelName");
    model = "-";
  }
  auto [engine, engineErr] = repo_.GetVersion(c.Ctx());
  if (engineErr) {
    log::Warnf("[VersionHandler] error occurred during get MGR Version");
    engine = "-";
  }
  answer.Version = engine;
  answer.ProductModel = model;
  respond::WithMetadata(c, answer);
}

}  // namespace tolvamgr::api::web::version
