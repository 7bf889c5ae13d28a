/*
 * Answers the extended cpuid leaves that carry the processor's brand text, read from the machine's
 * state at each call. The leaf 0x80000000 reports the highest extended leaf, and leaves outside
 * the brand range give zeros.
 */
#include <intrin.h>

#include <cstring>
#include <string>

#include "sim/machine/machine.h"

namespace {

constexpr int kHighestExtendedLeaf = static_cast<int>(0x80000004u);
constexpr char kDefaultBrand[] = "Tolva Sim Virtual Processor @ 2.00GHz";

std::string Brand() {
  std::shared_ptr<const nlohmann::json> state = sim::Machine::Current().State();
  auto cpu = state->find("cpu");
  // json's value() throws on anything but an object, so this test has to come first.
  if (cpu == state->end() || !cpu->is_object()) return kDefaultBrand;
  return cpu->value("brand", std::string(kDefaultBrand));
}

}  // namespace

void __cpuid(int cpuInfo[4], int function_id) {
  std::memset(cpuInfo, 0, 4 * sizeof(int));
  const auto leaf = static_cast<unsigned>(function_id);
  if (leaf == 0x80000000u) {
    cpuInfo[0] = kHighestExtendedLeaf;
    return;
  }
  if (leaf < 0x80000002u || leaf > 0x80000004u) return;
  // 16 bytes of the zero-padded 48-byte brand per leaf, EAX first.
  char text[48] = {};
  std::string brand = Brand();
  // A longer brand is cut at 48 bytes. Leaf 0x80000003 then returns bytes 16 to 31.
  std::memcpy(text, brand.data(), brand.size() < sizeof(text) ? brand.size() : sizeof(text));
  std::memcpy(cpuInfo, text + (leaf - 0x80000002u) * 16, 16);
}
