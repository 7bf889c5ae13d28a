/*
 * Runs one API call: pins the service, takes the mutex and the guard in the order the prologue
 * names, then calls the operation and converts its status for gRPC.
 */
#include "engine/api/method_dispatch.h"

#include <mutex>

#include "engine/api/fixed_answers.h"
#include "engine/host/service_gate.h"
#include "engine/host/tolva_service.h"

namespace tolva {

grpc::Status Dispatch(const std::weak_ptr<TolvaService>& service, Prologue prologue,
                      const ServiceOperation& operation) {
  // Held until the operation returns: a call in progress keeps the service.
  std::shared_ptr<TolvaService> held = service.lock();
  if (!held) return ToGrpcStatus(ServerClosing());
  ServiceViews views(*held);
  ServiceGate& gate = views.gate();
  // Declared after `held` so that it is destroyed first: the mutex is released before this call's
  // reference to the service goes.
  std::unique_lock lock(gate.mutex(), std::defer_lock);
  switch (prologue) {
    case Prologue::kNone:
      break;
    case Prologue::kMutex:
      lock.lock();
      break;
    case Prologue::kFull:
      lock.lock();
      if (Status refused = gate.Guard(); !refused.ok()) return ToGrpcStatus(refused);
      break;
    // A refusal here returns without having waited for this lock.
    case Prologue::kGuardFirst:
      if (Status refused = gate.Guard(); !refused.ok()) return ToGrpcStatus(refused);
      lock.lock();
      break;
  }
  return ToGrpcStatus(operation(views));
}

}  // namespace tolva
