// Where guikit lives, and the programs the utility dialogs start.
#pragma once

#include <string>

namespace qul {

// The folder of the loaded guikit library, with a trailing '/'.
std::string GuikitDirectory();

// The model prefix of the utility's files.
constexpr char kModelPrefix[] = "qntr";

// Runs the help viewer ("winhlp32.exe" in the Windows folder) with `params`
// (such as "-N992 -wmain2 ") and the help file, in the folder "c:\".
// False with the reason in `why` when it cannot be started.
bool RunHelpViewer(const std::string& params, const std::string& helpFile, std::string* why);

// Starts a program from a command line without waiting for it; false with the reason in `why`.
bool StartProgram(const std::string& commandLine, const char* directory, std::string* why);

}  // namespace qul
