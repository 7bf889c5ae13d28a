/*
 * Ties descriptors and device objects to the life of the handles that carry them. The handle table
 * shares ownership of each object, so cleanup runs in the destructor when the last reference goes,
 * which can be later than the closing of the handle. Device handles also keep weak references to
 * their requests, so that all can be cancelled without being kept alive.
 */
#include "sim/win32/io_object.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "sim/win32/file_locks.h"

namespace sim::win32 {
namespace {

std::vector<std::string> TargetsOf(const std::string& path, const std::string& instance_id) {
  std::vector<std::string> targets{path};
  if (!instance_id.empty()) targets.push_back(instance_id);
  return targets;
}

}  // namespace

// The fault targets copy the member windows_path_, as the parameter has been moved from by then.
// This relies on windows_path_ being declared before fault_targets_.
FileObject::FileObject(int fd, Kind kind, bool overlapped, std::string windows_path)
    : IoObject(overlapped),
      fd_(fd),
      kind_(kind),
      windows_path_(std::move(windows_path)),
      fault_targets_{windows_path_} {}

FileObject::~FileObject() {
  // Locks are released while the descriptor is still open; the file is removed last, after the
  // close.
  ReleaseFileLocksOf(this);
  if (!keep_fd_) ::close(fd_);
  if (!delete_on_close_.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(delete_on_close_, ec);
  }
}

DeviceHandle::DeviceHandle(std::shared_ptr<DeviceObject> object, bool overlapped, std::string path,
                           std::string instance_id)
    : IoObject(overlapped),
      object_(std::move(object)),
      path_(std::move(path)),
      instance_id_(std::move(instance_id)),
      fault_targets_(TargetsOf(path_, instance_id_)) {}

DeviceHandle::~DeviceHandle() {
  object_->Close();
}

void DeviceHandle::Track(const DeviceRequestPtr& request) {
  std::lock_guard<std::mutex> guard(mu_);
  // Finished requests that were not untracked are swept here, so the list does not grow with them.
  outstanding_.remove_if([](const std::weak_ptr<DeviceRequest>& w) { return w.expired(); });
  outstanding_.push_back(request);
}

void DeviceHandle::Untrack(const DeviceRequest* request) {
  std::lock_guard<std::mutex> guard(mu_);
  outstanding_.remove_if([&](const std::weak_ptr<DeviceRequest>& w) {
    auto r = w.lock();
    return !r || r.get() == request;
  });
}

void DeviceHandle::CancelAll() {
  std::lock_guard<std::mutex> guard(mu_);
  for (auto& w : outstanding_) {
    // Runs with mu_ held, so RequestCancel must not come back into Track or Untrack of this handle
    // on the same thread.
    if (auto r = w.lock()) r->RequestCancel();
  }
}

HANDLE WrapDescriptor(int fd, FileObject::Kind kind, bool overlapped, std::string windows_path) {
  return AddHandle(std::make_shared<FileObject>(fd, kind, overlapped, std::move(windows_path)));
}

// The descriptor is still owned by the file object, so the number is good only while something
// keeps that object alive.
int DescriptorOf(HANDLE handle) {
  auto file = LookupHandleAs<FileObject>(handle);
  return file ? file->fd() : -1;
}

}  // namespace sim::win32
