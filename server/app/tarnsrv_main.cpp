/*
 * Runs one start of the server program. It finds the installation prefix from the module path,
 * reads the options, imports and reads the installation's identifiers, and then either runs the
 * server or carries out one registration mode. tarnsrvMain does this common start-up in a fixed
 * order and then hands off to runServer or to a Registration. Registration maps each mode onto
 * registering or unregistering the class, the proxy library and the port monitor. Failures go to
 * the log and, through tellWhy, to standard error; with -v they also appear in message boxes.
 */
#include "server/app/tarnsrv_main.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/process/process.h"
#include "platform/ui/messagebox.h"
#include "server/app/command_line.h"
#include "server/app/installation.h"
#include "server/app/localized_ids.h"
#include "server/app/runtime_context.h"
#include "server/app/server_registration.h"

namespace qul::app {

namespace {

constexpr const char* kComponent = "WinMain";

// One run of the program in a registration mode.
class Registration {
 public:
  Registration(RuntimeContext& context, const ModeFlags& flags) : context_(context), flags_(flags) {}

  int run(ServerMode mode);

  // Logs a failure and, with -v, shows it in a box captioned with the module path.
  void report(DWORD level, const char* format, unsigned long value) const {
    char text[512];
    std::snprintf(text, sizeof text, format, value);
    Logger::logText(kComponent, level, text);
    // A box appears only when -v was given, so runs without it never wait on a dialog.
    if (flags_.verbose) MessageBox(text, context_.modulePath(), MB_OK);
  }

 private:
  int regServer();
  int install();
  int unregServer();
  int uninstall();
  // Runs RegSvr32 and turns its outcome into an exit status.
  DWORD proxyStep(bool unregister);

  RuntimeContext& context_;
  // Held by reference: in tarnsrvMain the flags are a local that outlives the temporary
  // Registration.
  const ModeFlags& flags_;
  ProgIds progIds_;
};

int Registration::run(ServerMode mode) {
  // Prog ids are built from the prefix before every mode, including the modes that never use them.
  progIds_ = buildProgIds(context_.installationPrefix());
  switch (mode) {
    case ServerMode::kRegServer: return regServer();
    case ServerMode::kInstall: return install();
    case ServerMode::kUnregServer: return unregServer();
    case ServerMode::kUninstall: return uninstall();
    case ServerMode::kRegVersion: return 0;
    case ServerMode::kUnregVersion:
      settings::prepareForUninstall();
      return 0;
    // kRunServer only falls through to 0 here, because tarnsrvMain runs the server itself and
    // builds a Registration only for the other modes.
    case ServerMode::kRunServer: break;
  }
  return 0;
}

int Registration::regServer() {
  // The install event is created first and signalled last, so anything waiting on it is released
  // only after the registration work is done.
  InstallEvent event(context_.installationPrefix());
  Logger::log(kComponent, LOG_TRACE, "RegisterServer 9x called");
  registerServer(localizedIds().serverClsid, context_.modulePath(), progIds_);
  event.signal();
  return 0;
}

int Registration::install() {
  InstallEvent event(context_.installationPrefix());
  Logger::log(kComponent, LOG_TRACE, "RegisterServer 9x called");
  registerServer(localizedIds().serverClsid, context_.modulePath(), progIds_);
  Logger::log(kComponent, LOG_TRACE, "Proxy registration");
  // The port monitor is added only when proxy registration succeeded. The exit code is the status
  // of the first step that fails, or 0 when both steps succeed.
  DWORD status = proxyStep(false);
  if (status == ERROR_SUCCESS) status = AddPortMon(context_);
  event.signal();
  return static_cast<int>(status);
}

int Registration::unregServer() {
  InstallEvent event(context_.installationPrefix());
  unregisterServer(localizedIds().serverClsid, progIds_);
  settings::prepareForUninstall();
  event.signal();
  return 0;
}

int Registration::uninstall() {
  InstallEvent event(context_.installationPrefix());
  unregisterServer(localizedIds().serverClsid, progIds_);
  const DWORD monitor = DeletePortMon(context_);
  // A port monitor failure is reported but not returned; the exit code comes from proxy
  // deregistration alone.
  if (monitor != ERROR_SUCCESS) report(LOG_ERROR, "Error deleting the Port Monitor: %d", static_cast<int>(monitor));
  const DWORD status = proxyStep(true);
  settings::prepareForUninstall();
  event.signal();
  return static_cast<int>(status);
}

DWORD Registration::proxyStep(bool unregister) {
  const ProxyRegistrationResult r = runProxyRegistration(context_.installationPrefix(), unregister);
  if (!r.started) {
    // Reported as the failure it is: the library was neither registered nor removed.
    report(LOG_ERROR,
           unregister ? "Error creating proxy deregistration process: %d" : "Error creating proxy registration process: %d",
           static_cast<int>(r.startError));
    // A process that never started must not look like success, so a start error of zero becomes
    // ERROR_FILE_NOT_FOUND.
    return r.startError != ERROR_SUCCESS ? r.startError : ERROR_FILE_NOT_FOUND;
  }
  if (r.waitResult != WAIT_OBJECT_0) {
    report(LOG_ERROR, unregister ? "Error waiting for proxy deregistration: %d" : "Error waiting for proxy registration: %d",
           static_cast<int>(r.waitResult));
    // Any wait outcome other than the process ending, such as a timeout, becomes the exit status
    // unchanged.
    return r.waitResult;
  }
  if (r.exitCode != 0) {
    report(LOG_ERROR, unregister ? "Error deregistering proxy: %d" : "Error registering proxy: %d",
           static_cast<int>(r.exitCode));
  }
  // The tool's own exit code is the result, so 0 reaches the caller as ERROR_SUCCESS.
  return r.exitCode;
}

// A registry that cannot be read or written, as opposed to a fault of the file imported into it.
bool isRegistryFault(DWORD error) {
  // Access denied is counted as a registry fault, so it gets the damaged-registry message rather
  // than a file message.
  return error == ERROR_BADDB || error == ERROR_CANTOPEN || error == ERROR_CANTREAD || error == ERROR_CANTWRITE ||
         error == ERROR_REGISTRY_CORRUPT || error == ERROR_ACCESS_DENIED;
}

// Tells the person who started the program why it stops; the server has no
// window, so this goes to standard error beside the log.
void tellWhy(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n(with logging on, the server's log is %s)\n", program_invocation_short_name, text.c_str(),
               Logger::logFilePath().c_str());
}

std::string registryFault(DWORD error) {
  return "the registry " + hostroot::registryFile().string() + " cannot be read or written (error " +
         std::to_string(error) + "); it may be damaged";
}

bool importLocalization(const RuntimeContext& context, const ModeFlags& flags) {
  // For prefix "abc" the file is the system directory followed by "/abc.loc".
  const std::string path = GetSystemDirectory() + "/" + context.installationPrefix() + ".loc";
  std::size_t line = 0;
  // On failure the importer leaves the number of the failing line in line; only the last message
  // branch uses it.
  if (settings::importRegistryFile(path, true, &line)) return true;
  const DWORD error = GetLastError();
  Logger::log(kComponent, LOG_ERROR, "Error importing registry settings from %s: %ld", path.c_str(),
              static_cast<long>(error));
  // The message depends on the cause: a registry that cannot be used, a missing file, or a bad
  // line named by its number.
  if (isRegistryFault(error)) {
    tellWhy("cannot import the settings file " + path + ": " + registryFault(error));
  } else if (error == ERROR_FILE_NOT_FOUND) {
    tellWhy("the settings file " + path + " is missing (the installation puts it there: qnmotarnreg /i)");
  } else {
    tellWhy("the settings file " + path + " cannot be imported: line " + std::to_string(line) +
            (error == ERROR_BAD_FORMAT ? " is not of the form key:name=type:data (type string or dword)"
                                       : " failed with error " + std::to_string(error)));
  }
  if (flags.verbose) MessageBox("Error importing registry settings from " + path, "Localization Error", MB_OK);
  return false;
}

bool localize(RuntimeContext& context, const ModeFlags& flags) {
  LocalizedIds ids;
  // Runs for every mode, including the server run, so a server without its identifiers never
  // starts.
  const LONG rc = readLocalizedIds(context, &ids);
  if (rc == ERROR_SUCCESS) {
    setLocalizedIds(ids);
    return true;
  }
  Logger::log(kComponent, LOG_INFO, "Failed to get Localized guids: %d", static_cast<int>(rc));
  tellWhy(isRegistryFault(static_cast<DWORD>(rc))
              ? registryFault(static_cast<DWORD>(rc))
              : "the server's identifiers are not in the registry (error " + std::to_string(rc) +
                    "): the server is not installed (qnmotarnreg /i installs it)");
  if (flags.verbose) MessageBox(context.modulePath() + ": Failed to localize the GUIDS.", "Localization Error", MB_OK);
  // Although the program stops here, the unregister and uninstall modes still prepare the settings
  // for uninstall.
  if (flags.unregserver || flags.uninstall) settings::prepareForUninstall();
  return false;
}

}  // namespace

int tarnsrvMain(const std::string& modulePath, const std::string& arguments, ClassObjectRegistrar& registrar) {
  // Without a context there is no prefix to build any path from, so the program exits with 1
  // before doing anything else.
  std::unique_ptr<RuntimeContext> context = RuntimeContext::create(modulePath);
  if (!context) {
    std::fprintf(stderr, "%s: the program's own path %s gives no installation prefix\n", program_invocation_short_name,
                 modulePath.c_str());
    return 1;
  }
  // Set before the settings import and the identifier reads below.
  settings::setInstallationPrefix(context->installationPrefix());

  const std::string options = optionText(arguments);
  Logger::logText(kComponent, LOG_TRACE, "ODS server started with " + options);
  const ModeFlags flags = parseOptions(options);
  if (flags.usageRequests > 0) {
    // Shows one usage box per help request, then exits 0 without localizing.
    for (int i = 0; i < flags.usageRequests; ++i) MessageBox(kUsageText, kUsageCaption, MB_OK);
    return 0;
  }
  // Only the registering modes import the .loc file; every other mode relies on identifiers
  // already in the registry.
  if ((flags.regserver || flags.install) && !importLocalization(*context, flags)) return 1;
  if (!localize(*context, flags)) return 1;

  const ServerMode mode = selectMode(flags);
  if (mode == ServerMode::kRunServer) return runServer(registrar);
  return Registration(*context, flags).run(mode);
}

}  // namespace qul::app
