// GetAdaptersAddresses over the machine's "network" section or the host's interfaces (see
// iphlpapi.h).

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/win32/text.h"

namespace {

using nlohmann::json;

// A socket address of either family with its true length, ready to be copied into a result record.
// `prefix` counts the network bits and stays 0 when the text has no slash or the host gives no
// netmask.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  uint8_t prefix = 0;
};

// One interface in a form that does not depend on its source: FixtureAdapters and HostAdapters
// fill it, and Pack only reads it.
struct Adapter {
  std::string name;
  uint32_t index = 0;
  uint32_t mtu = 0;
  std::vector<uint8_t> mac;
  bool up = false;
  uint32_t type = IF_TYPE_ETHERNET_CSMACD;
  std::vector<Address> unicast;
  std::vector<Address> multicast;
};

// "192.168.1.10/24" or "ff02::1"; false for text that is no address.
bool ParseAddress(const std::string& text, Address* out) {
  std::string ip = text;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    ip = text.substr(0, slash);
    out->prefix = static_cast<uint8_t>(std::stoi(text.substr(slash + 1)));
  }
  // Both pointers view the same storage. The family and length are set only once the text has
  // parsed, so a failed IPv4 try leaves the way open for IPv6.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    out->length = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    out->length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::vector<uint8_t> ParseMac(const std::string& text) {
  std::vector<uint8_t> mac;
  // Steps of three take two hex digits and pass over one separator of whatever kind: "00:1A:2B" is
  // read at 0, 3 and 6. Empty text gives no bytes, and a single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    mac.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return mac;
}

// Absent fields take defaults: up, Ethernet, an MTU of 1500, index 0 and no hardware address. An
// address that does not parse is left out, while its adapter stays.
std::vector<Adapter> FixtureAdapters(const json& section) {
  std::vector<Adapter> adapters;
  for (const json& a : section) {
    Adapter adapter;
    adapter.name = a.value("name", "");
    adapter.index = a.value("index", 0u);
    adapter.mtu = a.value("mtu", 1500u);
    adapter.mac = ParseMac(a.value("mac", ""));
    adapter.up = a.value("up", true);
    adapter.type = a.value("type", uint32_t{IF_TYPE_ETHERNET_CSMACD});
    for (const json& u : a.value("unicast", json::array())) {
      Address address;
      if (ParseAddress(u.get<std::string>(), &address)) adapter.unicast.push_back(address);
    }
    for (const json& m : a.value("multicast", json::array())) {
      Address address;
      if (ParseAddress(m.get<std::string>(), &address)) adapter.multicast.push_back(address);
    }
    adapters.push_back(adapter);
  }
  return adapters;
}

uint8_t PrefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  uint8_t prefix = 0;
  for (size_t i = 0; i < n; ++i) prefix += static_cast<uint8_t>(__builtin_popcount(bytes[i]));
  return prefix;
}

// getifaddrs gives one entry per address, so an interface can come up several times; its entries
// are merged by name. `order` keeps the order of first sight, which the sorted map would lose. The
// multicast lists stay empty here.
std::vector<Adapter> HostAdapters() {
  std::map<std::string, Adapter> by_name;
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Serves only to ask for the MTU. Without it the adapters are still listed, with an MTU of 0.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (!by_name.count(i->ifa_name)) {
      Adapter a;
      a.name = i->ifa_name;
      a.index = if_nametoindex(i->ifa_name);
      a.up = (i->ifa_flags & IFF_UP) != 0;
      a.type = (i->ifa_flags & IFF_LOOPBACK) ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
      ifreq request{};
      // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
      // terminated.
      std::strncpy(request.ifr_name, i->ifa_name, IFNAMSIZ - 1);
      if (sock >= 0 && ioctl(sock, SIOCGIFMTU, &request) == 0) a.mtu = request.ifr_mtu;
      by_name[a.name] = a;
      order.push_back(a.name);
    }
    Adapter& a = by_name[i->ifa_name];
    // An interface without an address still counts, as its adapter was entered above.
    if (i->ifa_addr == nullptr) continue;
    // The packet-level entry carries the hardware address rather than a network one, so it fills
    // `mac` and adds nothing to `unicast`.
    if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    } else if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) {
      Address address;
      address.length =
          i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      std::memcpy(&address.storage, i->ifa_addr, address.length);
      address.prefix = PrefixOf(i->ifa_netmask);
      a.unicast.push_back(address);
    }
  }
  if (sock >= 0) close(sock);
  freeifaddrs(list);
  std::vector<Adapter> adapters;
  for (const std::string& name : order) adapters.push_back(by_name[name]);
  return adapters;
}

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 stays 16. Each record thus starts
// at an offset that suits its pointers.
size_t Aligned(size_t n) {
  return (n + 7) & ~size_t{7};
}

// Lays the records out in `buffer` one after the other; answers the bytes used.
class Packer {
 public:
  explicit Packer(uint8_t* buffer) : buffer_(buffer) {}
  // With a null buffer it still advances `used_` but answers null, so one packing routine can both
  // measure and write. Callers must make all their takes before they act on a null.
  template <typename T>
  T* Take(size_t bytes = sizeof(T)) {
    size_t at = used_;
    used_ += Aligned(bytes);
    return buffer_ ? reinterpret_cast<T*>(buffer_ + at) : nullptr;
  }
  size_t used() const { return used_; }

 private:
  uint8_t* buffer_;
  size_t used_ = 0;
};

// Chains the addresses of the wanted family, each record followed by its socket address, and
// answers the first, or null when none match. AF_UNSPEC lets both families through.
template <typename Entry>
Entry* PackAddresses(Packer& p, const std::vector<Address>& addresses, ULONG family) {
  Entry* first = nullptr;
  Entry* last = nullptr;
  for (const Address& a : addresses) {
    if (family != AF_UNSPEC && a.storage.ss_family != family) continue;
    Entry* e = p.template Take<Entry>();
    auto* sa = p.template Take<SOCKADDR>(a.length);
    // The measuring pass leaves only after both takes; leaving earlier would make the measured
    // size smaller than what the writing pass uses.
    if (e == nullptr) continue;
    std::memset(e, 0, sizeof *e);
    e->Length = sizeof *e;
    std::memcpy(sa, &a.storage, a.length);
    e->Address.lpSockaddr = sa;
    e->Address.iSockaddrLength = static_cast<INT>(a.length);
    // The multicast record has no prefix field, so this must be settled at compile time for the
    // template to build with both types.
    if constexpr (std::is_same_v<Entry, IP_ADAPTER_UNICAST_ADDRESS>)
      e->OnLinkPrefixLength = a.prefix;
    if (last) last->Next = e;
    if (!first) first = e;
    last = e;
  }
  return first;
}

PWCHAR PackText(Packer& p, const std::string& text) {
  std::wstring wide = sim::win32::Widen(text);
  auto* out = p.Take<WCHAR>((wide.size() + 1) * sizeof(WCHAR));
  if (out) std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return out;
}

// Runs once to measure and once to write, and both runs must see the same adapters and family. An
// adapter with no address of that family is still listed, with null address lists.
size_t Pack(const std::vector<Adapter>& adapters, ULONG family, uint8_t* buffer) {
  Packer p(buffer);
  IP_ADAPTER_ADDRESSES* last = nullptr;
  for (const Adapter& a : adapters) {
    auto* r = p.Take<IP_ADAPTER_ADDRESSES>();
    auto* name = p.Take<char>(a.name.size() + 1);
    PWCHAR friendly = PackText(p, a.name);
    PWCHAR description = PackText(p, a.name);
    auto* unicast = PackAddresses<IP_ADAPTER_UNICAST_ADDRESS>(p, a.unicast, family);
    auto* multicast = PackAddresses<IP_ADAPTER_MULTICAST_ADDRESS>(p, a.multicast, family);
    // Everything this adapter needs has been taken by now, so the measuring pass can go on to the
    // next one.
    if (r == nullptr) continue;
    std::memset(r, 0, sizeof *r);
    r->Length = sizeof *r;
    r->IfIndex = a.index;
    std::memcpy(name, a.name.c_str(), a.name.size() + 1);
    r->AdapterName = name;
    r->FriendlyName = friendly;
    r->Description = description;
    r->FirstUnicastAddress = unicast;
    r->FirstMulticastAddress = multicast;
    // At most 8 bytes are kept, and the length tells the caller how many of them count.
    r->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(a.mac.size(), 8));
    std::memcpy(r->PhysicalAddress, a.mac.data(), r->PhysicalAddressLength);
    r->Mtu = a.mtu;
    r->IfType = a.type;
    r->OperStatus = a.up ? IfOperStatusUp : IfOperStatusDown;
    if (last) last->Next = r;
    last = r;
  }
  return p.used();
}

}  // namespace

// Follows the usual two-call pattern: a null or short buffer gets ERROR_BUFFER_OVERFLOW and the
// needed size, with which the caller tries again. The records point into the caller's own buffer,
// so they live as long as it does.
ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG, PVOID,
                                  PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
  if (SizePointer == nullptr) return ERROR_INVALID_PARAMETER;
  if (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6)
    return ERROR_INVALID_PARAMETER;
  sim::Machine& machine = sim::Machine::Current();
  if (auto fault = machine.TakeFault("GetAdaptersAddresses", {})) return fault->error;
  auto state = machine.State();
  auto section = state->find("network");
  // The section replaces the host's interfaces whenever it is an array, even an empty one, which
  // then ends in ERROR_NO_DATA. If it is absent or of another type, the host is asked.
  std::vector<Adapter> adapters =
      section != state->end() && section->is_array() ? FixtureAdapters(*section) : HostAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  size_t needed = Pack(adapters, Family, nullptr);
  if (AdapterAddresses == nullptr || *SizePointer < needed) {
    *SizePointer = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  Pack(adapters, Family, reinterpret_cast<uint8_t*>(AdapterAddresses));
  return ERROR_SUCCESS;
}
