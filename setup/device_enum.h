// Device enumeration of the setup library: one pass over the devices of an
// interface class, or of every setup class under one enumerator, building a
// property record per device.

#ifndef TOLVA_SETUP_DEVICE_ENUM_H_
#define TOLVA_SETUP_DEVICE_ENUM_H_

#include <windows.h>

#include <list>
#include <string>

#include "setup/device_property_info.h"

// The number of devices handed to `callback`; all bits set for a null
// callback; 0 when the device set cannot be opened. `enumerator` counts only
// without a class GUID.
UINT64 EnumerateDevices(DeviceEnumCallback callback, void* context, const GUID* class_guid,
                        std::wstring enumerator, bool present_only);
// The list forms empty `devices` first and return the number of devices
// examined, not the number collected.
UINT64 EnumerateDevices(std::list<_DEVICE_PROPERTY_INFO>& devices, const GUID* class_guid,
                        std::wstring enumerator, bool present_only);
UINT64 EnumerateDevicesByHwid(std::list<_DEVICE_PROPERTY_INFO>& devices, const GUID* class_guid,
                              std::wstring enumerator, const std::wstring& hwid, bool present_only);
UINT64 EnumerateDevicesByDeviceName(std::list<_DEVICE_PROPERTY_INFO>& devices,
                                    const GUID* class_guid, std::wstring enumerator,
                                    const std::wstring& name, bool present_only);
UINT64 EnumerateDevicesByDeviceDesc(std::list<_DEVICE_PROPERTY_INFO>& devices,
                                    const GUID* class_guid, std::wstring enumerator,
                                    const std::wstring& desc, bool present_only);

// The callback of the list forms: appends a copy of the record when it
// passes the context's match.
void CollectMatchingDevice(void* context, _DEVICE_PROPERTY_INFO& info);

#endif  // TOLVA_SETUP_DEVICE_ENUM_H_
