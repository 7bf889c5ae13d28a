// TolvaSetupLib: finds, creates, binds and removes devices and adds and
// removes driver packages. It keeps no state between calls.

#ifndef TOLVA_SETUP_TOLVA_SETUP_LIB_H_
#define TOLVA_SETUP_TOLVA_SETUP_LIB_H_

#include "setup/device_enum.h"
#include "setup/device_ops.h"
#include "setup/device_property_info.h"

#endif  // TOLVA_SETUP_TOLVA_SETUP_LIB_H_
