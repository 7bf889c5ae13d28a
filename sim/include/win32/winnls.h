#ifndef TOLVA_SIM_WIN32_WINNLS_H_
#define TOLVA_SIM_WIN32_WINNLS_H_
#include "stringapiset.h"
#endif  // TOLVA_SIM_WIN32_WINNLS_H_
