// The system's default language, as a language id (primary language in the
// low 10 bits, sub-language above them). QUL_LANGID sets it (decimal or
// 0x-hex); otherwise it follows the host's locale (LC_ALL, LC_MESSAGES,
// LANG) for the languages the system ships; anything else is US English.
#pragma once

#include "platform/base/win32.h"

namespace qul {

using LANGID = WORD;

LANGID GetSystemDefaultLangID();
constexpr WORD PRIMARYLANGID(LANGID id) { return id & 0x3FF; }
constexpr WORD SUBLANGID(LANGID id) { return id >> 10; }
constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }

}  // namespace qul
