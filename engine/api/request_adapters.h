// The arguments a facade builds for an operation that takes another form
// than its method's request.

#ifndef TOLVA_ENGINE_API_REQUEST_ADAPTERS_H_
#define TOLVA_ENGINE_API_REQUEST_ADAPTERS_H_

#include "tolvaapi_private.pb.h"
#include "tolvaapi_public.pb.h"

namespace tolva {

// The drives of the request, each with the id -1 (the next free one), and
// its restricted size and doorbell forwarding; not a replacement, no uuid,
// with metadata. The request's other fields are not passed on.
tvapi::PhysicalDriveCreateParameter PhysicalDriveCreateParameterOf(
    const tvapi::PhysicalDriveCreateRequest& request);

// The ids of the request; not a replacement.
tvapi::PhysicalDriveDeleteParameter PhysicalDriveDeleteParameterOf(
    const tvapi::PhysicalDriveDeleteRequest& request);

// Name, drive group, size, whole-size choice and description of the
// extended request.
tvapi::VirtualDriveCreateRequest VirtualDriveCreateRequestOf(
    const tvapi::ExtendedVirtualDriveCreateRequest& request);

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_REQUEST_ADAPTERS_H_
