/*
 * Maps a Windows locale identifier to a language number and name through a fixed table. It also
 * exports Get32CountryLanguage, which reads the current user's "Locale" value and copies the
 * matched row into the caller's buffers. Values shorter than eight characters are padded with
 * leading zeros. Rows are compared without regard to case, in table order, and a French row is
 * returned when none matches.
 */
#include "ui/guikit/locale.h"

#include <strings.h>

#include <cstring>

#include "platform/registry/registry.h"

namespace qul {

namespace {

// The first row whose locale equals the padded value wins. A name can carry more than one number
// (NORWEGAN 6 and 45, PORTBRZL 10 and 21, SPANISH 4 and 28). The longest name, "SERBIAN_CYRILLIC",
// has 16 characters and each locale has 8, which is what the 17- and 9-byte output buffers hold.
constexpr LocaleLanguage kTable[] = {
    {44, "AFRIKAANS", "00000436"},
    {43, "ALBANIAN", "0000041C"},
    {42, "BASQUE", "0000042D"},
    {41, "BELARUSIAN", "00000423"},
    {40, "BULGARIAN", "00000402"},
    {39, "CATALAN", "00000403"},
    {38, "CROATIAN", "0000041A"},
    {15, "CZECH", "00000405"},
    {5, "DANISH", "00000406"},
    {7, "DUTCH", "00000413"},
    {7, "DUTCH", "00000813"},
    {0, "ENGLISH", "00000409"},
    {0, "ENGLISH", "00000809"},
    {0, "ENGLISH", "00001009"},
    {0, "ENGLISH", "00001409"},
    {0, "ENGLISH", "00000C09"},
    {0, "ENGLISH", "00001C09"},
    {0, "ENGLISH", "00002009"},
    {0, "ENGLISH", "00002409"},
    {0, "ENGLISH", "00002809"},
    {0, "ENGLISH", "00002C09"},
    {37, "ESTONIAN", "00000425"},
    {36, "FAEROESE", "00000438"},
    {9, "FINNISH", "0000040B"},
    {1, "FRENCH", "0000040C"},
    {1, "FRENCH", "0000080C"},
    {1, "FRENCH", "0000100C"},
    {1, "FRENCH", "00000C0C"},
    {1, "FRENCH", "0000140C"},
    {2, "GERMAN", "00000407"},
    {2, "GERMAN", "00000807"},
    {2, "GERMAN", "00000C07"},
    {2, "GERMAN", "00001007"},
    {2, "GERMAN", "00001407"},
    {16, "GREEK", "00000408"},
    {46, "HEBREW", "0000040D"},
    {47, "ARABIC", "00000401"},
    {47, "ARABIC", "00000801"},
    {47, "ARABIC", "00000C01"},
    {47, "ARABIC", "00001001"},
    {47, "ARABIC", "00001401"},
    {47, "ARABIC", "00001801"},
    {47, "ARABIC", "00001C01"},
    {47, "ARABIC", "00002001"},
    {47, "ARABIC", "00002401"},
    {47, "ARABIC", "00002801"},
    {47, "ARABIC", "00002C01"},
    {47, "ARABIC", "00003001"},
    {47, "ARABIC", "00003401"},
    {47, "ARABIC", "00003801"},
    {47, "ARABIC", "00003C01"},
    {47, "ARABIC", "00004001"},
    {48, "MACEDONIA", "0000042F"},
    {17, "HUNGARAN", "0000040E"},
    {18, "ICELANDIC", "0000040F"},
    {0, "ENGLISH", "00001809"},
    {35, "INDONESIAN", "00000421"},
    {3, "ITALIAN", "00000410"},
    {3, "ITALIAN", "00000810"},
    {34, "LATVIAN", "00000426"},
    {33, "LITHUANIAN", "00000427"},
    {6, "NORWEGAN", "00000414"},
    {45, "NORWEGAN", "00000814"},
    {20, "POLISH", "00000415"},
    {10, "PORTBRZL", "00000816"},
    {21, "PORTBRZL", "00000416"},
    {32, "ROMANIAN", "00000418"},
    {22, "RUSSIAN", "00000419"},
    {31, "SERBIAN_CYRILLIC", "00000C1A"},
    {30, "SERBIAN_LATIN", "0000081A"},
    {23, "SLOVAK", "0000041B"},
    {29, "SLOVENIAN", "00000424"},
    {4, "SPANISH", "0000080A"},
    {4, "SPANISH", "0000040A"},
    {28, "SPANISH", "00000C0A"},
    {4, "SPANISH", "0000100A"},
    {4, "SPANISH", "0000140A"},
    {4, "SPANISH", "0000180A"},
    {4, "SPANISH", "00001C0A"},
    {4, "SPANISH", "0000200A"},
    {4, "SPANISH", "0000240A"},
    {4, "SPANISH", "0000280A"},
    {4, "SPANISH", "00002C0A"},
    {4, "SPANISH", "0000300A"},
    {4, "SPANISH", "0000340A"},
    {4, "SPANISH", "0000380A"},
    {4, "SPANISH", "00003C0A"},
    {4, "SPANISH", "0000400A"},
    {4, "SPANISH", "0000440A"},
    {4, "SPANISH", "0000480A"},
    {4, "SPANISH", "00004C0A"},
    {4, "SPANISH", "0000500A"},
    {8, "SWEDISH", "0000041D"},
    {8, "SWEDISH", "0000081D"},
    {27, "THAI", "0000041E"},
    {24, "TURKISH", "0000041F"},
    {26, "UKRAINIAN", "00000422"},
    {25, "VIETNAMESE", "0000042A"},
    {12, "JAPANESE", "00000411"},
    {19, "KOREAN", "00000412"},
    {19, "KOREAN", "00000812"},
    {14, "CHI_TRAD", "00000C04"},
    {14, "CHI_TRAD", "00000404"},
    {13, "CHI_SIMP", "00000804"},
    {13, "CHI_SIMP", "00001004"},
};

// The same values as the table's FRENCH "0000040C" row.
constexpr LocaleLanguage kFallback = {1, "FRENCH", "0000040C"};

// "409" becomes "00000409". Eight characters pass unchanged. An empty value becomes "00000000" and
// anything longer than eight gets eight more zeros in front, for example nine characters become
// seventeen; neither matches a row.
std::string padLocale(const std::string& value) {
  if (value.size() == 8) return value;
  if (!value.empty() && value.size() < 8) return std::string(8 - value.size(), '0') + value;
  return "00000000" + value;
}

}  // namespace

const LocaleLanguage* localeTable(int* count) {
  *count = static_cast<int>(sizeof(kTable) / sizeof(kTable[0]));
  return kTable;
}

LocaleLanguage languageForLocale(const std::string& value) {
  const std::string padded = padLocale(value);
  for (const LocaleLanguage& row : kTable) {
    // Ignoring case lets "0000040c" match the row "0000040C".
    if (::strcasecmp(padded.c_str(), row.locale) == 0) return row;
  }
  return kFallback;
}

}  // namespace qul

int Get32CountryLanguage(char* localeOut, char* languageOut) {
  using namespace qul;
  std::string value;
  HKEY key = nullptr;
  // A missing key leaves value empty, which padLocale turns into "00000000" and no row matches.
  if (RegOpenKeyEx(HKEY_CURRENT_USER, "Control Panel\\International", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The buffer is zeroed and at most 255 of its 256 bytes are read, so strnlen stops at 255 even
    // when the stored string has no terminator.
    char buffer[256] = {};
    DWORD size = 255;
    DWORD type = 0;
    // Only a string value is used; a DWORD "Locale" leaves value empty and gives the fallback.
    if (RegQueryValueEx(key, "Locale", &type, buffer, &size) == ERROR_SUCCESS && type == REG_SZ) {
      value.assign(buffer, strnlen(buffer, 255));
    }
    RegCloseKey(key);
  }
  // An unreadable value stays empty, which matches no row.
  const LocaleLanguage row = languageForLocale(value);
  // The copies are at most 9 bytes (8 plus the zero) and 17 bytes; either buffer may be null and
  // is then skipped.
  if (localeOut != nullptr) std::strcpy(localeOut, row.locale);
  if (languageOut != nullptr) std::strcpy(languageOut, row.name);
  return row.number;
}
