/*
 * Drives one gate from inactive through active to both pending switches, checking code and text at
 * each step, then checks a second gate with a single switch marked.
 */
#include "engine/host/service_gate.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

constexpr char kMcdmText[] =
    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active "
    "service.";
constexpr char kHagsText[] =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";

TEST(ServiceGateTest, FirstRefusalWinsAndActiveServicePasses) {
  ServiceGate gate;
  EXPECT_EQ(gate.Guard().code(), StatusCode::kUnavailable);
  EXPECT_EQ(gate.Guard().message(), "Service not activated");
  gate.set_service_active(true);
  EXPECT_TRUE(gate.Guard().ok());
  EXPECT_EQ(gate.Guard().message(), "");
  EXPECT_FALSE(gate.reboot_pending());

  // A pending switch refuses even an active service.
  gate.MarkHagsSwitchPending();
  EXPECT_TRUE(gate.reboot_pending());
  EXPECT_EQ(gate.Guard().message(), kHagsText);
  // Both switches are now pending and the service is active, so only the order of the tests in
  // Guard() decides the text.
  gate.MarkMcdmSwitchPending();  // wins over the scheduling text
  EXPECT_EQ(gate.Guard().code(), StatusCode::kUnavailable);
  EXPECT_EQ(gate.Guard().message(), kMcdmText);

  // This gate was never activated, so the MCDM text also shows that a pending switch is reported
  // before the inactive state.
  ServiceGate driver_model_only;
  driver_model_only.MarkMcdmSwitchPending();
  EXPECT_TRUE(driver_model_only.reboot_pending());
  EXPECT_EQ(driver_model_only.Guard().message(), kMcdmText);
}

}  // namespace
}  // namespace tolva
