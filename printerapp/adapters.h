// Our adapters as the print server knows them, reached only through the
// client library: listing (after a search), the status each one reports
// (conditions from its alerts, ink levels from its status block, whether it
// answers) and the maintenance calls of the Adapter page.
#pragma once

#include <pappl/pappl.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/tarnclient.h"
#include "cups/backend_core.h"
#include "platform/base/win32.h"

namespace qul::printerapp {

using protocol::INKINFO;

struct Adapter {
  DWORD handle = 0;
  std::string port;        // the server's port name (may be empty)
  std::string ip;
  std::string mac;         // 12 upper-case hex digits
  std::string modelName;   // as the server's model table names it
  std::uint32_t modelId = 0;
};

// What an adapter reported last.
struct AdapterStatus {
  bool known = false;               // listed by the server at least once
  bool answering = true;            // false after an unanswered ping
  pappl_preason_t reasons = PAPPL_PREASON_NONE;
  std::vector<pappl_supply_t> supplies;
  unsigned long version = 0;        // grows with every change
};

// The printer-state reasons the application sets from an adapter.
constexpr pappl_preason_t kAdapterReasons =
    PAPPL_PREASON_OTHER | PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_MARKER_SUPPLY_EMPTY |
    PAPPL_PREASON_MARKER_SUPPLY_LOW | PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_JAM | PAPPL_PREASON_OFFLINE;

// Reasons from the condition reasons the event side keeps (CUPS names).
pappl_preason_t reasonsFor(const std::vector<std::string>& conditionReasons, bool printerError, bool offline);
// Supplies from the printer's ink record.
std::vector<pappl_supply_t> suppliesFor(const protocol::INKINFO& ink);
// The MAC a device URI names (12 upper-case hex digits), or empty.
std::string macOfUri(const std::string& uri);

// The one binding of this process to the print server and what it learnt of
// each adapter. The client library has one event callback per process, so
// there is one of these per process too.
class Adapters {
 public:
  static Adapters& instance();

  // Binds to the server (starting it when needed); false when it cannot
  // (tried again on the next call: the network system may have been
  // installed or started since).
  bool bind();
  // The adapters the server knows; with `search` it searches the network
  // first. rc: the client library's result.
  std::vector<Adapter> list(bool search, DWORD& rc);
  // The adapter of a device URI, from a fresh list.
  std::optional<Adapter> find(const std::string& uri, DWORD& rc);

  // Asks the adapter whether it answers and reads its status block (ink).
  void refreshStatus(const Adapter& adapter);
  AdapterStatus status(const std::string& mac);

  // Condition alerts and state notifications of a port while registered.
  void watch(const Adapter& adapter);
  void unwatch(const Adapter& adapter);

  // Maintenance, for the Adapter page.
  DWORD ping(const Adapter& adapter);
  DWORD setAddress(const Adapter& adapter, const std::string& ip);
  DWORD subnets(std::vector<std::string>& out);
  DWORD setSubnets(const std::vector<std::string>& subnets);

 private:
  Adapters() = default;
  static void onEvent(tarn::TarnEvent* event);
  void changed(AdapterStatus& s, pappl_preason_t reasons);

  struct Watched {
    cupsbackend::StateReasons conditions;
    bool printerError = false;
  };

  std::mutex bindLock_;   // bound_
  bool bound_ = false;
  std::mutex lock_;       // everything below
  std::map<std::string, AdapterStatus> status_;   // by MAC
  std::map<std::string, Watched> watched_;        // by MAC
  std::map<DWORD, std::string> macOfHandle_;
};

}  // namespace qul::printerapp
