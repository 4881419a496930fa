/*
 * Checks GetSystemDefaultLangID across combinations of QUL_LANGID and LANG, and the split of a
 * language id into its primary and sub-language parts.
 */
#include "platform/locale/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qul {
namespace {

TEST(Locale, TheSystemLanguageFollowsTheSettingThenTheLocale) {
  struct Case {
    const char* langid;   // QUL_LANGID, null: unset
    const char* lang;     // LANG (LC_ALL and LC_MESSAGES unset)
    LANGID expected;
  } cases[] = {
      {nullptr, "fr_FR.UTF-8", 0x040C}, {nullptr, "pt_BR.UTF-8", 0x0416}, {nullptr, "pt_PT", 0x0816},
      {nullptr, "zh_TW.UTF-8", 0x0404}, {nullptr, "zh_CN.UTF-8", 0x0804}, {nullptr, "de", 0x0407},
      {nullptr, "C", 0x0409},           {nullptr, "", 0x0409},            {nullptr, "frx_XX", 0x0409},
      {"0x0C04", "fr_FR", 0x0C04},      {"1036", "de_DE", 1036},          {"nonsense", "de_DE", 0x0407},
  };
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // LC_ALL and LC_MESSAGES are cleared once so LANG decides; QUL_LANGID is set or cleared per
  // case.
  for (const Case& c : cases) {
    if (c.langid) {
      ::setenv("QUL_LANGID", c.langid, 1);
    } else {
      ::unsetenv("QUL_LANGID");
    }
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(GetSystemDefaultLangID(), c.expected) << (c.langid ? c.langid : "") << " " << c.lang;
  }
  ::unsetenv("QUL_LANGID");
  // For 0x0C04 the low 10 bits give 4 and the bits above them give 3.
  EXPECT_EQ(PRIMARYLANGID(0x0C04), 4);
  EXPECT_EQ(SUBLANGID(0x0C04), 3);
}

}  // namespace
}  // namespace qul
