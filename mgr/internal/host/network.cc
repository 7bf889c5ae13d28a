/*
 * Lists the network adapters through GetAdaptersAddresses and copies them into plain records.
 * GetNetIfaces first obtains the system's linked list in one buffer, then walks it, using the
 * helpers to turn names, addresses and adapter kinds into UTF-8 text and flag bits. The records
 * own their data, so nothing points into the buffer once it is gone.
 */
#include "mgr/internal/host/network.h"

#include <arpa/inet.h>
#include <iphlpapi.h>
#include <windows.h>

namespace tolvamgr::host {
namespace {

std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the count includes the terminator: "eth" gives n = 4 and a string of 3, and the
  // second call writes its terminator over the string's own. A failed conversion (n = 0) gives
  // empty text.
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string AddressText(const SOCKET_ADDRESS& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.lpSockaddr == nullptr) return "";
  if (a.lpSockaddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr, text,
              sizeof text);
  } else if (a.lpSockaddr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr, text,
              sizeof text);
  }
  // Any other address family leaves the zeroed buffer untouched and gives empty text.
  return text;
}

// The state bits the way the adapter's kind implies them.
uint32_t FlagsOf(const IP_ADAPTER_ADDRESSES& a) {
  // Up and running are set together from the operational status; a kind not listed below adds no
  // further bits.
  uint32_t flags = a.OperStatus == IfOperStatusUp ? FlagUp | FlagRunning : 0;
  switch (a.IfType) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_IEEE80211:
      flags |= FlagBroadcast | FlagMulticast;
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL:
      flags |= FlagPointToPoint | FlagMulticast;
      break;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      flags |= FlagLoopback | FlagMulticast;
      break;
  }
  return flags;
}

common::Error ListingError(ULONG code) {
  return common::MgrError(common::ErrInternal,
                          "GetAdaptersAddresses: error " + std::to_string(code));
}

}  // namespace

common::Result<std::vector<netIface>> GetNetIfaces() {
  common::Result<std::vector<netIface>> out;
  // Elements of 64 bits give the adapter structures their alignment, which a byte vector would not
  // promise.
  std::vector<uint64_t> buffer(15000 / sizeof(uint64_t));
  ULONG code = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the read: ask again while it does.
  for (int attempt = 0; attempt < 3 && code == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size() * sizeof(uint64_t));
    code = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    // On overflow, size holds the bytes needed. The division rounds down, so one element is added:
    // 20000 bytes become 2501 elements, or 20008 bytes.
    if (code == ERROR_BUFFER_OVERFLOW) buffer.resize(size / sizeof(uint64_t) + 1);
  }
  // No adapters is an empty list, not an error. An overflow that outlasts three attempts is
  // reported as one below.
  if (code == ERROR_NO_DATA) return out;
  if (code != ERROR_SUCCESS) {
    out.err = ListingError(code);
    return out;
  }
  // The list's links and strings point into buffer, so it must not be resized or freed during the
  // walk.
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a != nullptr;
       a = a->Next) {
    netIface iface;
    iface.Name = Narrow(a->FriendlyName);
    iface.Flags = FlagsOf(*a);
    iface.MTU = static_cast<int>(a->Mtu);
    iface.HardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      iface.Addr.push_back(AddressText(u->Address) + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    for (auto* m = a->FirstMulticastAddress; m != nullptr; m = m->Next) {
      iface.McastAddr.push_back(AddressText(m->Address));
    }
    out.value.push_back(std::move(iface));
  }
  return out;
}

}  // namespace tolvamgr::host
