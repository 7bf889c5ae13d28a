// The network adapters of the simulated Windows (GetAdaptersAddresses), with the members of
// their records that the system reads. The adapters are the machine's "network" section:
//
//   "network": [{"name", "index", "mtu", "mac": "00:15:5d:01:02:03", "up", "type"
//                (IF_TYPE_*), "unicast": ["192.168.1.10/24", "fe80::1/64"],
//                "multicast": ["224.0.0.1", "ff02::1"]}]
//
// and without it the host's own interfaces (their unicast addresses; no multicast ones).
// Socket addresses use the host's layouts and AF_* values.

#ifndef TOLVA_SIM_WIN32_IPHLPAPI_H_
#define TOLVA_SIM_WIN32_IPHLPAPI_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include "minwindef.h"

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct _SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS;

typedef struct _IP_ADAPTER_UNICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  struct _IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  UINT8 OnLinkPrefixLength;
} IP_ADAPTER_UNICAST_ADDRESS, *PIP_ADAPTER_UNICAST_ADDRESS;

typedef struct _IP_ADAPTER_MULTICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  struct _IP_ADAPTER_MULTICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
} IP_ADAPTER_MULTICAST_ADDRESS, *PIP_ADAPTER_MULTICAST_ADDRESS;

typedef enum {
  IfOperStatusUp = 1,
  IfOperStatusDown = 2,
  IfOperStatusTesting = 3,
  IfOperStatusUnknown = 4,
  IfOperStatusDormant = 5,
  IfOperStatusNotPresent = 6,
  IfOperStatusLowerLayerDown = 7
} IF_OPER_STATUS;

#define IF_TYPE_OTHER 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_PPP 23
#define IF_TYPE_SOFTWARE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131

#define MAX_ADAPTER_ADDRESS_LENGTH 8

typedef struct _IP_ADAPTER_ADDRESSES {
  ULONG Length;
  DWORD IfIndex;
  struct _IP_ADAPTER_ADDRESSES* Next;
  PCHAR AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS FirstUnicastAddress;
  PIP_ADAPTER_MULTICAST_ADDRESS FirstMulticastAddress;
  PWCHAR Description;
  PWCHAR FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  IF_OPER_STATUS OperStatus;
} IP_ADAPTER_ADDRESSES, *PIP_ADAPTER_ADDRESSES;

#define GAA_FLAG_SKIP_ANYCAST 0x0002
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008
#define GAA_FLAG_INCLUDE_PREFIX 0x0010

// The adapters as one list in the caller's buffer: ERROR_BUFFER_OVERFLOW with the size
// needed in *SizePointer when it is too small, ERROR_NO_DATA when there is none. Family is
// AF_UNSPEC, AF_INET or AF_INET6 (the addresses of that family only).
ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                  PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer);

#endif  // TOLVA_SIM_WIN32_IPHLPAPI_H_
