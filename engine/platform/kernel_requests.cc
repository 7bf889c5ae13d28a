#include "engine/platform/kernel_channel.h"
