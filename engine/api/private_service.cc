/*
 * Expands the private method table into one facade definition per row, over a service that the
 * class holds only weakly.
 */
#include "engine/api/private_service.h"

#include "engine/api/fixed_answers.h"
#include "engine/api/identity_operations.h"
#include "engine/api/request_adapters.h"
#include "engine/api/virtual_drive_operations.h"

namespace tolva {

TolvaPrivateAPIService::TolvaPrivateAPIService(const std::shared_ptr<TolvaService>& service)
    : service_(service) {}

// The definition macro needs the class name ahead of each row's own arguments; this wrapper
// supplies it.
#define TOLVA_PRIVATE_METHOD(...) TOLVA_DEFINE_FACADE_METHOD(TolvaPrivateAPIService, __VA_ARGS__)
TOLVA_PRIVATE_METHODS(TOLVA_PRIVATE_METHOD)
#undef TOLVA_PRIVATE_METHOD

}  // namespace tolva
