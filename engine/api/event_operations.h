// Event operations: list stored events, purge old ones, and hand out the
// message catalogue from which clients render them. They run after their
// part of the common prologue (EventList and EventDelete the whole of it,
// EventJson the mutex alone).

#ifndef TOLVA_ENGINE_API_EVENT_OPERATIONS_H_
#define TOLVA_ENGINE_API_EVENT_OPERATIONS_H_

#include "engine/host/status.h"

namespace tvapi {
class EventDeleteRequest;
class EventJsonReply;
class EventJsonRequest;
class EventListReply;
class EventListRequest;
class Void;
}  // namespace tvapi

namespace tolva {

class TolvaEventDB;

// What the event operations reach of the service.
class EventService {
 public:
  virtual ~EventService() = default;
  // The event database of this run; null while the service has not opened
  // it.
  virtual TolvaEventDB* event_db() = 0;
};

class EventOperations {
 public:
  explicit EventOperations(EventService& service) : service_(service) {}

  Status EventList(const tvapi::EventListRequest& request, tvapi::EventListReply* reply);
  Status EventDelete(const tvapi::EventDeleteRequest& request, tvapi::Void* reply);
  Status EventJson(const tvapi::EventJsonRequest& request, tvapi::EventJsonReply* reply);

 private:
  EventService& service_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_EVENT_OPERATIONS_H_
