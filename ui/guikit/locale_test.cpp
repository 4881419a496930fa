/*
 * Tests Get32CountryLanguage end to end: a "Locale" value is written under the fixture's temporary
 * registry root, then the returned number, locale and name are checked against a separate copy of
 * the language table. Other tests cover malformed, missing, wrongly typed and overlong values,
 * which must all give the French row. Call places guard bytes after the required buffer sizes to
 * catch writes beyond them.
 */
#include "ui/guikit/locale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace qul;

namespace {

// The language table as the utility's resources expect it: number, name, and
// the locale identifiers without their leading zeros.
struct Language {
  int number;
  const char* name;
  // The identifiers are separated by spaces; each one stands for one row of the utility's table.
  const char* ids;
};
// SPANISH 4 is split around SPANISH 28 so the listing follows the table's order; the total count
// of identifiers must equal the table's row count.
const Language kLanguages[] = {
    {44, "AFRIKAANS", "436"}, {43, "ALBANIAN", "41C"}, {42, "BASQUE", "42D"}, {41, "BELARUSIAN", "423"},
    {40, "BULGARIAN", "402"}, {39, "CATALAN", "403"}, {38, "CROATIAN", "41A"}, {15, "CZECH", "405"},
    {5, "DANISH", "406"}, {7, "DUTCH", "413 813"},
    {0, "ENGLISH", "409 809 1009 1409 C09 1C09 2009 2409 2809 2C09"}, {37, "ESTONIAN", "425"},
    {36, "FAEROESE", "438"}, {9, "FINNISH", "40B"}, {1, "FRENCH", "40C 80C 100C C0C 140C"},
    {2, "GERMAN", "407 807 C07 1007 1407"}, {16, "GREEK", "408"}, {46, "HEBREW", "40D"},
    {47, "ARABIC", "401 801 C01 1001 1401 1801 1C01 2001 2401 2801 2C01 3001 3401 3801 3C01 4001"},
    {48, "MACEDONIA", "42F"}, {17, "HUNGARAN", "40E"}, {18, "ICELANDIC", "40F"}, {0, "ENGLISH", "1809"},
    {35, "INDONESIAN", "421"}, {3, "ITALIAN", "410 810"}, {34, "LATVIAN", "426"}, {33, "LITHUANIAN", "427"},
    {6, "NORWEGAN", "414"}, {45, "NORWEGAN", "814"}, {20, "POLISH", "415"}, {10, "PORTBRZL", "816"},
    {21, "PORTBRZL", "416"}, {32, "ROMANIAN", "418"}, {22, "RUSSIAN", "419"}, {31, "SERBIAN_CYRILLIC", "C1A"},
    {30, "SERBIAN_LATIN", "81A"}, {23, "SLOVAK", "41B"}, {29, "SLOVENIAN", "424"}, {4, "SPANISH", "80A 40A"},
    {28, "SPANISH", "C0A"},
    {4, "SPANISH", "100A 140A 180A 1C0A 200A 240A 280A 2C0A 300A 340A 380A 3C0A 400A 440A 480A 4C0A 500A"},
    {8, "SWEDISH", "41D 81D"}, {27, "THAI", "41E"}, {24, "TURKISH", "41F"}, {26, "UKRAINIAN", "422"},
    {25, "VIETNAMESE", "42A"}, {12, "JAPANESE", "411"}, {19, "KOREAN", "412 812"}, {14, "CHI_TRAD", "C04 404"},
    {13, "CHI_SIMP", "804 1004"},
};

// "C09" becomes "00000C09"; this expects identifiers of at most eight characters.
std::string eightDigits(const std::string& id) { return std::string(8 - id.size(), '0') + id; }

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for every char value.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class LocaleLookUp : public ::testing::Test {
 protected:
  void SetLocale(const std::string& value) {
    // An ASSERT in this helper returns from the helper only, so the calling test goes on after a
    // failed write.
    ASSERT_EQ(registry::setString(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", value),
              ERROR_SUCCESS);
  }
  // Calls the export with guard bytes after the buffers' required sizes.
  int Call(std::string* locale, std::string* language) {
    // Four guard bytes follow the 9 and 17 bytes the export may fill; all are set to '#' and must
    // still be '#' after the call.
    char localeOut[9 + 4];
    char languageOut[17 + 4];
    std::memset(localeOut, '#', sizeof(localeOut));
    std::memset(languageOut, '#', sizeof(languageOut));
    const int number = Get32CountryLanguage(localeOut, languageOut);
    EXPECT_EQ(std::string(localeOut + 9, 4), "####");
    EXPECT_EQ(std::string(languageOut + 17, 4), "####");
    *locale = localeOut;
    *language = languageOut;
    return number;
  }
  testing_support::TempRoot root_;
};

}  // namespace

TEST_F(LocaleLookUp, EveryRowOfTheTableInBothCases) {
  int rows = 0;
  for (const Language& lang : kLanguages) {
    std::istringstream ids(lang.ids);
    // rows is incremented once per identifier, so at the end it counts identifiers, not languages.
    for (std::string id; ids >> id; ++rows) {
      const std::string full = eightDigits(id);
      // Each identifier is stored three ways (eight-digit, eight-digit lowercase, and without
      // leading zeros, such as "C09", "00000c09"). All must give the same row, and the locale
      // returned is the row's eight-digit uppercase form.
      for (const std::string& stored : {full, lower(full), id}) {
        SetLocale(stored);
        std::string locale, language;
        EXPECT_EQ(Call(&locale, &language), lang.number) << stored;
        EXPECT_EQ(locale, full) << stored;
        EXPECT_EQ(language, lang.name) << stored;
      }
    }
  }
  int count = 0;
  localeTable(&count);
  // One table row per identifier, so no row is missing from or extra to this listing.
  EXPECT_EQ(count, rows);
}

TEST_F(LocaleLookUp, UnknownOrMalformedLocalesFallBackToFrench) {
  // "000000409" has nine characters and is padded to seventeen; "00000000" and "12345678" have no
  // row; "x" becomes "0000000x"; "ENGLISH" is not an identifier. All must give the French row.
  for (const char* value : {"", "000000409", "00000000", "12345678", "x", "0000040C0", "ENGLISH"}) {
    SetLocale(value);
    std::string locale, language;
    EXPECT_EQ(Call(&locale, &language), 1) << value;
    EXPECT_EQ(locale, "0000040C");
    EXPECT_EQ(language, "FRENCH");
  }
}

TEST_F(LocaleLookUp, MissingKeyOrWrongTypeFallsBackToFrench) {
  std::string locale, language;
  // No value has been written yet, so the key lookup finds nothing and the fallback is returned.
  EXPECT_EQ(Call(&locale, &language), 1);
  EXPECT_EQ(language, "FRENCH");
  // A DWORD holding 0x409 is not a string, so it is ignored.
  ASSERT_EQ(registry::setDword(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", 0x409), ERROR_SUCCESS);
  EXPECT_EQ(Call(&locale, &language), 1);
  // A value longer than the 255 bytes read is cut there and matches nothing.
  SetLocale(std::string(300, '4'));
  EXPECT_EQ(Call(&locale, &language), 1);
}
