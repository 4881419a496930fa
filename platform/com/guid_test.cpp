/*
 * Tests GUID text parsing and formatting, the ProgID fallback through HKEY_CLASSES_ROOT, and
 * WireReader's bounds checks. The text table pairs each input with its HRESULT and checks that a
 * failed conversion leaves the output untouched. The wire test encodes one value of each kind,
 * reads them back, then reads every shorter prefix and a few hand-made malformed buffers, each of
 * which must fail.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/wire.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

namespace qul {
namespace {

const GUID kSample = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(Guid, TextConversion) {
  struct Case {
    const char* text;
    HRESULT hr;
    bool sample;
  } cases[] = {
      {"{12345678-9ABC-DEF0-0123-456789ABCDEF}", S_OK, true},
      {"{12345678-9abc-def0-0123-456789abcdef}", S_OK, true},
      {"{12345678-9ABC-DEF0-0123-456789ABCDE}", CO_E_CLASSSTRING, false},    // 37 characters
      {"{12345678-9ABC-DEF0-0123-456789ABCDEF0}", CO_E_CLASSSTRING, false},  // 39 characters
      {"12345678-9ABC-DEF0-0123-456789ABCDEF", CO_E_CLASSSTRING, false},     // no braces, no ProgID
      {"{12345678-9ABC-DEF0-0123-456789ABCDEF)", CO_E_CLASSSTRING, false},
      {"{12345678+9ABC-DEF0-0123-456789ABCDEF}", CO_E_CLASSSTRING, false},
      {"{1234567G-9ABC-DEF0-0123-456789ABCDEF}", CO_E_CLASSSTRING, false},
      {"{ 2345678-9ABC-DEF0-0123-456789ABCDEF}", CO_E_CLASSSTRING, false},
      {"{12345678-9ABC-DEF0-0123-456789ABCD\0F}", CO_E_CLASSSTRING, false},
      {"", CO_E_CLASSSTRING, false},
      {nullptr, S_OK, false},
  };
  // Made before the loop because the unbraced case falls through to a ProgID lookup in
  // HKEY_CLASSES_ROOT.
  testing_support::TempRoot root;
  for (const Case& k : cases) {
    // A non-null start value, so a failure that left the target alone is told apart from one that
    // wrote GUID_NULL.
    const CLSID before = {0xFEEDu, 1, 2, {3}};
    CLSID out = before;
    EXPECT_EQ(CLSIDFromString(k.text, &out), k.hr) << (k.text ? k.text : "(null)");
    // Successes expect the sample, except the null text, which expects GUID_NULL; failures expect
    // the start value.
    const CLSID expected = k.sample ? kSample : (k.hr == S_OK ? GUID_NULL : before);
    EXPECT_EQ(out, expected) << (k.text ? k.text : "(null)") << ": a failure leaves the target alone";
  }
}

TEST(Guid, ProgIdIsLookedUp) {
  testing_support::TempRoot root;
  ASSERT_EQ(registry::setString(HKEY_CLASSES_ROOT, "Tarn.Sample\\CLSID", "", guidToString(kSample)), ERROR_SUCCESS);
  CLSID out;
  EXPECT_EQ(CLSIDFromString("Tarn.Sample", &out), S_OK);
  EXPECT_EQ(out, kSample);
  EXPECT_EQ(CLSIDFromString("Tarn.Missing", &out), CO_E_CLASSSTRING);
}

TEST(Guid, StringFromGuid2) {
  char buf[40];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_STREQ(buf, "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  // 38 leaves no room for the NUL, so nothing is written and 0 comes back.
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
  EXPECT_EQ(guidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
  GUID back;
  ASSERT_TRUE(guidFromString(guidToString(kSample), &back));
  EXPECT_EQ(back, kSample);
}

TEST(Wire, ReaderNeverReadsPastTheEnd) {
  WireWriter w;
  w.u32(7);
  w.guid(kSample);
  w.bytes("abc", 3);
  w.text("hi");
  w.text(nullptr);
  // A capacity far above kMaxOutBufferBytes; the reader must report it cut down to that limit.
  w.outBuffer(&w, 0xFFFFFFFFu);
  std::vector<BYTE> all = w.take();
  WireReader r(all);
  DWORD v;
  GUID g;
  std::vector<BYTE> b;
  std::string s;
  bool isNull;
  ASSERT_TRUE(r.u32(&v) && r.guid(&g) && r.bytes(&b));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(g, kSample);
  EXPECT_EQ(b, (std::vector<BYTE>{'a', 'b', 'c'}));
  ASSERT_TRUE(r.text(&s, &isNull));
  EXPECT_EQ(s, "hi");
  EXPECT_FALSE(isNull);
  ASSERT_TRUE(r.text(&s, &isNull));
  EXPECT_TRUE(isNull);
  bool present;
  DWORD cap;
  ASSERT_TRUE(r.outBuffer(&present, &cap));
  EXPECT_TRUE(present);
  EXPECT_EQ(cap, kMaxOutBufferBytes) << "a huge capacity is cut";
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(r.u32(&v));

  // Every cut of the buffer fails somewhere instead of reading past it.
  for (std::size_t n = 0; n < all.size(); ++n) {
    // Each prefix, from empty up to one byte short of the whole encoding, must make some read
    // fail.
    WireReader cut(all.data(), n);
    bool ok = cut.u32(&v) && cut.guid(&g) && cut.bytes(&b) && cut.text(&s, &isNull) && cut.text(&s, &isNull) &&
              cut.outBuffer(&present, &cap);
    EXPECT_FALSE(ok) << n;
  }
  // A length that claims more than is there, and a text with a NUL inside.
  std::vector<BYTE> lying = {0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  // The length prefix claims far more bytes than the single one that follows.
  EXPECT_FALSE(WireReader(lying).bytes(&b));
  std::vector<BYTE> nul = {3, 0, 0, 0, 'a', 0};
  EXPECT_FALSE(WireReader(nul).text(&s, &isNull));
  char* t = nullptr;
  std::vector<BYTE> task = {4, 0, 0, 0, 'a', 'b', 'c'};
  ASSERT_TRUE(WireReader(task).taskText(&t));
  EXPECT_STREQ(t, "abc");
  // taskText hands back memory the caller frees with CoTaskMemFree.
  CoTaskMemFree(t);
}

}  // namespace
}  // namespace qul
