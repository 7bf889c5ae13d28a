// Event operations: list stored events, purge old ones, and hand out the
// message catalogue from which clients render them.

#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/host/event_db.h"
#include "engine/host/tolva_service.h"

namespace tolva {

grpc::Status TolvaService::EventList(grpc::ServerContext* context,
                                     const tvapi::EventListRequest* request,
                                     tvapi::EventListReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  // The request's event types are carried but not used: every type is listed.
  std::vector<EventRecord> events;
  if (!event_db ||
      event_db->ListEvents(request->starttime(), request->endtime(), request->severity(), &events) < 0) {
    spdlog::error("Failed to retrieve events from Event DB");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to retrieve events from Event DB");
  }
  for (const EventRecord& event : events) {
    tvapi::EventInfo* info = reply->add_event_list();
    info->set_id(event.id);
    info->set_epoch(event.epoch);
    info->set_severity(static_cast<tvapi::EventSeverity>(event.severity));
    info->set_message_version(event.message_version);
    info->set_event_type(static_cast<uint64_t>(event.event_type));
    info->mutable_event_keys()->insert(event.keys.begin(), event.keys.end());
  }
  return grpc::Status::OK;
}

grpc::Status TolvaService::EventDelete(grpc::ServerContext* context,
                                       const tvapi::EventDeleteRequest* request,
                                       tvapi::Void* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  if (!event_db || event_db->PurgeEvents(request->epoch(), request->entries()) < 0) {
    spdlog::error("Failed to purge events from Event DB");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to purge events from Event DB");
  }
  return grpc::Status::OK;
}

// No activation guard: clients fetch the catalogue also while the service is
// not active, when the event database of this run may not be open.
grpc::Status TolvaService::EventJson(grpc::ServerContext* context,
                                     const tvapi::EventJsonRequest* request,
                                     tvapi::EventJsonReply* reply) {
  std::lock_guard lock(mutex);
  MessageCatalogue loaded;
  const std::map<std::string, CatalogueEntry>* catalogue = nullptr;
  if (event_db) {
    catalogue = &event_db->Catalogue();
  } else if (LoadMessageCatalogue(kCatalogueFilePath, &loaded)) {
    catalogue = &loaded.by_key;
  }
  if (catalogue == nullptr) return grpc::Status::OK;
  auto* map = reply->mutable_eventjson_map();
  for (const auto& [key, entry] : *catalogue) {
    tvapi::EventJsonEntity& entity = (*map)[key];
    entity.set_code(entry.code);
    entity.set_severity(entry.severity);
    entity.mutable_messages()->insert(entry.messages.begin(), entry.messages.end());
  }
  return grpc::Status::OK;
}

}  // namespace tolva
