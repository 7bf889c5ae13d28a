// Objects that carry I/O: files, pipes, character devices (FileObject) and
// handles on device objects (DeviceHandle). Like a Windows file object each
// is signalled when an overlapped request without an event completes.

#ifndef TOLVA_SIM_WIN32_IO_OBJECT_H_
#define TOLVA_SIM_WIN32_IO_OBJECT_H_

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "sim/machine/device_object.h"
#include "sim/win32/handle_table.h"

namespace sim::win32 {

class IoObject : public KernelObject {
 public:
  explicit IoObject(bool overlapped) : overlapped_(overlapped) {}
  bool overlapped() const { return overlapped_; }
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked() const override { return signaled_; }
  void SetSignaledLocked(bool on) { signaled_ = on; }
  // The names faults are matched against: the path it was opened with, and
  // for a device handle the device's instance id. Made once: every request
  // on the handle asks for them.
  virtual const std::vector<std::string>& FaultTargets() const = 0;

 private:
  const bool overlapped_;
  bool signaled_ = false;
};

class FileObject : public IoObject {
 public:
  enum class Kind { kDisk, kDirectory, kPipe, kChar };

  // Takes ownership of `fd`.
  FileObject(int fd, Kind kind, bool overlapped, std::string windows_path);
  ~FileObject() override;

  int fd() const { return fd_; }
  Kind kind() const { return kind_; }
  const std::string& windows_path() const { return windows_path_; }
  void DeleteOnClose(std::filesystem::path host) { delete_on_close_ = std::move(host); }
  // Owners that must not close the descriptor (the standard handles).
  void KeepDescriptor() { keep_fd_ = true; }
  const std::vector<std::string>& FaultTargets() const override { return fault_targets_; }

 private:
  const int fd_;
  const Kind kind_;
  const std::string windows_path_;
  const std::vector<std::string> fault_targets_;
  std::filesystem::path delete_on_close_;
  bool keep_fd_ = false;
};

class DeviceHandle : public IoObject {
 public:
  DeviceHandle(std::shared_ptr<DeviceObject> object, bool overlapped, std::string path,
               std::string instance_id);
  ~DeviceHandle() override;

  DeviceObject& object() { return *object_; }
  const std::string& path() const { return path_; }
  const std::string& instance_id() const { return instance_id_; }
  const std::vector<std::string>& FaultTargets() const override { return fault_targets_; }

  // Position of synchronous reads and writes.
  uint64_t position = 0;

  // Requests issued on this handle that have not completed, for CancelIo.
  void Track(const DeviceRequestPtr& request);
  void Untrack(const DeviceRequest* request);
  void CancelAll();

 private:
  std::shared_ptr<DeviceObject> object_;
  const std::string path_;
  const std::string instance_id_;
  const std::vector<std::string> fault_targets_;
  std::mutex mu_;
  std::list<std::weak_ptr<DeviceRequest>> outstanding_;
};

// Wraps a descriptor in a new handle (pipes and processes of other areas use
// this). The handle owns the descriptor.
HANDLE WrapDescriptor(int fd, FileObject::Kind kind, bool overlapped, std::string windows_path);
// The descriptor behind a file handle, or -1.
int DescriptorOf(HANDLE handle);

}  // namespace sim::win32

#endif  // TOLVA_SIM_WIN32_IO_OBJECT_H_
