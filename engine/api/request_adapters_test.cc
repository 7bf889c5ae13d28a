/*
 * Fills each request with values other than the protobuf defaults, so that a forgotten copy shows
 * up as a default in the result. Fields that must stay behind are set as well, or their absence
 * would prove nothing.
 */
#include "engine/api/request_adapters.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

// What the facades hand to operations that take another form than their
// method's request.
TEST(RequestAdaptersTest, OperationsGetTheAdaptedArguments) {
  tvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs("nqn.a");
  create.add_nvme_devs("nqn.b");
  create.set_restricted_size(4096);
  create.set_door_bell_forward(true);
  create.set_disable_lazy_dbl(true);  // not passed on
  tvapi::PhysicalDriveCreateParameter parameter = PhysicalDriveCreateParameterOf(create);
  // The sizes are asserted, not just expected, because the indexed reads below need the elements
  // to exist.
  ASSERT_EQ(parameter.nvme_devs_size(), 2);
  EXPECT_EQ(parameter.nvme_devs(1), "nqn.b");
  ASSERT_EQ(parameter.pd_ids_size(), 2);
  EXPECT_EQ(parameter.pd_ids(0), -1);
  EXPECT_EQ(parameter.pd_ids(1), -1);
  EXPECT_EQ(parameter.restricted_size(), 4096u);
  EXPECT_TRUE(parameter.door_bell_forward());
  EXPECT_FALSE(parameter.replace());
  EXPECT_EQ(parameter.uuid(), 0u);

  tvapi::PhysicalDriveDeleteRequest remove;
  remove.add_pd_ids(3);
  remove.set_replace(true);  // not passed on
  tvapi::PhysicalDriveDeleteParameter removed = PhysicalDriveDeleteParameterOf(remove);
  ASSERT_EQ(removed.pd_ids_size(), 1);
  EXPECT_EQ(removed.pd_ids(0), 3);
  // The request said true, so false here shows that the flag was left behind.
  EXPECT_FALSE(removed.replace());

  tvapi::ExtendedVirtualDriveCreateRequest extended;
  extended.set_name("vd");
  extended.set_dg_id(2);
  // A size and the whole-size choice are set together: the adapter passes on both and does not
  // pick one.
  extended.set_size(1 << 20);
  extended.set_all_size(true);
  extended.set_description("data");
  extended.set_force_clean(true);
  tvapi::VirtualDriveCreateRequest vd = VirtualDriveCreateRequestOf(extended);
  EXPECT_EQ(vd.name(), "vd");
  EXPECT_EQ(vd.dg_id(), 2);
  EXPECT_EQ(vd.size(), 1u << 20);
  EXPECT_TRUE(vd.all_size());
  EXPECT_EQ(vd.description(), "data");
}

}  // namespace
}  // namespace tolva
