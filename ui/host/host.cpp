/*
 * Binds the client library's exports by name and converts between what they return and the
 * fixed-size records and 16-byte subnet fields the adapter page uses. Host::collect optionally
 * refreshes, enumerates adapters through a callback into a global list, marks the ones with a
 * printer installed on their port, and reads the discovery subnet list, setting aside entries too
 * long for the page's field. setSubnets later sends the page's entries plus those set-aside
 * entries. The aside_ list, shared by the two calls under its lock, carries them from one collect
 * to the next save.
 */
#include "ui/host/host.h"

#include <cstring>
#include <mutex>

#include "ui/adaptpage/page.h"

namespace qul::host {

namespace {

// Stores the export, null when absent, and names it in why on failure, so load's chain of && stops
// at the first missing export and reports it.
template <typename F>
bool bind(HMODULE module, const char* name, F* out, std::string* why) {
  *out = reinterpret_cast<F>(GetProcAddress(module, name));
  if (*out == nullptr && why) *why = std::string("the client library has no ") + name;
  return *out != nullptr;
}

// Zero-fills the whole field and then copies at most size - 1 bytes, so the text is always
// terminated and is cut when too long: a 40-character port name in a 32-byte field keeps 31.
void copyField(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The enumeration callback has no context of its own: one collection at a time.
std::mutex gCollectLock;
// Points at the caller's vector only while enumAll runs under gCollectLock, and is null otherwise,
// so a stray callback adds nothing.
std::vector<tarn::TarnDeviceInfo>* gCollected = nullptr;

void collectDevice(tarn::TarnDeviceInfo* device) {
  if (device != nullptr && gCollected != nullptr) gCollected->push_back(*device);
}

}  // namespace

// why receives either the library's load error or, from bind, the name of the first missing
// export.
bool Client::load(const std::string& name, std::string* why) {
  module = LoadLibrary(name);
  if (module == nullptr) {
    if (why) *why = name + ": " + lastLoadError();
    return false;
  }
  return bind(module, "Initialize", &Initialize, why) && bind(module, "Uninitialize", &Uninitialize, why) &&
         bind(module, "fullRefresh", &fullRefresh, why) && bind(module, "enumAll", &enumAll, why) &&
         bind(module, "setAdapterIpAddress", &setAdapterIpAddress, why) &&
         bind(module, "setDiscoverySubnetIpList", &setDiscoverySubnetIpList, why) &&
         bind(module, "getDiscoverySubnetIpList", &getDiscoverySubnetIpList, why) &&
         bind(module, "pingAdapter", &pingAdapter, why);
}

PRINTERPORTINFO recordOf(const tarn::TarnDeviceInfo& device, const std::vector<std::string>& portsWithPrinters) {
  PRINTERPORTINFO r{};
  copyField(r.PortName, sizeof(r.PortName), device.portName);
  copyField(r.IPAddress, sizeof(r.IPAddress), device.ipAddress);
  copyField(r.Model, sizeof(r.Model), device.modelName);
  copyField(r.MACAddress, sizeof(r.MACAddress), device.macAddress);
  r.PortHandle = static_cast<std::uint32_t>(device.portHandle);
  // An adapter still on no address (or the zero address) is not configured yet.
  r.Printer_configured = adaptpage::IsDottedAddress(device.ipAddress) && device.ipAddress != "0.0.0.0" ? 1 : 0;
  r.Printer_installed = 0;
  // A printer counts as installed when any listed port equals the adapter's port name; an empty
  // name never matches, even an empty port in the list.
  for (const std::string& port : portsWithPrinters) {
    if (!device.portName.empty() && port == device.portName) r.Printer_installed = 1;
  }
  return r;
}

std::vector<std::string> parseSubnets(const std::string& list, std::vector<std::string>* tooLong) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splits on ';' and skips empty entries, so doubled or trailing separators add nothing: ";;a;;"
  // gives just "a". An entry of up to 15 characters fits the 16-byte field with its terminator and
  // is kept; one of 16 or more goes to tooLong, or is dropped when tooLong is null.
  while (start < list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    if (!entry.empty()) {
      // Any text the server keeps is shown as it is (the page sends it back);
      // only one that does not fit the page's field is set aside.
      if (entry.size() < 16) {
        out.push_back(entry);
      } else if (tooLong) {
        tooLong->push_back(entry);
      }
    }
    start = end + 1;
  }
  return out;
}

// Every result other than ERROR_SUCCESS answers 3.
int addressAnswer(DWORD result) { return result == ERROR_SUCCESS ? 1 : 3; }

Snapshot Host::collect(bool search) {
  Snapshot s;
  // A failed refresh records its code but collecting continues, so the page still gets what the
  // server already knows; each later failure fills error only while it is still zero.
  if (search && !client_.fullRefresh(1)) s.error = GetLastError();
  std::vector<tarn::TarnDeviceInfo> devices;
  {
    std::lock_guard<std::mutex> guard(gCollectLock);
    // The lock makes concurrent collects, such as a search thread and a plain refresh, take turns,
    // because collectDevice finds its vector only through this global.
    gCollected = &devices;
    const DWORD rc = client_.enumAll(collectDevice);
    gCollected = nullptr;
    if (rc != 0 && s.error == 0) s.error = rc;
  }
  std::vector<std::string> ports;
  std::vector<spooler::Printer> printers;
  // When the printer list cannot be read, no adapter is marked installed.
  if (spooler::listPrinters(&printers) == ERROR_SUCCESS) {
    for (const spooler::Printer& p : printers) ports.push_back(p.port);
  }
  for (const tarn::TarnDeviceInfo& d : devices) s.adapters.push_back(recordOf(d, ports));
  DWORD needed = 0, count = 0;
  // Starts with 4096 bytes; if the call answers 122 and reports needing more, it retries once with
  // exactly that size, provided the size is under 1 MiB.
  std::string text(4096, '\0');
  DWORD rc = client_.getDiscoverySubnetIpList(text.data(), static_cast<DWORD>(text.size()), &needed, &count);
  if (rc == 122 && needed > text.size() && needed < (1u << 20)) {
    text.assign(needed, '\0');
    rc = client_.getDiscoverySubnetIpList(text.data(), static_cast<DWORD>(text.size()), &needed, &count);
  }
  if (rc == 0) {
    // Trimmed at the first NUL so the parser sees only the list text.
    text.resize(strnlen(text.data(), text.size()));
    for (const std::string& entry : parseSubnets(text, &s.refused)) {
      std::array<char, 16> field{};
      copyField(field.data(), field.size(), entry);
      s.subnets.push_back(field);
    }
    // Replaced on every successful read, so setSubnets sends back the entries set aside by the
    // latest collect; a failed read leaves the earlier ones in place.
    std::lock_guard<std::mutex> guard(asideLock_);
    aside_ = s.refused;
  } else if (s.error == 0) {
    s.error = rc;
  }
  return s;
}

int Host::setAddress(const PRINTERPORTINFO& record) {
  const std::string mac = adaptpage::FieldText(record.MACAddress, sizeof(record.MACAddress));
  const std::string ip = adaptpage::FieldText(record.IPAddress, sizeof(record.IPAddress));
  if (!adaptpage::IsDottedAddress(ip)) return 3;
  return addressAnswer(client_.setAdapterIpAddress(record.PortHandle, mac, ip));
}

DWORD Host::setSubnets(const char* entries, std::size_t count) {
  std::list<std::string> subnets;
  for (std::size_t i = 0; i < count; ++i) {
    // Reads count consecutive 16-byte fields and drops the empty ones.
    const std::string entry = adaptpage::FieldText(entries + 16 * i, 16);
    if (!entry.empty()) subnets.push_back(entry);
  }
  {
    std::lock_guard<std::mutex> guard(asideLock_);
    // The set-aside entries go after the page's own, so the server keeps them even though the page
    // never showed them.
    subnets.insert(subnets.end(), aside_.begin(), aside_.end());
  }
  return client_.setDiscoverySubnetIpList(subnets);
}

// Answers 1 when the ping call returns 0, and 0 otherwise.
int Host::extraAction(const PRINTERPORTINFO& record) { return client_.pingAdapter(record.PortHandle) == 0 ? 1 : 0; }

}  // namespace qul::host
