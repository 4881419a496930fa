// regsvr32: registers or unregisters a library by calling its
// DllRegisterServer or DllUnregisterServer export.
//
//   regsvr32 [/s] [/u] <library>
//
// Exit codes: 0 success, 1 bad arguments, 3 library not loadable, 4 entry
// point missing, 5 the call failed. Without /s the outcome is shown in a
// message box; with /s failures still go to standard error as one line.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/win32.h"
#include "platform/library/library.h"
#include "platform/ui/messagebox.h"

using namespace qul;

namespace {

// These values are the exit codes listed in the header and in kUsage.
constexpr int kExitOk = 0;
constexpr int kExitBadArguments = 1;
constexpr int kExitNotLoadable = 3;
constexpr int kExitNoEntryPoint = 4;
constexpr int kExitCallFailed = 5;
constexpr const char* kCaption = "RegSvr32";

// Printed to standard output for help; for bad arguments it is appended to the error and goes
// through report().
const char* const kUsage =
    "Usage: regsvr32 [/s] [/u] <library>\n"
    "  /u  unregister (calls DllUnregisterServer instead of DllRegisterServer)\n"
    "  /s  silent: no message boxes\n"
    "  /?  this text (also -?, -h, --help)\n"
    "The library is a Windows path (C:\\WINDOWS\\SYSTEM\\x.dll) or a host path; \".dll\" stands for \".so\".\n"
    "Exit codes: 0 done, 1 bad arguments, 3 the library cannot be loaded, 4 it lacks the entry\n"
    "point, 5 the entry point reported a failure.";

struct Options {
  bool help = false;
  bool silent = false;
  bool unregister = false;
  std::string library;
};

// Reads every argument (so that /s counts wherever it stands); the first
// problem found is kept in `error`.
bool parseOptions(int argc, char** argv, Options* options, std::string* error) {
  // Only the first problem is kept; later ones are ignored.
  auto problem = [&](const std::string& text) {
    if (error->empty()) *error = text;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help does not stop parsing; main checks it before the parse result, so help wins over any
    // argument error.
    if (arg == "--help" || arg == "-?" || arg == "/?" || arg == "-h") {
      options->help = true;
      continue;
    }
    // Two-character switches take '/' or '-' and either letter case, e.g. "/S" or "-u". A longer
    // argument with a single leading slash or dash falls through and becomes the library name.
    if (arg.size() == 2 && (arg[0] == '/' || arg[0] == '-')) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
      if (c == 's') {
        options->silent = true;
        continue;
      }
      if (c == 'u') {
        options->unregister = true;
        continue;
      }
      problem("Unknown option \"" + arg + "\".");
      continue;
    }
    // An argument beginning with "--" is never taken as a library.
    if (arg.rfind("--", 0) == 0) {
      problem("Unknown option \"" + arg + "\".");
      continue;
    }
    // A second library is an error, but the last one named is kept.
    if (!options->library.empty()) problem("Only one library may be named.");
    options->library = arg;
  }
  if (options->library.empty()) problem("No library named.");
  return error->empty();
}

// Without /s the message box shows the outcome with an information or error icon; with /s a
// success prints nothing. Returns code so callers can return its result directly.
int report(const Options& options, int code, const std::string& message) {
  if (!options.silent) {
    MessageBox(message, kCaption, code == kExitOk ? MB_OK | MB_ICONINFORMATION : MB_OK | MB_ICONERROR);
  } else if (code != kExitOk) {
    std::fprintf(stderr, "regsvr32: %s\n", message.c_str());
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  const bool parsed = parseOptions(argc, argv, &options, &error);
  if (options.help) {
    std::printf("%s\n", kUsage);
    return kExitOk;
  }
  if (!parsed) {
    // The error comes first, then the usage text; with /s it goes to standard error instead of a
    // box.
    return report(options, kExitBadArguments, error + "\n\n" + kUsage);
  }
  HMODULE module = LoadLibrary(options.library);
  if (module == nullptr) {
    return report(options, kExitNotLoadable,
                  "LoadLibrary(\"" + options.library + "\") failed (error " + std::to_string(GetLastError()) +
                      "): " + lastLoadError());
  }
  const char* entry = options.unregister ? "DllUnregisterServer" : "DllRegisterServer";
  // The export is called as a function with no arguments returning an HRESULT.
  auto function = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
  if (function == nullptr) {
    // The library is freed before the failure is reported.
    FreeLibrary(module);
    return report(options, kExitNoEntryPoint,
                  options.library + " was loaded, but it has no " + entry + " entry point.");
  }
  const HRESULT hr = function();
  // The library is freed right after the call, before the result is examined.
  FreeLibrary(module);
  // FAILED is true only for negative HRESULTs, so S_FALSE (1) counts as success. E_FAIL 0x80004005
  // is shown as "0x80004005" and gives exit code 5.
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", static_cast<unsigned>(hr));
    return report(options, kExitCallFailed, std::string(entry) + " in " + options.library + " failed with " + code + ".");
  }
  return report(options, kExitOk, std::string(entry) + " in " + options.library + " succeeded.");
}
