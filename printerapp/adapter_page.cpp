/*
 * Serves each printer's Adapter page in the PAPPL web interface and keeps the result of the last
 * Identify request per printer. addAdapterPage registers servePage at the printer's "adapter" path
 * and adds a link; removeAdapterPage removes the page and drops the printer's note. On a POST, act
 * checks PAPPL's form token, dispatches on the hidden "action" field to the Adapters singleton and
 * returns a sentence for the banner, and servePage then looks the adapter up again so the page
 * shows the state after the action. gNotes is written by recordIdentify and read by servePage from
 * other threads, always under gNotesLock.
 */
#include "printerapp/adapter_page.h"

#include <arpa/inet.h>

#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "printerapp/adapters.h"
#include "printerapp/driver.h"

namespace qul::printerapp {

namespace {

// when is the time recordIdentify ran, rc the client library's result of that request, message the
// text that was sent.
struct IdentifyNote {
  std::time_t when = 0;
  std::string message;
  DWORD rc = 0;
};
std::mutex gNotesLock;                       // gNotes
std::map<int, IdentifyNote> gNotes;          // by printer id

// Empty when PAPPL cannot build the path into the 256-byte buffer; every caller treats an empty
// path as "no page".
std::string pagePath(pappl_printer_t* printer) {
  char path[256];
  return papplPrinterGetPath(printer, "adapter", path, sizeof path) ? path : "";
}

// Every value from the adapter, the form or the server goes through this escape, so it cannot add
// markup to the page.
void html(pappl_client_t* client, const std::string& text) {
  papplClientHTMLEscape(client, text.c_str(), text.size());
}

bool validIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Carries out the form's action; the words for the result.
std::string act(pappl_client_t* client, pappl_printer_t* printer, const std::optional<Adapter>& adapter) {
  // The form options must be freed on every path, so each branch only sets result and
  // cupsFreeOptions runs once before the return.
  cups_option_t* form = nullptr;
  const int count = papplClientGetForm(client, &form);
  std::string result;
  if (!papplClientIsValidForm(client, count, form)) {
    result = "The form is not valid (it may have expired); please try again.";
  } else {
    const char* action = cupsGetOption("action", count, form);
    const std::string what = action ? action : "";
    Adapters& adapters = Adapters::instance();
    DWORD rc = ERROR_SUCCESS;
    // search and set-subnets act on the server as a whole, so they are tested before the adapter
    // check and work even when this printer's adapter cannot be found.
    if (what == "search") {
      adapters.list(true, rc);
      result = rc == ERROR_SUCCESS ? "The network was searched again." : "The search failed: " + cupsbackend::describeCode(rc);
    } else if (what == "set-subnets") {
      const char* value = cupsGetOption("subnets", count, form);
      std::vector<std::string> subnets;
      std::string bad;
      if (!parseSubnets(value ? value : "", subnets, bad)) {
        result = "'" + bad + "' is not an IPv4 subnet address; nothing was changed.";
      } else {
        rc = adapters.setSubnets(subnets);
        result = rc == ERROR_SUCCESS ? "The search subnets were saved." : "The subnets were not saved: " + cupsbackend::describeCode(rc);
      }
    } else if (!adapter) {
      result = "The adapter is not known to the print server now.";
    } else if (what == "ping") {
      rc = adapters.ping(*adapter);
      result = rc == ERROR_SUCCESS ? "The adapter answered." : "The adapter did not answer: " + cupsbackend::describeCode(rc);
      // Called after the ping, which has just updated the adapter's answering flag and offline
      // reason in Adapters.
      pushStatus(printer);
    } else if (what == "set-address") {
      const char* value = cupsGetOption("address", count, form);
      const std::string ip = value ? value : "";
      if (!validIpv4(ip)) {
        result = "'" + ip + "' is not an IPv4 address; nothing was changed.";
      } else {
        rc = adapters.setAddress(*adapter, ip);
        result = rc == ERROR_SUCCESS ? "The adapter now has the address " + ip + "."
                                     : "The address was not changed: " + cupsbackend::describeCode(rc);
      }
    } else {
      result = "Unknown action.";
    }
    // Only valid forms reach the printer log; the expired-form message goes only to the banner.
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Adapter page: %s", result.c_str());
  }
  cupsFreeOptions(count, form);
  return result;
}

void row(pappl_client_t* client, const char* label, const std::string& value) {
  papplClientHTMLPrintf(client, "<tr><th>%s</th><td>", label);
  html(client, value);
  papplClientHTMLPuts(client, "</td></tr>\n");
}

// One form of the page with PAPPL's form protection; `label` and `name`
// give a text field with its current value, when the action takes one.
void form(pappl_client_t* client, const std::string& path, const char* action, const char* button,
          const char* label = nullptr, const char* name = nullptr, const std::string& value = "") {
  papplClientHTMLStartForm(client, path.c_str(), false);
  papplClientHTMLPrintf(client, "<input type=\"hidden\" name=\"action\" value=\"%s\">", action);
  if (label != nullptr) {
    // label and name are printed unescaped, so callers pass constant text from this file; only the
    // value is escaped.
    papplClientHTMLPrintf(client, "<label>%s <input type=\"text\" name=\"%s\" value=\"", label, name);
    html(client, value);
    papplClientHTMLPuts(client, "\"></label> ");
  }
  papplClientHTMLPrintf(client, "<input type=\"submit\" value=\"%s\"></form>\n", button);
}

bool servePage(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  // When authorization fails the request still counts as handled and nothing of the page is
  // written.
  if (!papplClientHTMLAuthorize(client)) return true;
  DWORD rc = ERROR_SUCCESS;
  std::optional<Adapter> adapter = Adapters::instance().find(papplPrinterGetDeviceURI(printer), rc);
  std::string result;
  if (papplClientGetMethod(client) == HTTP_STATE_POST) {
    result = act(client, printer, adapter);
    // The second lookup shows a changed address or an adapter lost by the action, and it replaces
    // rc for the "not known" row.
    adapter = Adapters::instance().find(papplPrinterGetDeviceURI(printer), rc);
  }
  const std::string path = pagePath(printer);
  papplClientHTMLPrinterHeader(client, printer, "Adapter", 0, nullptr, nullptr);
  if (!result.empty()) {
    papplClientHTMLPuts(client, "<div class=\"banner\">");
    html(client, result);
    papplClientHTMLPuts(client, "</div>\n");
  }
  papplClientHTMLPuts(client, "<div class=\"row\"><div class=\"col-12\"><h2 class=\"title\">Network adapter</h2>\n"
                              "<table class=\"form\">\n");
  row(client, "Device URI", papplPrinterGetDeviceURI(printer));
  if (adapter) {
    char id[16];
    // The model id as eight upper-case hex digits, e.g. 0x1A2B gives "00001A2B"; the buffer of 16
    // holds that and the terminator.
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(adapter->modelId));
    row(client, "IP address", adapter->ip);
    row(client, "MAC address", adapter->mac);
    std::string model = adapter->modelName;
    // Underscores become spaces, as in printerNameFor.
    for (char& c : model) c = c == '_' ? ' ' : c;
    row(client, "Model", model + " (model id " + id + ")");
    row(client, "Port name", adapter->port);
    const AdapterStatus s = Adapters::instance().status(adapter->mac);
    // The status is kept by MAC; a MAC never listed, pinged or refreshed gets a default
    // AdapterStatus, whose answering flag is true.
    row(client, "Answers", s.answering ? "yes" : "no (offline)");
  } else {
    row(client, "Adapter", "not known to the print server now: " + cupsbackend::describeCode(rc));
  }
  {
    std::lock_guard<std::mutex> g(gNotesLock);
    const auto it = gNotes.find(papplPrinterGetID(printer));
    std::string note = "never requested";
    if (it != gNotes.end()) {
      char when[64];
      // The note reads as local time, whether the adapter answered, and the message when one was
      // sent.
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&it->second.when));
      note = std::string(when) + ": the adapter " + (it->second.rc == ERROR_SUCCESS ? "answered" : "did not answer") +
             (it->second.message.empty() ? "" : "; message: " + it->second.message);
    }
    row(client, "Last identify", note);
  }
  papplClientHTMLPuts(client, "</table>\n<p>Identify: the printer and its adapter have no light, sound or panel; "
                              "identifying the printer pings its adapter and shows here whether it answered, "
                              "with the message sent.</p>\n");
  std::vector<std::string> subnets;
  Adapters::instance().subnets(subnets);
  std::string joined;
  for (const std::string& s : subnets) joined += (joined.empty() ? "" : ", ") + s;
  // Ping and address change need the adapter; the subnet and search forms are always shown.
  if (adapter) {
    form(client, path, "ping", "Ping the adapter");
    form(client, path, "set-address", "Change the address", "New IP address:", "address", adapter->ip);
  }
  form(client, path, "set-subnets", "Save the subnets", "Search subnets (comma separated):", "subnets", joined);
  form(client, path, "search", "Search the network again");
  papplClientHTMLPuts(client, "</div></div>\n");
  papplClientHTMLPrinterFooter(client);
  return true;
}

}  // namespace

bool parseSubnets(const std::string& text, std::vector<std::string>& out, std::string& bad) {
  out.clear();
  std::string cleaned = text;
  for (char& c : cleaned) {
    if (c == ',' || c == ';' || c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  std::istringstream in(cleaned);
  std::string entry;
  while (in >> entry) {
    if (!validIpv4(entry)) {
      bad = entry;
      return false;
    }
    out.push_back(entry);
  }
  return true;
}

void addAdapterPage(pappl_printer_t* printer, void*) {
  const std::string path = pagePath(printer);
  // Without a path the printer gets neither page nor link.
  if (path.empty()) return;
  // The printer pointer is the callback data, so the resource has to be removed before the printer
  // is deleted, as removeAdapterPage does.
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path.c_str(), "text/html", servePage, printer);
  papplPrinterAddLink(printer, "Adapter", path.c_str(),
                      PAPPL_LOPTIONS_NAVIGATION | PAPPL_LOPTIONS_STATUS | PAPPL_LOPTIONS_CONFIGURATION);
}

void removeAdapterPage(pappl_printer_t* printer) {
  const std::string path = pagePath(printer);
  if (!path.empty()) papplSystemRemoveResource(papplPrinterGetSystem(printer), path.c_str());
  std::lock_guard<std::mutex> g(gNotesLock);
  gNotes.erase(papplPrinterGetID(printer));
}

void recordIdentify(pappl_printer_t* printer, const std::string& message, DWORD rc) {
  std::lock_guard<std::mutex> g(gNotesLock);
  // One note per printer id; each request replaces the last and is stamped with the current time.
  gNotes[papplPrinterGetID(printer)] = {std::time(nullptr), message, rc};
}

}  // namespace qul::printerapp
