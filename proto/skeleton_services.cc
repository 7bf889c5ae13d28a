/*
 * Answers both calls from the release functions and the request's seed alone, keeping no state
 * between calls. Ping shares tolva::PingAnswer with the demo client, so a change to that function
 * must reach both programs.
 */
#include "proto/skeleton_services.h"

#include <string>

#include "common/ping.h"
#include "common/release_version.h"

namespace tvapi {

grpc::Status SkeletonPublicService::Version(grpc::ServerContext*, const VersionRequest*,
                                            VersionReply* reply) {
  reply->set_server_version(std::string(tolva::ReleaseVersionText()));
  reply->set_gpu_type(50);
  reply->set_product_line(std::string(tolva::ProductLine()));
  return grpc::Status::OK;
}

grpc::Status SkeletonPublicService::Ping(grpc::ServerContext*, const PingRequest* request,
                                         PingReply* reply) {
  reply->set_seed(tolva::PingAnswer(request->seed()));
  return grpc::Status::OK;
}

}  // namespace tvapi
