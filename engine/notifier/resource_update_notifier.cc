/*
 * Collects marks of changed resource kinds in a set and delivers them to the registered listeners
 * in one message per pass. Marking, registering and delivering share one mutex, so they never
 * overlap.
 */
#include "engine/notifier/resource_update_notifier.h"

#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "engine/host/process_state.h"

namespace tolva {
namespace {

std::mutex g_instance_lock;
std::shared_ptr<ResourceUpdateNotifier> g_instance;

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::Instance() {
  std::lock_guard lock(g_instance_lock);
  if (!g_instance) {
    g_instance = std::make_shared<ResourceUpdateNotifier>();
    // The clean-up takes the same non-recursive lock that is held here, so it must run later, not
    // during registration. Holders of the pointer keep the notifier alive after the reset.
    AddProcessCleanup([] {
      std::lock_guard drop(g_instance_lock);
      g_instance.reset();
    });
  }
  return g_instance;
}

void ResourceUpdateNotifier::Notify(const std::vector<tvapi::ResourceType>& types) {
  // Checked here rather than at delivery: a bad mark is the caller's error,
  // and the notifier thread must keep delivering the good ones.
  for (tvapi::ResourceType type : types)
    if (!tvapi::ResourceType_IsValid(type)) throw std::invalid_argument("Unknown ResourceType.");
  std::lock_guard lock(mutex_);
  pending_.insert(types.begin(), types.end());
}

// Stores the bare pointer without owning it: a listener must be removed before it is destroyed.
void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.insert(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  // Waits for a delivery in progress, so once this returns the listener gets no further call.
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::CloseListeners() {
  std::lock_guard lock(mutex_);
  // Listeners stay registered, and Close must not call back into the notifier, whose mutex is
  // held.
  for (ResourceUpdateListener* listener : listeners_) listener->Close();
}

void PushResourceChanges(ResourceUpdateNotifier& notifier) {
  // Held until the marks are cleared: a kind marked during delivery waits for the next pass and is
  // not lost.
  std::lock_guard lock(notifier.mutex_);
  if (notifier.pending_.empty()) return;
  tvapi::ResourceChangeInfo info;
  std::string names;
  for (tvapi::ResourceType type : notifier.pending_) {
    info.add_types(type);
    names += tvapi::ResourceType_Name(type);
    names += ' ';
  }
  spdlog::info("[ResourceNotifier] Push resource change types: {}", names);
  for (ResourceUpdateListener* listener : notifier.listeners_) listener->OnResourceChange(info);
  notifier.pending_.clear();
}

}  // namespace tolva
