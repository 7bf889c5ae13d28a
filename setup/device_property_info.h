// One device as the setup library reports it, and the callback and match
// context of the enumeration.

#ifndef TOLVA_SETUP_DEVICE_PROPERTY_INFO_H_
#define TOLVA_SETUP_DEVICE_PROPERTY_INFO_H_

#include <windows.h>

#include <list>
#include <string>

typedef struct _DEVICE_PROPERTY_INFO {
  std::wstring DevicePath;  // only when enumerating the storage-port interface class
  std::wstring InstanceId;
  std::wstring HardwareIds;  // joined with ","
  std::wstring DriverInfPath;
  std::wstring InfFullPath;
  std::list<std::wstring> InfNames;
  std::wstring DriverVersion;
  std::wstring FriendlyName;
  std::wstring DeviceDesc;
  bool IsPresent = false;
  INT32 Reserved = 0;
} DEVICE_PROPERTY_INFO;

typedef void (*DeviceEnumCallback)(void* context, _DEVICE_PROPERTY_INFO& info);

enum DeviceMatchMode : INT32 {
  kMatchAll = 0,
  kMatchHardwareIds = 1,
  kMatchFriendlyName = 2,
  kMatchDeviceDesc = 3,
};

struct DeviceMatchContext {
  std::wstring Value;
  INT32 Mode = kMatchAll;
  std::list<_DEVICE_PROPERTY_INFO>* Devices = nullptr;
};

#endif  // TOLVA_SETUP_DEVICE_PROPERTY_INFO_H_
