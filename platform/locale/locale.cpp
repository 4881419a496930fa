/*
 * Works out the language id from the environment: a valid QUL_LANGID wins, otherwise the first
 * non-empty of LC_ALL, LC_MESSAGES and LANG is matched against kLocales, and anything unmatched
 * gives 0x0409.
 */
#include "platform/locale/locale.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace qul {

namespace {

struct LocaleId {
  std::string_view prefix;   // language, or language_territory
  LANGID id;
};

// The most specific entries first.
constexpr LocaleId kLocales[] = {
    {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh", 0x0804}, {"pt_BR", 0x0416}, {"pt", 0x0816},
    {"ar", 0x0401},    {"ca", 0x0403},    {"cs", 0x0405}, {"da", 0x0406},    {"de", 0x0407},
    {"el", 0x0408},    {"en", 0x0409},    {"es", 0x040A}, {"fi", 0x040B},    {"fr", 0x040C},
    {"he", 0x040D},    {"hu", 0x040E},    {"it", 0x0410}, {"ja", 0x0411},    {"nl", 0x0413},
    {"nb", 0x0414},    {"no", 0x0414},    {"pl", 0x0415}, {"ru", 0x0419},    {"sv", 0x041D},
    {"tr", 0x041F},
};

const char* localeName() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable that is set but empty is skipped, as if unset.
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "";
}

}  // namespace

LANGID GetSystemDefaultLangID() {
  if (const char* v = std::getenv("QUL_LANGID"); v && *v) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(v, &end, 0);
    // Base 0 accepts decimal, 0x hex and leading-zero octal; the whole string must parse to
    // 1..0xFFFF, so nonsense falls through to the locale.
    if (end && *end == '\0' && id > 0 && id <= 0xFFFF) return static_cast<LANGID>(id);
  }
  const std::string_view name = localeName();
  // The first match wins, hence the specific entries first; the prefix must end the name or be
  // followed by '_', '.' or '@', so frx_XX does not match fr.
  for (const LocaleId& l : kLocales) {
    if (name.substr(0, l.prefix.size()) == l.prefix &&
        (name.size() == l.prefix.size() || name[l.prefix.size()] == '_' || name[l.prefix.size()] == '.' ||
         name[l.prefix.size()] == '@')) {
      return l.id;
    }
  }
  return 0x0409;
}

}  // namespace qul
