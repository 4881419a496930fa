// Message boxes of the utility windows. While the window toolkit runs on a
// display, a box is a real modal dialog; otherwise (and whenever
// QUL_MSGBOX_ANSWER names the answer, as tests do) it goes through the
// platform's logged message box.
#pragma once

#include <string>

#include "platform/ui/messagebox.h"

namespace qul {

int UiMessageBox(const std::string& text, const std::string& caption, DWORD type);

}  // namespace qul
