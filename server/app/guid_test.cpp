/*
 * Checks the GUID text conversions: guidToString writes the braced upper-case form,
 * CLSIDFromString reads it back in either case, and each malformed text gives CO_E_CLASSSTRING
 * without touching the target.
 */
#include "common/interface/tarn_interfaces.h"
#include "platform/com/guid.h"

#include <gtest/gtest.h>

namespace qul::app {

TEST(Guid, RegistryTextRoundTripsInEitherCase) {
  const GUID g = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(guidToString(g), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  GUID parsed;
  ASSERT_EQ(CLSIDFromString("{01234567-89ab-cdef-0123-456789abcdef}", &parsed), S_OK);
  EXPECT_EQ(parsed, g);
  ASSERT_EQ(CLSIDFromString(guidToString(tarn::kDefaultEventSinkIid), &parsed), S_OK);
  EXPECT_EQ(parsed, tarn::kDefaultEventSinkIid);
}

TEST(Guid, MalformedTextIsRejectedAndLeavesTheTargetAlone) {
  const char* bad[] = {
      "",
      "01234567-89AB-CDEF-0123-456789ABCDEF",
      "{01234567-89AB-CDEF-0123-456789ABCDEF",
      "{01234567-89AB-CDEF-0123-456789ABCDEG}",
      "{0123456789AB-CDEF-0123-456789ABCDEF-}",
      "{01234567-89AB-CDEF-0123-456789ABCDEF}x",
      "{ 1234567-89AB-CDEF-0123-456789ABCDEF}",
  };
  for (const char* text : bad) {
    // The target starts as a known identifier so that any partial write by a failed parse shows up
    // in the next check.
    GUID g = tarn::kDefaultServerClsid;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING) << text;
    EXPECT_EQ(g, tarn::kDefaultServerClsid) << text;
  }
}

}  // namespace qul::app
