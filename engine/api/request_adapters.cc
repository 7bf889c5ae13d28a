/*
 * Each adapter starts from an empty message and copies chosen fields one by one. Whatever is not
 * named here keeps its protobuf default, so a field added to a request does not reach the
 * operation until it is copied.
 */
#include "engine/api/request_adapters.h"

namespace tolva {

tvapi::PhysicalDriveCreateParameter PhysicalDriveCreateParameterOf(
    const tvapi::PhysicalDriveCreateRequest& request) {
  tvapi::PhysicalDriveCreateParameter parameter;
  *parameter.mutable_nvme_devs() = request.nvme_devs();
  // Keeps pd_ids as long as nvme_devs: two drives give the ids -1, -1.
  for (int i = 0; i < request.nvme_devs_size(); ++i) parameter.add_pd_ids(-1);
  parameter.set_restricted_size(request.restricted_size());
  parameter.set_door_bell_forward(request.door_bell_forward());
  return parameter;
}

tvapi::PhysicalDriveDeleteParameter PhysicalDriveDeleteParameterOf(
    const tvapi::PhysicalDriveDeleteRequest& request) {
  tvapi::PhysicalDriveDeleteParameter parameter;
  *parameter.mutable_pd_ids() = request.pd_ids();
  return parameter;
}

tvapi::VirtualDriveCreateRequest VirtualDriveCreateRequestOf(
    const tvapi::ExtendedVirtualDriveCreateRequest& request) {
  // force_clean is not copied, so a caller that needs it must read it from the extended request.
  tvapi::VirtualDriveCreateRequest create;
  create.set_name(request.name());
  create.set_dg_id(request.dg_id());
  create.set_size(request.size());
  create.set_all_size(request.all_size());
  create.set_description(request.description());
  return create;
}

}  // namespace tolva
