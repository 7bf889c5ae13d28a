// Control operations whose subsystems are not built yet. Each runs its part
// of the common prologue (service mutex, activation guard) and then answers
// 12 (UNIMPLEMENTED) with an empty text, as an operation without an
// implementation does. An operation's own file replaces its entry here.

#include <mutex>

#include "engine/host/tolva_service.h"

namespace tolva {
namespace {

// Shared answer of the handlers below, kept in one place so that they report the same code. It
// takes no arguments and touches no service state, so it needs neither the mutex nor an active
// service; the handlers lock for their own prologue, not for this call.
grpc::Status NotBuiltYet() {
  // Because the text is empty, a client has to recognise this answer by its code. gRPC sends no
  // reply message with a status other than OK, so handlers that end here can leave their reply
  // unfilled.
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace

// Shows the prologue that most handlers here share: lock, ask the guard, answer. The order decides
// what a client sees: when the guard refuses, its status goes out and code 12 is never reached;
// when it returns OK, the client gets 12.
grpc::Status TolvaService::ConfigEdit(grpc::ServerContext* context,
                                      const tvapi::ConfigEditRequest* request,
                                      tvapi::ConfigEditReply* reply) {
  // Declared before the guard call so that it covers both returns. The mutex is released when the
  // function leaves, after the returned status has been built.
  std::lock_guard lock(mutex);
  // The refusal is passed on unchanged, with the guard's own code and text. Its variable lives
  // only inside the if statement, so an OK result is dropped and the handler goes on.
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::ConfigDescribe(grpc::ServerContext* context,
                                          const tvapi::ConfigDescribeRequest* request,
                                          tvapi::ConfigDescribeReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// The guard is asked before anything else, so a delete sent while it refuses ends with the guard's
// status and changes nothing.
grpc::Status TolvaService::ConfigDelete(grpc::ServerContext* context,
                                        const tvapi::ConfigDeleteRequest* request,
                                        tvapi::ConfigDeleteReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// Leaves out the guard, so the answer does not depend on activation: a client gets code 12 whether
// or not the service is active. The two other disk listings below do the same.
grpc::Status TolvaService::NVMeDriveList(grpc::ServerContext* context,
                                         const tvapi::NVMeDriveListRequest* request,
                                         tvapi::NVMeDriveListReply* reply) {
  // The mutex is still taken, so a listing waits while another operation holds it, even though no
  // guard follows.
  std::lock_guard lock(mutex);
  return NotBuiltYet();
}

grpc::Status TolvaService::NVMeDriveListPath(grpc::ServerContext* context,
                                             const tvapi::NVMeDriveListPathRequest* request,
                                             tvapi::NVMeDriveListPathReply* reply) {
  std::lock_guard lock(mutex);
  return NotBuiltYet();
}

// With no guard to refuse first, code 12 is the one outcome of this call once the mutex has been
// obtained.
grpc::Status TolvaService::SCSIDriveList(grpc::ServerContext* context,
                                         const tvapi::SCSIDriveListRequest* request,
                                         tvapi::SCSIDriveListReply* reply) {
  std::lock_guard lock(mutex);
  return NotBuiltYet();
}

// Who takes the service mutex depends on the request. With replace unset this handler locks it;
// with replace set it leaves the mutex alone, and the caller must already hold it, because
// creation is meant to run under that mutex.
grpc::Status TolvaService::PhysicalDriveCreate(grpc::ServerContext* context,
                                               const tvapi::PhysicalDriveCreateParameter* request,
                                               tvapi::PhysicalDriveCreateReply* reply) {
  // Deferred, so the object starts without owning the mutex. Its destructor unlocks only what it
  // owns: with replace set nothing is released on return and the caller's hold survives, while
  // with replace unset both returns below release the mutex.
  std::unique_lock lock(mutex, std::defer_lock);
  // Locking again on behalf of a caller that already holds the mutex would make the thread wait
  // for itself if the mutex is not recursive. For example, replace = false locks here and unlocks
  // on return, and replace = true skips both.
  if (!request->replace()) lock.lock();
  // Asked on both paths, so a create issued as part of a replacement can be refused by the guard
  // just like a direct one.
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::PhysicalDriveList(grpc::ServerContext* context,
                                             const tvapi::PhysicalDriveListRequest* request,
                                             tvapi::PhysicalDriveListReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::PhysicalDriveListID(grpc::ServerContext* context,
                                               const tvapi::PhysicalDriveListIDRequest* request,
                                               tvapi::PhysicalDriveListIDReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::PhysicalDriveDescribe(grpc::ServerContext* context,
                                                 const tvapi::PhysicalDriveDescribeRequest* request,
                                                 tvapi::PhysicalDriveDescribeReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// Follows the same locking rule as PhysicalDriveCreate, so both halves of a replacement can run
// inside one hold of the mutex by their caller. A caller that sets replace without holding it
// would run this handler unlocked.
grpc::Status TolvaService::PhysicalDriveDelete(grpc::ServerContext* context,
                                               const tvapi::PhysicalDriveDeleteParameter* request,
                                               tvapi::PhysicalDriveDeleteReply* reply) {
  std::unique_lock lock(mutex, std::defer_lock);
  // The flag is read from the request before any lock is held, which works because the request
  // belongs to this call and is not shared service state.
  if (!request->replace()) lock.lock();
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// The prologue runs in the opposite order here: guard first, then mutex. The guard therefore has
// to work without this handler holding the lock, and a refused request returns without waiting for
// an operation that holds it.
grpc::Status TolvaService::PhysicalDriveReplace(grpc::ServerContext* context,
                                                const tvapi::PhysicalDriveReplaceRequest* request,
                                                tvapi::PhysicalDriveReplaceReply* reply) {
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  // Reached only after the guard has returned OK. The lock covers what follows it, not the guard's
  // check.
  std::lock_guard lock(mutex);
  return NotBuiltYet();
}

grpc::Status TolvaService::PhysicalDriveEdit(grpc::ServerContext* context,
                                             const tvapi::PhysicalDriveEditRequest* request,
                                             tvapi::PhysicalDriveEditReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// The drive group handlers use the plain prologue with an unconditional lock, so code that already
// holds a non-recursive service mutex cannot call them.
grpc::Status TolvaService::DriveGroupCreate(grpc::ServerContext* context,
                                            const tvapi::DriveGroupCreateRequest* request,
                                            tvapi::DriveGroupCreateReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::DriveGroupEdit(grpc::ServerContext* context,
                                          const tvapi::DriveGroupEditRequest* request,
                                          tvapi::DriveGroupEditReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::DriveGroupList(grpc::ServerContext* context,
                                          const tvapi::DriveGroupListRequest* request,
                                          tvapi::DriveGroupListReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::DriveGroupListID(grpc::ServerContext* context,
                                            const tvapi::DriveGroupListIDRequest* request,
                                            tvapi::DriveGroupListIDReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::DriveGroupDescribe(grpc::ServerContext* context,
                                              const tvapi::DriveGroupDescribeRequest* request,
                                              tvapi::DriveGroupDescribeReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::DriveGroupDelete(grpc::ServerContext* context,
                                            const tvapi::DriveGroupDeleteRequest* request,
                                            tvapi::DriveGroupDeleteReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// The extra force_clean argument means this does not match the three-argument form of a gRPC
// handler and cannot override one, so its caller has to supply the flag. It locks the mutex
// itself, and that caller must not hold it already if it is not recursive.
grpc::Status TolvaService::VirtualDriveCreate(grpc::ServerContext* context,
                                              const tvapi::VirtualDriveCreateRequest* request,
                                              tvapi::VirtualDriveCreateReply* reply,
                                              bool force_clean) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::VirtualDriveEdit(grpc::ServerContext* context,
                                            const tvapi::VirtualDriveEditRequest* request,
                                            tvapi::VirtualDriveEditReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::VirtualDriveList(grpc::ServerContext* context,
                                            const tvapi::VirtualDriveListRequest* request,
                                            tvapi::VirtualDriveListReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::VirtualDriveListID(grpc::ServerContext* context,
                                              const tvapi::VirtualDriveListIDRequest* request,
                                              tvapi::VirtualDriveListIDReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::VirtualDriveDescribe(grpc::ServerContext* context,
                                                const tvapi::VirtualDriveDescribeRequest* request,
                                                tvapi::VirtualDriveDescribeReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::VirtualDriveDelete(grpc::ServerContext* context,
                                              const tvapi::VirtualDriveDeleteRequest* request,
                                              tvapi::VirtualDriveDeleteReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// The reply type is Void, so the status is all that a client learns from this call. The other CC
// operations that change something answer in the same way.
grpc::Status TolvaService::CCSetScheduleMode(grpc::ServerContext* context,
                                             const tvapi::CCSetScheduleModeRequest* request,
                                             tvapi::Void* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::CCSetPolicy(grpc::ServerContext* context,
                                       const tvapi::CCSetPolicyRequest* request,
                                       tvapi::Void* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::CCSetExcludedDGs(grpc::ServerContext* context,
                                            const tvapi::CCSetExcludedDGsRequest* request,
                                            tvapi::Void* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// The request is Void and carries no input, so the outcome depends on the guard alone: its
// refusal, or code 12.
grpc::Status TolvaService::CCDescribe(grpc::ServerContext* context, const tvapi::Void* request,
                                      tvapi::CCDescribeReply* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

grpc::Status TolvaService::CCStartManualTask(grpc::ServerContext* context,
                                             const tvapi::CCStartManualTaskRequest* request,
                                             tvapi::Void* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// Both messages are Void: nothing in the request names a task, and the result is carried by the
// status.
grpc::Status TolvaService::CCStopCurrentTask(grpc::ServerContext* context,
                                             const tvapi::Void* request, tvapi::Void* reply) {
  std::lock_guard lock(mutex);
  if (grpc::Status refused = ActivationGuard(); !refused.ok()) return refused;
  return NotBuiltYet();
}

// Takes neither a server context nor a request, so it cannot override a gRPC handler and is called
// with just the reply to fill. It asks no guard, so its status does not depend on activation.
grpc::Status TolvaService::ManagedResources(tvapi::ManagedResourcesInfo* reply) {
  // Taken here without condition, unlike in the create and delete handlers with replace set, so
  // the caller is not expected to hold the mutex.
  std::lock_guard lock(mutex);
  return NotBuiltYet();
}

}  // namespace tolva
