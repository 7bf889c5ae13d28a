// Device property keys that the simulated device tree answers.

#ifndef TOLVA_SIM_WIN32_DEVPKEY_H_
#define TOLVA_SIM_WIN32_DEVPKEY_H_

#include "devpropdef.h"

// Defines the property keys by which a caller names one property of a device. A key is a category
// GUID plus a property number, and the four helper macros each fix one GUID, so a line below gives
// only a name and a number. They are undefined at the end, leaving including files just the keys.
#define TOLVA_DEVICE_KEY(name, pid)                                                             \
  DEFINE_DEVPROPKEY(name, 0xa45c254e, 0xdf1c, 0x4efd, 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, \
                    0xe0, pid)
#define TOLVA_DRIVER_KEY(name, pid)                                                             \
  DEFINE_DEVPROPKEY(name, 0xa8b865dd, 0x2e3d, 0x4094, 0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, \
                    0xd6, pid)
#define TOLVA_RELATION_KEY(name, pid)                                                           \
  DEFINE_DEVPROPKEY(name, 0x4340a6c5, 0x93fa, 0x4706, 0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, \
                    0xa7, pid)
#define TOLVA_PRESENCE_KEY(name, pid)                                                           \
  DEFINE_DEVPROPKEY(name, 0x540b947e, 0x8b40, 0x45bc, 0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, \
                    0xa2, pid)

// The numbers are those of the Windows SDK, gaps included, so a new key takes its published number
// and not the next free one.
TOLVA_DEVICE_KEY(DEVPKEY_Device_DeviceDesc, 2);
TOLVA_DEVICE_KEY(DEVPKEY_Device_HardwareIds, 3);
TOLVA_DEVICE_KEY(DEVPKEY_Device_CompatibleIds, 4);
TOLVA_DEVICE_KEY(DEVPKEY_Device_Service, 6);
TOLVA_DEVICE_KEY(DEVPKEY_Device_Class, 9);
TOLVA_DEVICE_KEY(DEVPKEY_Device_ClassGuid, 10);
TOLVA_DEVICE_KEY(DEVPKEY_Device_Driver, 11);
TOLVA_DEVICE_KEY(DEVPKEY_Device_Manufacturer, 13);
TOLVA_DEVICE_KEY(DEVPKEY_Device_FriendlyName, 14);
TOLVA_DEVICE_KEY(DEVPKEY_Device_LocationInfo, 15);
TOLVA_DEVICE_KEY(DEVPKEY_Device_PDOName, 16);
TOLVA_DEVICE_KEY(DEVPKEY_Device_Capabilities, 17);
TOLVA_DEVICE_KEY(DEVPKEY_Device_UINumber, 18);
TOLVA_DEVICE_KEY(DEVPKEY_Device_BusNumber, 23);
TOLVA_DEVICE_KEY(DEVPKEY_Device_EnumeratorName, 24);
TOLVA_DEVICE_KEY(DEVPKEY_Device_Address, 30);
TOLVA_DEVICE_KEY(DEVPKEY_Device_LocationPaths, 37);

// Numbers repeat across categories: 3 is DEVPKEY_Device_HardwareIds above,
// DEVPKEY_Device_DriverVersion here and DEVPKEY_Device_Numa_Node below. A lookup must therefore
// compare the GUID as well as the number.
TOLVA_DRIVER_KEY(DEVPKEY_Device_DriverVersion, 3);
TOLVA_DRIVER_KEY(DEVPKEY_Device_DriverDesc, 4);
TOLVA_DRIVER_KEY(DEVPKEY_Device_DriverInfPath, 5);
TOLVA_DRIVER_KEY(DEVPKEY_Device_DriverProvider, 9);

TOLVA_RELATION_KEY(DEVPKEY_Device_Parent, 8);
TOLVA_RELATION_KEY(DEVPKEY_Device_Children, 9);

TOLVA_PRESENCE_KEY(DEVPKEY_Device_Numa_Node, 3);
TOLVA_PRESENCE_KEY(DEVPKEY_Device_IsPresent, 5);

// Spelled out in full because no other key here shares its GUID. The number 256 does not fit in a
// byte, so code that stores or compares property numbers needs a wider type.
DEFINE_DEVPROPKEY(DEVPKEY_Device_InstanceId, 0x78c34fc8, 0x104a, 0x4aca, 0x9e, 0xa4, 0x52, 0x4d,
                  0x52, 0x99, 0x6e, 0x57, 256);
DEFINE_DEVPROPKEY(DEVPKEY_NAME, 0xb725f130, 0x47ef, 0x101a, 0xa5, 0xf1, 0x02, 0x60, 0x8c, 0x9e,
                  0xeb, 0xac, 10);

#undef TOLVA_DEVICE_KEY
#undef TOLVA_DRIVER_KEY
#undef TOLVA_RELATION_KEY
#undef TOLVA_PRESENCE_KEY

#endif  // TOLVA_SIM_WIN32_DEVPKEY_H_
