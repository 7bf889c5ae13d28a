/*
 * Expands the public method table into one facade definition per row, so a new method starts with
 * its row in the table.
 */
#include "engine/api/public_service.h"

#include "engine/api/config_operations.h"
#include "engine/api/drive_group_operations.h"
#include "engine/api/event_operations.h"
#include "engine/api/fixed_answers.h"
#include "engine/api/identity_operations.h"
#include "engine/api/request_adapters.h"
#include "engine/api/virtual_drive_operations.h"

namespace tolva {

// Only a weak reference is stored, so a facade never keeps the service alive between calls.
TolvaPublicService::TolvaPublicService(const std::shared_ptr<TolvaService>& service)
    : service_(service) {}

#define TOLVA_PUBLIC_METHOD(...) TOLVA_DEFINE_FACADE_METHOD(TolvaPublicService, __VA_ARGS__)
TOLVA_PUBLIC_METHODS(TOLVA_PUBLIC_METHOD)
#undef TOLVA_PUBLIC_METHOD

}  // namespace tolva
