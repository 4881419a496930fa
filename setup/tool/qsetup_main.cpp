// qsetup: runs one step of the installation helper libraries on the host
// root (QUL_ROOT), the way the printer software's installer calls it, and
// prints the step's result. For trying a step, repairing a machine by hand,
// and seeing what a step does (the debugger output goes to run/debugger.log).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/library/library.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoStep = 1;
constexpr int kExitUsage = 2;

// Each form is the signature main casts a step's export to; kPnp and kPort also produce text to
// print.
enum class Form { kNone, kText, kValue, kPnp, kPort, kFourValues, kHook };

struct Step {
  const char* name;
  const char* library;
  Form form;
  // False for steps whose export returns nothing, so no result line is printed for them.
  bool hasResult;
  const char* help;
};

constexpr Step kSteps[] = {
    {"fnWin9xGetPnpString", "drvsetup.so", Form::kPnp, true, "DEVICE     the device's Plug and Play string"},
    {"fnRemoveNMS", "drvsetup.so", Form::kValue, false, "[VALUE]    removes the communication subsystem"},
    {"fnCreateDesktopIcon", "drvsetup.so", Form::kText, false, "NAME       creates the desktop shortcut"},
    {"fnDeleteDesktopIcon", "drvsetup.so", Form::kText, true, "NAME       deletes the desktop shortcut"},
    {"fnDeleteTempINF", "drvsetup.so", Form::kValue, true, "           deletes the printer's temporary INF files"},
    {"fnDeleteFolder32", "drvsetup.so", Form::kText, true, "FOLDER     deletes a folder (in-use files at restart)"},
    {"fnAddTARNPort", "drvsetup.so", Form::kPort, true, "           adds a network port through the utility"},
    {"createProgramGroup", "drvsetup.so", Form::kFourValues, true, "           program group and shell extension"},
    {"cleanUSBClasses", "drvsetup.so", Form::kText, true, "TEXT       \"PORTNM HARDWAREID\": a USB port's registrations"},
    {"fnCheckFileVersion", "drvsetup.so", Form::kNone, true, "           checks the system libraries' versions"},
    {"fnQulUSBClean", "drvsetup.so", Form::kNone, true, "           moves printers off the old USB driver"},
    {"QulUSBClean", "drvsetup.so", Form::kFourValues, true, "           the same, also without the old driver file"},
    {"VendorSetup", "vendsetup.so", Form::kHook, true, "PRINTER    hands a printer to the full installation"},
    {"AddUSBMON", "vendsetup.so", Form::kHook, false, "DRIVER     loads port monitors, clears unknown USB printers"},
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: qsetup STEP [ARGUMENT]\n"
               "Runs one installation step on the host root named by QUL_ROOT and prints its result.\n\n");
  // Each help text begins with its argument placeholder, so a line reads as step name, argument,
  // then description.
  for (const Step& s : kSteps) std::fprintf(out, "  %-20s %s\n", s.name, s.help);
  std::fprintf(out,
               "\nExit codes: 0 the step ran (its result is printed), 1 the library or step\n"
               "could not be found, 2 wrong usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Help is checked before the argument count, so "--help extra" still prints help and exits with
  // 0.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return kExitOk;
  }
  if (argc < 2 || argc > 3) {
    usage(stderr);
    return kExitUsage;
  }
  const Step* step = nullptr;
  // Names match exactly and with case; the loop does not stop early, so if a name appeared twice
  // the later entry would win.
  for (const Step& s : kSteps) {
    if (std::string_view(argv[1]) == s.name) step = &s;
  }
  const char* arg = argc == 3 ? argv[2] : nullptr;
  // Only text and Plug and Play steps require an argument; the other forms get null or 0 when it
  // is missing.
  const bool needsText = step && (step->form == Form::kText || step->form == Form::kPnp);
  if (step == nullptr || (needsText && arg == nullptr)) {
    std::fprintf(stderr, "qsetup: %s\n", step ? "this step needs an argument" : "no such step");
    usage(stderr);
    return kExitUsage;
  }
  qul::HMODULE library = qul::LoadLibrary(step->library);
  // A missing library and a missing export both end with exit code 1; only the first case reports
  // the loader's error text.
  void* fn = library ? qul::GetProcAddress(library, step->name) : nullptr;
  if (fn == nullptr) {
    std::fprintf(stderr, "qsetup: cannot find %s in %s: %s\n", step->name, step->library,
                 library ? "no such export" : qul::lastLoadError().c_str());
    return kExitNoStep;
  }
  // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" gives 16 and "010" gives 8; text
  // that cannot be parsed gives 0.
  const qul::DWORD value = arg ? static_cast<qul::DWORD>(std::strtoul(arg, nullptr, 0)) : 0;
  long result = 0;
  std::string text;
  switch (step->form) {
    case Form::kNone:
      result = reinterpret_cast<long (*)()>(fn)();
      break;
    case Form::kText:
      result = reinterpret_cast<long (*)(const char*)>(fn)(arg);
      break;
    case Form::kValue:
      result = reinterpret_cast<long (*)(qul::DWORD)>(fn)(value);
      break;
    case Form::kFourValues:
      // The four-value steps are always called with zeros.
      result = reinterpret_cast<long (*)(qul::DWORD, qul::DWORD, qul::DWORD, qul::DWORD)>(fn)(0, 0, 0, 0);
      break;
    case Form::kPnp: {
      char buffer[1024] = {};
      // size goes in as the buffer's capacity and comes back as the length written; the text is
      // kept only when the step returns nonzero.
      qul::DWORD size = sizeof buffer;
      result = reinterpret_cast<qul::BOOL (*)(const char*, char*, qul::DWORD*)>(fn)(arg, buffer, &size);
      if (result) text.assign(buffer, size);
      break;
    }
    case Form::kPort: {
      char port[64] = {};
      // The port buffer is printed whatever the result; if the step leaves it untouched it stays
      // empty and nothing is printed.
      result = reinterpret_cast<qul::BOOL (*)(char*)>(fn)(port);
      text = port;
      break;
    }
    case Form::kHook:
      // Hooks get a null window and instance, the argument as text (possibly null) and show 1.
      result = reinterpret_cast<long (*)(void*, void*, const char*, int)>(fn)(nullptr, nullptr, arg, 1);
      break;
  }
  // The result passes through DWORD, so where long is wider than 32 bits a return of -1 prints as
  // 4294967295.
  if (step->hasResult) std::printf("%s: %ld\n", step->name, static_cast<long>(static_cast<qul::DWORD>(result)));
  if (!text.empty()) std::printf("%s\n", text.c_str());
  qul::FreeLibrary(library);
  // Exit 0 means only that the step ran; its own outcome is the printed result.
  return kExitOk;
}
