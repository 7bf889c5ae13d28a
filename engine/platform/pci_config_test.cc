#include "engine/platform/pci_config.h"

#include <gtest/gtest.h>

namespace {

TEST(PciLocation, ParsesWindowsLocationTexts) {
  struct Case {
    const char* text;
    const char* address;
  } cases[] = {
      {"PCI bus 3, device 0, function 0", "0000:03:00.0"},
      {"PCI bus 129, device 31, function 7", "0000:81:1f.7"},
      {"PCI bus 300, device 0, function 9", "0000:2c:00.9"},
      // A fourth number in front is the domain.
      {"PCI domain 1, bus 2, device 3, function 4", "0001:02:03.4"},
      {"PCI1 2 3 4", "0001:02:03.4"},
      // Three numbers need text before the first, and the text ends in a number.
      {"PCI3,0,0", "0000:00:00.0"},
      {"PCI bus 3, device 0, function 0.", "0000:00:00.0"},
      {"PCI 1 2 3 4 5", "0000:00:00.0"},
      {"pci bus 3, device 0, function 0", "0000:00:00.0"},
      {"PCI Slot 7", "0000:00:00.0"},
      {"", "0000:00:00.0"},
      // Digit runs too long for any number give the no-address value rather than an exception.
      {"PCI bus 99999999999999999999999, device 0, function 0", "0000:00:00.0"},
  };
  for (const Case& c : cases) {
    PciAddress a = parse_pci_location(c.text);
    EXPECT_EQ(bdf_to_string(static_cast<uint32_t>(a >> 24) & 0x1FFFF, (a >> 16) & 0xFF,
                            (a >> 8) & 0xFF, a & 0xFF),
              c.address)
        << c.text;
  }
}

}  // namespace
