// The host's own IPv4 interfaces (all addresses in host order), and the
// classful address rules discovery and address configuration use.
//
// The list comes from the system's interface table (loopback left out), or,
// when the environment variable QUL_INTERFACES is set, from it: a comma
// separated list of "address/prefix" entries such as "127.0.0.1/8,127.1.0.1/16".
// An entry written without "/prefix" has no mask from the interface query; its
// mask is then read from the network transport keys of the registry
// (HKEY_LOCAL_MACHINE "System\\CurrentControlSet\\Services\\Class\\NetTrans"),
// with the class mask ORed in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/win32.h"

namespace qul::transport {

class LocalInterfaces {
 public:
  LocalInterfaces();   // takes the snapshot

  DWORD count() const { return static_cast<DWORD>(entries_.size()); }
  // False when i is not below count (or no mask can be had).
  bool address(DWORD i, DWORD* out) const;
  bool mask(DWORD i, DWORD* out) const;
  bool network(DWORD i, DWORD* out) const;
  bool broadcast(DWORD i, DWORD* out) const;
  bool isLocal(DWORD address) const;
  // NOT the mask of the (last) local interface on the classful network of
  // `address`; 0 when none is.
  DWORD hostMaskFor(DWORD address) const;

  // Classful rules.
  static DWORD classHostBits(DWORD address);
  static DWORD classMask(DWORD address);
  // Directed broadcast and mask of a network text (e.g. "10.1.0.0" gives
  // 10.1.255.255 and 255.255.0.0).
  static DWORD directedBroadcast(const std::string& networkText);
  static DWORD networkMask(const std::string& networkText);

  // The mask of `address` from the registry's network transport keys, class
  // mask ORed in. Returns 0 or the error opening the keys.
  static DWORD maskFromRegistry(DWORD address, DWORD* out);

 private:
  struct Entry {
    DWORD address;
    std::optional<DWORD> mask;   // from the interface query
  };
  static std::vector<Entry> fromEnvironment(const char* text);
  static std::vector<Entry> fromSystem();

  std::vector<Entry> entries_;
};

}  // namespace qul::transport
