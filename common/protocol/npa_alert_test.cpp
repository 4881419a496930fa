// The printer's alerts told apart.
#include "common/protocol/npa_alert.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qul::protocol;
using Bytes = std::vector<std::uint8_t>;

TEST(NpaAlert, EachAlertIsRecognisedByItsClassCommandAndCode) {
  struct Case {
    const char* what;
    Bytes packet;
    bool printerAlert, resync, conditionReport, endOfJob;
    std::uint8_t conditions;
  };
  // Every packet goes through all five predicates, so each case also shows which alerts it is not.
  const Case cases[] = {
      {"printer alert", {0xA5, 0x00, 0x05, 0x50, 0xF0, 0x73, 0x00, 0x01}, true, false, false, false, 0},
      {"resynchronisation", {0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x08}, true, true, false, false, 0},
      {"condition report", {0xA5, 0x00, 0x07, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x01, 0x09}, true, false, true, false, 0x09},
      {"condition report without its byte", {0xA5, 0x00, 0x06, 0x50, 0xF0, 0x73, 0x00, 0x00, 0x01}, true, false, false,
       false, 0},
      {"end of job", {0xA5, 0x00, 0x18, 0x40, 0xFD, 0x80, 0x00, 0x00, 0x01}, false, false, false, true, 0},
      {"class F0, another command", {0xA5, 0x00, 0x06, 0x50, 0xF0, 0x74, 0x00, 0x00, 0x08}, false, false, false, false,
       0},
      {"a job reply", {0xA5, 0x00, 0x06, 0x50, 0x05, 0x00, 0x00, 0x01, 0x08}, false, false, false, false, 0},
      {"cut before the command", {0xA5, 0x00, 0x06, 0x50, 0xF0}, false, false, false, false, 0},
      {"empty", {}, false, false, false, false, 0},
  };
  // The packet "cut before the command" has no byte 5. npaByteIs checks the offset against the
  // size, so the missing byte fails the match without being read.
  for (const Case& c : cases) {
    const std::uint8_t* p = c.packet.data();
    const std::size_t n = c.packet.size();
    EXPECT_EQ(isPrinterAlert(p, n), c.printerAlert) << c.what;
    EXPECT_EQ(isJobCancelResyncAlert(p, n), c.resync) << c.what;
    EXPECT_EQ(isConditionReport(p, n), c.conditionReport) << c.what;
    EXPECT_EQ(isEndOfJobAlert(p, n), c.endOfJob) << c.what;
    EXPECT_EQ(conditionsOf(p, n), c.conditions) << c.what;
  }
}
