/*
 * Wraps the print server's client library in the Adapters singleton, plus free helpers that turn
 * adapter reports into PAPPL reasons and supplies. Enumeration uses a callback without context, so
 * gListing points at the caller's vector only while gListLock is held; each listing also records
 * the handle-to-MAC map that onEvent needs to attribute events. Per-MAC state lives in status_ and
 * watched_ under lock_ and is updated by refreshStatus, ping and onEvent; each real change
 * increments AdapterStatus::version. bind is lazy and retried, and each server call goes through
 * it first.
 */
#include "printerapp/adapters.h"

#include <cstring>

namespace qul::printerapp {

namespace {

// Filled by the enumeration callback, which has no context of its own; the
// listing lock keeps one listing at a time.
std::mutex gListLock;
std::vector<Adapter>* gListing = nullptr;

// Runs inside enumAll once per device. The MAC is normalised by building a URI from the scheme and
// the raw MAC and parsing it back, so a MAC that does not parse ends up empty, and list skips such
// adapters.
void collect(tarn::TarnDeviceInfo* d) {
  if (d == nullptr || gListing == nullptr) return;
  Adapter a;
  a.handle = static_cast<DWORD>(d->getPortHandle());
  a.port = d->getPortName();
  a.ip = d->getIpAddress();
  a.mac = macOfUri(std::string(cupsbackend::kScheme) + "://" + d->getMacAddress());
  a.modelName = d->getModelName();
  a.modelId = static_cast<std::uint32_t>(*d->getModelNumber());
  gListing->push_back(a);
}

struct ReasonName {
  const char* name;
  pappl_preason_t bit;
};
// Maps CUPS reason names to PAPPL bits; a name not in this table sets no bit.
constexpr ReasonName kConditionBits[] = {
    {"media-empty-error", PAPPL_PREASON_MEDIA_EMPTY},
    {"cover-open-error", PAPPL_PREASON_COVER_OPEN},
    {"media-jam-error", PAPPL_PREASON_MEDIA_JAM},
    {"marker-supply-low-warning", PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"marker-supply-empty-error", PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"other-warning", PAPPL_PREASON_OTHER},
};

// Names match exactly except the no-colour cases, which match by prefix; any other name, e.g.
// "Photo", counts as multiple colours.
pappl_supply_color_t supplyColour(const std::string& name) {
  if (name == "Black" || name == "Black cartridge") return PAPPL_SUPPLY_COLOR_BLACK;
  if (name == "Cyan") return PAPPL_SUPPLY_COLOR_CYAN;
  if (name == "Magenta") return PAPPL_SUPPLY_COLOR_MAGENTA;
  if (name == "Yellow") return PAPPL_SUPPLY_COLOR_YELLOW;
  if (name.rfind("No cartridge", 0) == 0 || name.rfind("Unknown", 0) == 0) return PAPPL_SUPPLY_COLOR_NO_COLOR;
  return PAPPL_SUPPLY_COLOR_MULTIPLE;
}

}  // namespace

// Each known name ORs in its bit: {"media-jam-error", "foo"} with printerError and offline gives
// MEDIA_JAM, OTHER and OFFLINE.
pappl_preason_t reasonsFor(const std::vector<std::string>& conditionReasons, bool printerError, bool offline) {
  pappl_preason_t r = PAPPL_PREASON_NONE;
  for (const std::string& name : conditionReasons) {
    for (const ReasonName& c : kConditionBits) {
      if (name == c.name) r |= c.bit;
    }
  }
  if (printerError) r |= PAPPL_PREASON_OTHER;
  if (offline) r |= PAPPL_PREASON_OFFLINE;
  return r;
}

std::vector<pappl_supply_t> suppliesFor(const INKINFO& ink) {
  std::vector<pappl_supply_t> supplies;
  for (const cupsbackend::Marker& m : cupsbackend::markersFor(ink)) {
    pappl_supply_t s{};
    s.color = supplyColour(m.name);
    // strncpy stops one byte short of the field and s starts zeroed, so a long name is cut but
    // stays terminated.
    std::strncpy(s.description, m.name.c_str(), sizeof s.description - 1);
    s.is_consumed = true;
    // Any negative level becomes -1.
    s.level = m.level >= 0 ? m.level : -1;   // no cartridge and unknown both show as unknown
    s.type = m.type == "ink" ? PAPPL_SUPPLY_TYPE_INK : PAPPL_SUPPLY_TYPE_INK_CARTRIDGE;
    supplies.push_back(s);
  }
  return supplies;
}

std::string macOfUri(const std::string& uri) {
  std::string error;
  const auto parsed = cupsbackend::parseQuillonUri(uri, error);
  return parsed ? parsed->mac : std::string();
}

Adapters& Adapters::instance() {
  static Adapters adapters;
  return adapters;
}

bool Adapters::bind() {
  std::lock_guard<std::mutex> g(bindLock_);
  // bound_ is set only on success, so a failed Initialize is tried again on the next call;
  // bindLock_ keeps two threads from initialising at once.
  if (bound_) return true;
  bound_ = ::Initialize();
  return bound_;
}

std::vector<Adapter> Adapters::list(bool search, DWORD& rc) {
  std::vector<Adapter> adapters;
  if (!bind()) {
    rc = tarn::kErrorServerUnavailable;
    return adapters;
  }
  if (search) ::fullRefresh(1);
  {
    std::lock_guard<std::mutex> g(gListLock);
    // gListing is reset before gListLock is released, so a callback outside this listing finds it
    // null and collect ignores it.
    gListing = &adapters;
    rc = ::enumAll(&collect);
    gListing = nullptr;
  }
  std::lock_guard<std::mutex> g(lock_);
  for (const Adapter& a : adapters) {
    if (a.mac.empty()) continue;
    // A handle now listed with another MAC is overwritten; entries of adapters no longer listed
    // remain.
    macOfHandle_[a.handle] = a.mac;
    status_[a.mac].known = true;
  }
  return adapters;
}

std::optional<Adapter> Adapters::find(const std::string& uri, DWORD& rc) {
  std::string error;
  const auto parsed = cupsbackend::parseQuillonUri(uri, error);
  if (!parsed) {
    // A URI that does not parse fails without contacting the server.
    rc = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  // Each lookup lists afresh without a search; list's rc passes through, and a clean listing with
  // no match becomes kErrorUnknownPort.
  for (const Adapter& a : list(false, rc)) {
    cupsbackend::ListedAdapter listed{a.handle, a.port, a.ip, a.mac, a.modelName};
    if (cupsbackend::matches(*parsed, listed)) return a;
  }
  if (rc == ERROR_SUCCESS) rc = tarn::kErrorUnknownPort;
  return std::nullopt;
}

// version grows only when the reasons differ, so a repeated identical report does not look like a
// change.
void Adapters::changed(AdapterStatus& s, pappl_preason_t reasons) {
  if (s.reasons != reasons) {
    s.reasons = reasons;
    ++s.version;
  }
}

void Adapters::refreshStatus(const Adapter& adapter) {
  // The ping and the status block are read before taking lock_, so the network calls do not hold
  // up onEvent or status readers.
  const bool answering = ::pingAdapter(adapter.handle) == ERROR_SUCCESS;
  std::optional<INKINFO> ink;
  if (answering) {
    std::vector<BYTE> block(1024);
    DWORD needed = 0;
    if (::tarnQueryCache(adapter.handle, block.data(), static_cast<DWORD>(block.size()), &needed) == ERROR_SUCCESS) {
      // needed may exceed the 1024-byte buffer; only the bytes actually in the buffer are parsed.
      ink = protocol::inkFromStatusBlock(block.data(), std::min<std::size_t>(needed, block.size()));
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  AdapterStatus& s = status_[adapter.mac];
  s.known = true;
  if (s.answering != answering) {
    s.answering = answering;
    ++s.version;
  }
  // Only the OFFLINE bit is decided here; condition bits set by events are kept.
  const pappl_preason_t others = s.reasons & ~PAPPL_PREASON_OFFLINE;
  changed(s, others | (answering ? PAPPL_PREASON_NONE : PAPPL_PREASON_OFFLINE));
  if (ink) {
    std::vector<pappl_supply_t> supplies = suppliesFor(*ink);
    // A changed level, colour or description bumps version once; an identical report leaves it.
    const bool same = supplies.size() == s.supplies.size() &&
                      std::memcmp(supplies.data(), s.supplies.data(), supplies.size() * sizeof(pappl_supply_t)) == 0;
    if (!same) {
      s.supplies = std::move(supplies);
      ++s.version;
    }
  }
}

AdapterStatus Adapters::status(const std::string& mac) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = status_.find(mac);
  // An unknown MAC gets the default: not known, answering, no reasons, no supplies, version 0.
  return it == status_.end() ? AdapterStatus{} : it->second;
}

// Static because the client library takes a plain function; it reaches the singleton through
// instance(). Events for handles not yet seen in a listing are dropped.
void Adapters::onEvent(tarn::TarnEvent* event) {
  if (event == nullptr) return;
  Adapters& self = instance();
  std::lock_guard<std::mutex> g(self.lock_);
  const auto mac = self.macOfHandle_.find(event->portHandle);
  if (mac == self.macOfHandle_.end()) return;
  Watched& w = self.watched_[mac->second];
  AdapterStatus& s = self.status_[mac->second];
  w.conditions.onEvent(event->type, event->value, event->payload, event->length);
  // Starts from the current OFFLINE bit; a state notification or power-on reset shows the adapter
  // is talking, so it clears it.
  bool offline = (s.reasons & PAPPL_PREASON_OFFLINE) != 0;
  if (event->type == tarn::kEventNotification) {
    // printerError keeps its value until the next state notification.
    w.printerError = event->value == tarn::PRINTING_AND_ERROR || event->value == tarn::NOTPRINTING_AND_ERROR;
    offline = false;
  } else if (event->type == tarn::kEventPowerOnReset) {
    offline = false;
  }
  if (!offline) s.answering = true;
  self.changed(s, reasonsFor(w.conditions.active(), w.printerError, offline));
}

void Adapters::watch(const Adapter& adapter) {
  // Notifications and alerts are registered one at a time, each by pointer to a local.
  DWORD handle = adapter.handle, notifications = tarn::kEventNotification, alerts = tarn::kEventAlert;
  ::registerForEvents(&handle, &Adapters::onEvent, &notifications);
  ::registerForEvents(&handle, &Adapters::onEvent, &alerts);
}

void Adapters::unwatch(const Adapter& adapter) {
  DWORD handle = adapter.handle, notifications = tarn::kEventNotification, alerts = tarn::kEventAlert;
  ::unregisterForEvents(&handle, &notifications);
  ::unregisterForEvents(&handle, &alerts);
}

DWORD Adapters::ping(const Adapter& adapter) {
  if (!bind()) return tarn::kErrorServerUnavailable;
  const DWORD rc = ::pingAdapter(adapter.handle);
  std::lock_guard<std::mutex> g(lock_);
  AdapterStatus& s = status_[adapter.mac];
  s.answering = rc == ERROR_SUCCESS;
  // Same offline rule as refreshStatus, applied after a ping from the page; condition bits are
  // kept.
  changed(s, (s.reasons & ~PAPPL_PREASON_OFFLINE) | (s.answering ? PAPPL_PREASON_NONE : PAPPL_PREASON_OFFLINE));
  return rc;
}

DWORD Adapters::setAddress(const Adapter& adapter, const std::string& ip) {
  if (!bind()) return tarn::kErrorServerUnavailable;
  return ::setAdapterIpAddress(adapter.handle, adapter.mac, ip);
}

DWORD Adapters::subnets(std::vector<std::string>& out) {
  out.clear();
  if (!bind()) return tarn::kErrorServerUnavailable;
  DWORD needed = 0, count = 0;
  std::vector<char> buffer(4096);
  DWORD rc = ::getDiscoverySubnetIpList(buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count);
  // Retried once with the size the library asks for; a second failure returns its rc with out
  // empty.
  if (rc == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
    buffer.resize(needed);
    rc = ::getDiscoverySubnetIpList(buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count);
  }
  if (rc != ERROR_SUCCESS || count == 0) return rc;
  std::string text(buffer.data());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find(';', at);
    if (end == std::string::npos) break;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return rc;
}

DWORD Adapters::setSubnets(const std::vector<std::string>& subnets) {
  if (!bind()) return tarn::kErrorServerUnavailable;
  // The library takes a std::list, so the vector's entries are copied into one.
  const std::list<std::string> list(subnets.begin(), subnets.end());
  return ::setDiscoverySubnetIpList(list);
}

}  // namespace qul::printerapp
