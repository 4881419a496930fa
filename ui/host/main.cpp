// qutil: the printer utility's network adapter window. It loads the adapter
// page plug-in, fills it from the print server through the client library and
// carries out what the page asks: search, address change, subnet list, ping.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "ui/adaptpage/adaptpage.h"
#include "ui/adaptpage/page.h"
#include "platform/hostroot/hostroot.h"
#include "ui/host/host.h"
#include "ui/host/shots.h"
#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"
#include "ui/widgets/widgets.h"

namespace {

using namespace qul;

// Printed for --help and after an unknown argument; the exit codes it lists are the ones main and
// captureAll return.
const char kUsage[] =
    "Usage: qutil [--client NAME] [--screenshots DIR] [--help]\n"
    "\n"
    "Shows the network adapters the print server knows, in the adapter page:\n"
    "Search looks for adapters on the subnets of the list, Properties changes an\n"
    "adapter's IP address, Subnets edits the list, Ping asks the adapter to answer.\n"
    "\n"
    "  --client NAME       the client library (default qnmotarnclient.dll, on the NT\n"
    "                      line qnmotarnclientnt.dll)\n"
    "  --screenshots DIR   searches once, then writes every utility window as a PNG\n"
    "                      to DIR (and DIR/shots.txt, what each shows) and ends\n"
    "  --help              this text\n"
    "\n"
    "Exit codes: 0 done, 1 a window could not be captured, 2 bad arguments or no\n"
    "display, 3 the page plug-in or the client library could not be loaded, or (with\n"
    "--screenshots) the print server is not installed or cannot be reached.\n";

// The page's exports, bound by name as the utility host binds them.
struct PagePlugin {
  // Each export stays null until load binds it, and load succeeds only when all four are found.
  decltype(&::CUInit) init = nullptr;
  decltype(&::CURefresh) refresh = nullptr;
  decltype(&::CUTerminate) terminate = nullptr;
  decltype(&::CUUpdateStatus) updateStatus = nullptr;
  bool load(std::string* why) {
    HMODULE page = LoadLibrary("adaptpage.dll");
    if (page == nullptr) {
      *why = "adaptpage.dll: " + lastLoadError();
      return false;
    }
    init = reinterpret_cast<decltype(init)>(GetProcAddress(page, "CUInit"));
    refresh = reinterpret_cast<decltype(refresh)>(GetProcAddress(page, "CURefresh"));
    terminate = reinterpret_cast<decltype(terminate)>(GetProcAddress(page, "CUTerminate"));
    updateStatus = reinterpret_cast<decltype(updateStatus)>(GetProcAddress(page, "CUUpdateStatus"));
    if (!init || !refresh || !terminate || !updateStatus) *why = "adaptpage.dll lacks a CU export";
    return init && refresh && terminate && updateStatus;
  }
};

// Connects the host to the page: it hands the page the arrays of the latest Snapshot and answers
// the page's callback codes. The callback carries no context, so the single live instance is
// reached through self_, which the constructor sets and the destructor clears.
class Utility {
 public:
  Utility(host::Client& client, PagePlugin& page) : host_(client), page_(page) { self_ = this; }
  ~Utility() {
    // A running search is joined first, so its thread never outlives the Utility it captured.
    if (search_.joinable()) search_.join();
    self_ = nullptr;
  }

  void start() {
    // The first snapshot goes in with first = true, so the page is initialised with the callback;
    // every later snapshot only refreshes it.
    apply(host_.collect(false), true);
  }
  bool searching() const { return searching_; }
  std::size_t adapterCount() const { return shown_.adapters.size(); }

  static int callback(std::uint32_t code, std::uintptr_t v1, std::uintptr_t v2) {
    // Answers 0 when no Utility exists.
    return self_ != nullptr ? self_->answer(code, v1, v2) : 0;
  }

 private:
  int answer(std::uint32_t code, std::uintptr_t v1, std::uintptr_t v2) {
    switch (code) {
      // v1 carries a pointer to the page's record, and the answer is setAddress's code.
      case CU_SET_ADDRESS: return host_.setAddress(*reinterpret_cast<const PRINTERPORTINFO*>(v1));
      case CU_REFRESH:
        // A v2 of 2 starts a background search; any other v2 re-reads without searching.
        if (v2 == 2) {
          search();
        } else {
          apply(host_.collect(false), false);
        }
        return 1;
      // When the page closes, the event loop ends and main goes on to terminate the page.
      case CU_CLOSED: ui::QuitLoop(); return 1;
      case CU_SET_SUBNETS: {
        // v1 is the page's array of 16-byte fields and v2 their count; a failure is reported here
        // and answered with 0.
        const DWORD rc = host_.setSubnets(reinterpret_cast<const char*>(v1), v2);
        if (rc != 0) report("The subnet list was not taken by the print server (error " + std::to_string(rc) + ").");
        return rc == 0 ? 1 : 0;
      }
      case CU_EXTRA: return host_.extraAction(*reinterpret_cast<const PRINTERPORTINFO*>(v1));
      default: return 0;
    }
  }

  // A search may take long: it runs beside the window, which shows its notice meanwhile.
  void search() {
    // A request that arrives while a search runs is ignored; searching_ is set before the thread
    // starts, so captureAll's wait sees the search at once.
    if (searching_) return;
    searching_ = true;
    // The earlier, finished thread is joined before its handle is reused, because assigning to a
    // joinable std::thread calls std::terminate.
    if (search_.joinable()) search_.join();
    search_ = std::thread([this] {
      host::Snapshot found = host_.collect(true);
      // The snapshot is handed to ui::CallAfter, so applying it and clearing searching_ happen in
      // that call rather than on the worker.
      ui::CallAfter([this, found = std::move(found)]() mutable {
        apply(std::move(found), false);
        searching_ = false;
      });
    });
  }

  void apply(host::Snapshot s, bool first) {
    // shown_ owns the arrays whose addresses go to the page, so they stay valid until the next
    // apply replaces them.
    shown_ = std::move(s);
    // Each std::array<char, 16> is passed to the page as one char[16] row of its subnet table.
    auto* subnets = reinterpret_cast<char(*)[16]>(shown_.subnets.data());
    const int adapters = static_cast<int>(shown_.adapters.size());
    const int subnetCount = static_cast<int>(shown_.subnets.size());
    if (first) {
      page_.init(shown_.adapters.data(), adapters, subnets, subnetCount, 1, &Utility::callback);
    } else {
      page_.refresh(shown_.adapters.data(), adapters, subnets, subnetCount);
    }
    // Errors and set-aside entries are reported only after the page has the new data.
    if (shown_.error != 0) report("The print server answered with error " + std::to_string(shown_.error) + ".");
    if (!shown_.refused.empty()) {
      std::string list;
      // Entries are joined with ", ", so two entries a and b give "a, b".
      for (const std::string& r : shown_.refused) list += (list.empty() ? "" : ", ") + r;
      report("The print server's subnet list holds entries too long to show here; they are kept unchanged: " + list);
    }
  }

  static void report(const std::string& text) { UiMessageBox(text, "Network adapters", MB_OK | MB_ICONWARNING); }

  // The one instance the static callback forwards to.
  static Utility* self_;
  host::Host host_;
  PagePlugin& page_;
  host::Snapshot shown_;   // the arrays the page is shown, kept until the next refresh
  std::thread search_;
  bool searching_ = false;
};

Utility* Utility::self_ = nullptr;

}  // namespace

int main(int argc, char** argv) {
  // The default client library depends on the OS line, and --client overrides it.
  std::string clientName = isWindows9x() ? "qnmotarnclient.dll" : "qnmotarnclientnt.dll";
  std::string shotsDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A flag given without its value falls through to the unknown-argument error and exit 2.
    if ((arg == "--client" || arg == "--screenshots") && i + 1 < argc) {
      (arg == "--client" ? clientName : shotsDir) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "qutil: unknown argument %s\n%s", arg.c_str(), kUsage);
    return 2;
  }
  std::string why;
  if (!ui::InitToolkit(&why)) {
    std::fprintf(stderr, "qutil: %s\n", why.c_str());
    return 2;
  }
  // The host's own pictures and texts.
  HMODULE hostResources = LoadLibrary("qntrhost.dll");
  // Without this resource library, the current resource module is left as it was.
  if (hostResources != nullptr) AfxSetResourceHandle(resourceBaseOf(hostResources));
  PagePlugin page;
  host::Client client;
  // Both the page plug-in and the client library must load; if either fails, the reason goes to
  // stderr and the exit code is 3.
  if (!page.load(&why) || !client.load(clientName, &why)) {
    std::fprintf(stderr, "qutil: %s\n", why.c_str());
    return 3;
  }
  // A failed Initialize is reported, but outside screenshot mode the window still opens.
  if (!client.Initialize()) {
    const DWORD error = GetLastError();
    // Missing settings mean nothing is installed in this host root.
    const std::string text =
        error == ERROR_FILE_NOT_FOUND
            ? "The print server is not installed in the host root " + hostroot::root().string() +
                  " (its registration is missing; qnmotarnreg /i installs it)."
            : "The print server could not be reached (error " + std::to_string(error) + ").";
    // Screenshots are taken without a person to close a message box.
    if (!shotsDir.empty()) {
      std::fprintf(stderr, "qutil: %s\n", text.c_str());
      return 3;
    }
    UiMessageBox(text, "Network adapters", MB_OK | MB_ICONERROR);
  }
  int status = 0;
  {
    // Scoped so the Utility, and any search thread it joins, is gone before the client is
    // uninitialised.
    Utility utility(client, page);
    utility.start();
    if (shotsDir.empty()) {
      ui::RunLoop();
    } else {
      // Screenshot mode replaces the event loop; captureAll watches searching() to learn when its
      // search has ended.
      status = qul::shots::captureAll(shotsDir, [&utility] { return utility.searching(); });
    }
    // The page is terminated while the Utility still exists to answer its callback.
    page.terminate();
  }
  client.Uninitialize();
  return status;
}
