// What qtarn shows: the decoded status payload, the adapter table and JSON,
// result codes in words and as exit codes.
#include <gtest/gtest.h>

#include "tools/qtarn/qtarn_text.h"

namespace qul::qtarn {
namespace {

// The table of cases pins valid, hasModel, entry count and problem text from decodeStatusPayload;
// a foreign or too short header gets the unknown-header message, and a cut-off entry still leaves
// the entries decoded before it (count 1) while the payload is marked invalid.
TEST(QtarnText, StatusPayloads) {
  // This payload is reused after the loop for the model, the text and the JSON checks.
  const std::vector<BYTE> good = {0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x02, 0xAA, 0xBB,
                                  0x00, 0x13, 0x04, 0x04, 0xB8, 0x02, 0x01};
  struct Case {
    std::vector<BYTE> bytes;
    bool valid;
    bool hasModel;
    std::size_t entries;
    std::string problem;
  } cases[] = {
      {good, true, true, 2, ""},
      {{0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x00}, true, false, 0, ""},
      {{0x50, 0xE0, 0x81, 0x00, 0xF1, 0x00, 0x00}, false, false, 0, "not a status block (unknown header)"},
      {{'P', 'A', 'Y', 'L', 'O', 'A', 'D'}, false, false, 0, "not a status block (unknown header)"},
      {{0x40, 0xE0, 0x81}, false, false, 0, "not a status block (unknown header)"},
      // The count promises two entries; the second runs past the end.
      {{0x40, 0xE0, 0x81, 0x00, 0xFF, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x13, 0x04, 0x04}, false, false, 1,
       "entry 2 of 2 is cut short"},
  };
  // The cases have no names, so the hex dump in the first expectation's message is what tells a
  // failing case apart.
  for (const Case& c : cases) {
    StatusPayload s = decodeStatusPayload(c.bytes);
    EXPECT_EQ(s.valid, c.valid) << hexBytes(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(s.hasModel, c.hasModel);
    EXPECT_EQ(s.entries.size(), c.entries);
    EXPECT_EQ(s.problem, c.problem);
  }
  StatusPayload s = decodeStatusPayload(good);
  // The expected text below splits this model into vendor 0x4b8 and product 0x201, after the model
  // name passed to statusText.
  EXPECT_EQ(s.model, 0x04B80201u);
  const std::string text = statusText("IP_1", s, good, "Quillon K31");
  EXPECT_NE(text.find("model: 0x04b80201 (vendor 0x4b8, product 0x201) Quillon K31"), std::string::npos) << text;
  EXPECT_NE(text.find("entry 0x0001 (2 bytes): aa bb"), std::string::npos) << text;
  // With an empty model name the expected JSON has no name field, the raw bytes are lowercase hex
  // with no spaces, and the output ends in a newline.
  EXPECT_EQ(statusJson("IP_1", s, good, ""),
            "{\"port\": \"IP_1\", \"bytes\": \"40e08100ff0002000102aabb00130404b80201\", \"valid\": true, "
            "\"model\": \"0x04b80201\", \"entries\": [{\"key\": \"0x0001\", \"data\": \"aabb\"}, "
            "{\"key\": \"0x0013\", \"data\": \"04b80201\"}]}\n");
}

TEST(QtarnText, TheInkRecordInWordsAndJson) {
  const std::vector<BYTE> withInk = {0x50, 0xE0, 0x81, 0x00, 0xF0, 0x00, 0x01, 0x00, 0x21, 0x0A,
                                     0x02, 75,   40,   30,   20,   0,    0,    0,    48,   80};
  const StatusPayload s = decodeStatusPayload(withInk);
  // ASSERT stops the test here, so the text checks never run against a payload without an ink
  // record.
  ASSERT_TRUE(s.ink);
  const std::string text = statusText("IP_1", s, withInk, "");
  EXPECT_NE(text.find("  ink: two cartridges: black 75 %, colour 20 %\n"), std::string::npos) << text;
  // The raw entry dump is still printed and tagged "[ink record]", so the decoded line does not
  // replace it.
  EXPECT_NE(text.find("entry 0x0021 (10 bytes): 02 4b 28 1e 14 00 00 00 30 50  [ink record]"), std::string::npos)
      << text;
  EXPECT_NE(statusJson("IP_1", s, withInk, "").find(
                "\"ink\": {\"style\": 2, \"levels\": [75, 40, 30, 20, 0, 0, 0], \"cartridges\": [48, 80]}"),
            std::string::npos);
  // Each variant copies withInk and changes one or two bytes to drive another wording: byte 10 set
  // to 1 expects "four inks", and byte 12 set to 101 expects "cyan unknown" instead of a
  // percentage.
  std::vector<BYTE> fourInks = withInk;
  fourInks[10] = 1;
  fourInks[12] = 101;
  EXPECT_NE(statusText("IP_1", decodeStatusPayload(fourInks), fourInks, "")
                .find("  ink: four inks: black 75 %, cyan unknown, magenta 30 %, yellow 20 %\n"),
            std::string::npos);
  // Byte 10 set to 0 and byte 18 set to 32 expect one cartridge reported as "no cartridge" rather
  // than a level.
  std::vector<BYTE> oneMissing = withInk;
  oneMissing[10] = 0;
  oneMissing[18] = 32;
  EXPECT_NE(statusText("IP_1", decodeStatusPayload(oneMissing), oneMissing, "").find("  ink: one cartridge: no cartridge\n"),
            std::string::npos);
}

TEST(QtarnText, AdapterTableAndJson) {
  const std::vector<Adapter> adapters = {{1, "IP_1", "127.0.0.21", "0010f0000001", 0x04B80201, "Quillon K31"},
                                         {22, "Tarn_22", "127.1.0.5", "0010f0000022", 0, "\"odd\" name"}};
  EXPECT_EQ(adaptersTable(adapters),
            "PORT     HANDLE  ADDRESS     MAC           MODEL       MODEL NAME\n"
            "IP_1     1       127.0.0.21  0010f0000001  0x04b80201  Quillon K31\n"
            "Tarn_22  22      127.1.0.5   0010f0000022  0x00000000  \"odd\" name\n");
  // The JSON puts one object per line after a space, joined by ",\n", and escapes the quotes in
  // the name.
  EXPECT_EQ(adaptersJson(adapters),
            "[\n {\"port\": \"IP_1\", \"handle\": 1, \"ip\": \"127.0.0.21\", \"mac\": \"0010f0000001\", "
            "\"model\": \"0x04b80201\", \"modelName\": \"Quillon K31\"},\n"
            " {\"port\": \"Tarn_22\", \"handle\": 22, \"ip\": \"127.1.0.5\", \"mac\": \"0010f0000022\", "
            "\"model\": \"0x00000000\", \"modelName\": \"\\\"odd\\\" name\"}\n]\n");
  // An empty list gives "[]\n", not a bracket on each line.
  EXPECT_EQ(adaptersJson({}), "[]\n");
  EXPECT_EQ(jsonString("a\\b\n\x01"), "\"a\\\\b\\n\\u0001\"");
}

TEST(QtarnText, CodesInWordsAndExitCodes) {
  struct Case {
    DWORD code;
    std::string text;
    int exit;
  } cases[] = {
      {0, "success (0)", 0},
      {21, "the adapter is not ready (21)", 1},
      {170, "the print server did not answer in time (170)", 5},
      {1168, "the adapter did not answer (1168)", 1},
      {1722, "the print server has gone away (1722)", 3},
      {1796, "no adapter with that port name (1796)", 4},
      {17003, "the adapter's reply was refused (NPA error 17003)", 1},
      {4242, "error 4242", 1},
      {0x80070057, "error 0x80070057", 1},
  };
  // The exit codes seen here are 0 for success, 5 for 170, 3 for 1722, 4 for 1796 and 1 for
  // everything else, including unknown codes; an unknown large code prints in hex, while 4242
  // stays decimal.
  for (const Case& c : cases) {
    EXPECT_EQ(describeCode(c.code), c.text);
    EXPECT_EQ(exitCodeFor(c.code), c.exit) << c.code;
  }
  EXPECT_EQ(stateName(2), "NOTPRINTING_AND_OKAY");
  // An unknown state falls back to "state N" rather than failing.
  EXPECT_EQ(stateName(9), "state 9");
  EXPECT_TRUE(isIpv4Address("127.1.0.5"));
  // These reject an empty string, three parts, an octet above 255, letters and trailing text after
  // a valid address.
  for (const char* bad : {"", "127.1.0", "127.1.0.256", "a.b.c.d", "127.1.0.5;rm"}) EXPECT_FALSE(isIpv4Address(bad));
}

}  // namespace
}  // namespace qul::qtarn
