// Message boxes. Without a display a box is written to standard error and
// appended to the host root's run/messagebox.log ("caption: text" then a line
// "--"), and answers IDOK (or IDYES for Yes/No boxes unless QUL_MSGBOX_ANSWER
// names another answer: "ok", "cancel", "yes", "no").
#pragma once

#include <string>

#include "platform/base/win32.h"

namespace qul {

constexpr DWORD MB_OK = 0x0;
constexpr DWORD MB_OKCANCEL = 0x1;
constexpr DWORD MB_YESNO = 0x4;
constexpr DWORD MB_ICONERROR = 0x10;
constexpr DWORD MB_ICONQUESTION = 0x20;
constexpr DWORD MB_ICONWARNING = 0x30;
constexpr DWORD MB_ICONINFORMATION = 0x40;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

int MessageBox(const std::string& text, const std::string& caption, DWORD type);

}  // namespace qul
