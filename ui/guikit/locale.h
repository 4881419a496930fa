// The language of the current user's locale, for choosing resources.
#pragma once

#include <string>

namespace qul {

// One row of the locale table: the language number, its name and one locale identifier.
struct LocaleLanguage {
  int number;
  const char* name;
  const char* locale;
};

// Every locale identifier the utility knows, in the order they are matched.
const LocaleLanguage* localeTable(int* count);
// The row for a "Locale" value (padded to eight characters, matched without
// regard to case); the FRENCH fallback row when nothing matches.
LocaleLanguage languageForLocale(const std::string& value);

}  // namespace qul

// Reads HKEY_CURRENT_USER "Control Panel\International" "Locale" and fills
// localeOut (at least 9 bytes) and languageOut (at least 17 bytes); returns the
// language number.
extern "C" __attribute__((visibility("default"))) int Get32CountryLanguage(char* localeOut, char* languageOut);
