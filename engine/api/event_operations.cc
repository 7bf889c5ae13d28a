/*
 * Serves stored events and the message catalogue by copying them from the event database into
 * protobuf replies, and passes purges on to it. Listing and purging need an open database and
 * answer kInternal when there is none or when it reports a negative result. The catalogue has a
 * fallback: without a database it is loaded from the catalogue file, and that call answers OK
 * either way.
 */
#include "engine/api/event_operations.h"

#include <map>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/host/event_db.h"
#include "tolvaapi_public.pb.h"

namespace tolva {

Status EventOperations::EventList(const tvapi::EventListRequest& request,
                                  tvapi::EventListReply* reply) {
  // The request's event types are carried but not used: every type is listed.
  TolvaEventDB* event_db = service_.event_db();
  std::vector<EventRecord> events;
  // The null test comes first so that a missing database takes the same error path as a failed
  // query; the reply is filled only after both have passed.
  if (event_db == nullptr || event_db->ListEvents(request.starttime(), request.endtime(),
                                                  request.severity(), &events) < 0) {
    spdlog::error("Failed to retrieve events from Event DB");
    return Status(StatusCode::kInternal, "Failed to retrieve events from Event DB");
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
  return Status();
}

Status EventOperations::EventDelete(const tvapi::EventDeleteRequest& request, tvapi::Void* reply) {
  TolvaEventDB* event_db = service_.event_db();
  if (event_db == nullptr || event_db->PurgeEvents(request.epoch(), request.entries()) < 0) {
    spdlog::error("Failed to purge events from Event DB");
    return Status(StatusCode::kInternal, "Failed to purge events from Event DB");
  }
  return Status();
}

// No activation guard: clients fetch the catalogue also while the service is
// not active, when the event database of this run may not be open.
Status EventOperations::EventJson(const tvapi::EventJsonRequest& request,
                                  tvapi::EventJsonReply* reply) {
  TolvaEventDB* event_db = service_.event_db();
  // Declared out here because `catalogue` may point into it until the loop below ends. With a
  // database open it stays unused.
  MessageCatalogue loaded;
  const std::map<std::string, CatalogueEntry>* catalogue = nullptr;
  if (event_db != nullptr) {
    catalogue = &event_db->Catalogue();
  } else if (LoadMessageCatalogue(kCatalogueFilePath, &loaded)) {
    catalogue = &loaded.by_key;
  }
  // Finding no catalogue in either place is not an error: the client gets OK with an empty map.
  if (catalogue == nullptr) return Status();
  auto* map = reply->mutable_eventjson_map();
  for (const auto& [key, entry] : *catalogue) {
    tvapi::EventJsonEntity& entity = (*map)[key];
    entity.set_code(entry.code);
    entity.set_severity(entry.severity);
    entity.mutable_messages()->insert(entry.messages.begin(), entry.messages.end());
  }
  return Status();
}

}  // namespace tolva
