// Stands in for the adapter configuration utility: writes its arguments and
// whether the monitor's "<prefix>cfg" event exists to "cfgstandin.txt" in the
// host root's temporary folder, then ends with the code in QUL_CFG_EXIT.
#include <cstdlib>
#include <cctype>
#include <string>
#include <fstream>

#include "platform/hostroot/hostroot.h"
#include "platform/sync/sync.h"

int main(int argc, char** argv) {
  // The name may come with either separator.
  std::string name = argv[0];
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string prefix = name.substr(0, 4);
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  qul::HANDLE event = qul::OpenEvent(qul::SYNCHRONIZE, false, (prefix + "cfg").c_str());
  std::ofstream out(qul::hostroot::tempDir() / "cfgstandin.txt");
  out << "event=" << (event != nullptr ? "open" : "missing") << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  if (event != nullptr) qul::CloseHandle(event);
  const char* code = std::getenv("QUL_CFG_EXIT");
  return code ? std::atoi(code) : 0;
}
