/*
 * Builds a snapshot of the host's IPv4 addresses, each in host byte order with an optional mask,
 * either from the QUL_INTERFACES list or from getifaddrs, and answers per-index queries over it.
 * When an entry has no mask, each query reads it from the registry's NetTrans keys and ORs in the
 * class mask. Network and broadcast are derived from address and mask on each call. The static
 * classful helpers work without a snapshot.
 */
#include "server/transport/local_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <sstream>

#include "common/log/logger.h"
#include "platform/registry/registry.h"
#include "server/transport/udp_socket.h"

namespace qul::transport {

namespace {
constexpr const char* kLog = "LocalInterfaces";
constexpr const char* kNetTrans = "System\\CurrentControlSet\\Services\\Class\\NetTrans";

// Zero is special-cased to 32 because the loop would never end on it.
DWORD trailingZeroBits(DWORD a) {
  if (a == 0) return 32;
  DWORD z = 0;
  while ((a & 1u) == 0) {
    a >>= 1;
    ++z;
  }
  return z;
}

// Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined.
DWORD prefixMask(unsigned prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

// A failed read or a value that is not REG_SZ yields an empty string. Byte 128 is forced to zero
// so that a value filling the whole buffer still ends.
std::string readString(HKEY key, const char* name) {
  char buf[129] = {};
  DWORD size = 128;
  DWORD type = 0;
  if (RegQueryValueEx(key, name, &type, buf, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  buf[128] = '\0';
  return std::string(buf);
}
}  // namespace

LocalInterfaces::LocalInterfaces() {
  const char* env = std::getenv("QUL_INTERFACES");
  // A set variable wins even when it is empty, and then gives an empty list.
  entries_ = env != nullptr ? fromEnvironment(env) : fromSystem();
}

std::vector<LocalInterfaces::Entry> LocalInterfaces::fromEnvironment(const char* text) {
  std::vector<Entry> out;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item.empty()) continue;
    std::string addressText = item;
    std::optional<DWORD> mask;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      addressText = item.substr(0, slash);
      char* end = nullptr;
      long prefix = std::strtol(item.c_str() + slash + 1, &end, 10);
      // Text after the number, or a prefix outside 0..32, drops only this entry. The rest of the
      // list still loads.
      if (*end != '\0' || prefix < 0 || prefix > 32) {
        Logger::log(kLog, LOG_INFO, "QUL_INTERFACES: bad prefix in \"%s\"", item.c_str());
        continue;
      }
      mask = prefixMask(static_cast<unsigned>(prefix));
    }
    in_addr a{};
    if (::inet_aton(addressText.c_str(), &a) == 0) {
      Logger::log(kLog, LOG_INFO, "QUL_INTERFACES: bad address in \"%s\"", item.c_str());
      continue;
    }
    out.push_back({ntohl(a.s_addr), mask});
  }
  return out;
}

std::vector<LocalInterfaces::Entry> LocalInterfaces::fromSystem() {
  std::vector<Entry> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    Logger::log(kLog, LOG_INFO, "getifaddrs failed, errno=%d", errno);
    return out;
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    Entry e{ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr), std::nullopt};
    if (i->ifa_netmask != nullptr) {
      e.mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    }
    out.push_back(e);
  }
  ::freeifaddrs(list);
  return out;
}

bool LocalInterfaces::address(DWORD i, DWORD* out) const {
  if (i >= count()) return false;
  *out = entries_[i].address;
  return true;
}

// When the snapshot has no mask, the registry is read on every call, and a failure there makes the
// result false.
bool LocalInterfaces::mask(DWORD i, DWORD* out) const {
  if (i >= count()) return false;
  if (entries_[i].mask) {
    *out = *entries_[i].mask;
    return true;
  }
  return maskFromRegistry(entries_[i].address, out) == ERROR_SUCCESS;
}

bool LocalInterfaces::network(DWORD i, DWORD* out) const {
  DWORD a = 0;
  DWORD m = 0;
  if (!address(i, &a) || !mask(i, &m)) return false;
  *out = a & m;
  return true;
}

bool LocalInterfaces::broadcast(DWORD i, DWORD* out) const {
  DWORD n = 0;
  DWORD m = 0;
  if (!network(i, &n) || !mask(i, &m)) return false;
  *out = n | ~m;
  return true;
}

bool LocalInterfaces::isLocal(DWORD a) const {
  for (const Entry& e : entries_) {
    if (e.address == a) return true;
  }
  return false;
}

DWORD LocalInterfaces::hostMaskFor(DWORD a) const {
  DWORD result = 0;
  for (DWORD i = 0; i < count(); ++i) {
    DWORD local = entries_[i].address;
    DWORD m = 0;
    if ((local & classMask(local)) == (a & classMask(a)) && mask(i, &m)) result = ~m;
  }
  return result;
}

DWORD LocalInterfaces::classHostBits(DWORD a) {
  if ((a & 0x80000000u) == 0) return 24;
  if ((a & 0xC0000000u) == 0x80000000u) return 16;
  if ((a & 0xE0000000u) == 0xC0000000u) return 8;
  return 0;
}

DWORD LocalInterfaces::classMask(DWORD a) {
  DWORD bits = classHostBits(a);
  return bits == 0 ? 0 : 0xFFFFFFFFu << bits;
}

DWORD LocalInterfaces::directedBroadcast(const std::string& networkText) {
  DWORD a = inetAddr(networkText);
  DWORD b = std::min(trailingZeroBits(a), classHostBits(a)) / 8 * 8;
  return b == 0 ? a : (a | ((b == 32) ? 0xFFFFFFFFu : ((1u << b) - 1)));
}

DWORD LocalInterfaces::networkMask(const std::string& networkText) {
  DWORD a = inetAddr(networkText);
  DWORD shift = trailingZeroBits(a) / 8 * 8;
  DWORD ones = shift == 32 ? 0xFFFFFFFFu : (0xFFFFFFFFu << shift);
  return classMask(a) | ones;
}

DWORD LocalInterfaces::maskFromRegistry(DWORD address, DWORD* out) {
  HKEY root = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kNetTrans, 0, KEY_ALL_ACCESS, &root);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD mask = 0;
  char name[129];
  for (DWORD index = 0;; ++index) {
    DWORD nameSize = sizeof name;
    if (RegEnumKeyEx(root, index, name, &nameSize) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyEx(root, name, 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) continue;
    // When several TCP/IP keys match, the last one enumerated sets the mask.
    if (readString(sub, "DriverDesc") == "TCP/IP" && inetAddr(readString(sub, "IPAddress")) == address) {
      mask = inetAddr(readString(sub, "IPMask"));
    }
    RegCloseKey(sub);
  }
  RegCloseKey(root);
  *out = mask | classMask(address);
  return ERROR_SUCCESS;
}

}  // namespace qul::transport
