/*
 * Tests for the option parsers and control commands. Adapter specs are checked for acceptance.
 * Numeric items are checked against their ranges, with messages that name the item. Configuration
 * file errors must carry the line number and escaped bytes. Parsed fields must land in
 * AdapterConfig. Command-line flags are checked for acceptance and refusal. Control commands must
 * change the faults and holder of a Simulator that has never been started.
 */
#include "tools/tarnsim/sim_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarnsim {
namespace {

TEST(TarnsimOptions, AdapterSpecs) {
  // Each case checks only acceptance or refusal; on failure the parser's error text is printed
  // beside the spec to show why.
  struct Case {
    const char* spec;
    bool ok;
  } cases[] = {
      {"ip=127.1.0.5,mac=000401020304", true},
      {"ip=127.1.0.5,mac=000401020304,nick=K31,model=0x04b80001,prefix=24,drop=2,dup=1", true},
      {"ip=127.1.0.5,mac=000401020304,triplets=40E08100FF0000", true},
      {"mac=000401020304", false},                       // no address
      {"ip=127.1.0.5", false},                           // no MAC
      {"ip=127.1.0.5,mac=000401020304,prefix=33", false},
      {"ip=127.1.0.5,mac=000401020304,triplets=ABC", false},  // odd hex
      {"ip=127.1.0.5,mac=000401020304,colour=red", false},
      {"ip=127.1.0.5,mac=000401020304,drop", false},
  };
  for (const Case& c : cases) {
    AdapterConfig config;
    std::string error;
    EXPECT_EQ(parseAdapter(c.spec, &config, &error), c.ok) << c.spec << ": " << error;
  }
}

// Numbers are range-checked: nothing wraps, and the message names the item
// and what it takes.
TEST(TarnsimOptions, NumbersOutOfRangeAreRefusedByName) {
  // Each item is appended to a valid base spec, so only the item itself can cause a refusal.
  struct Case {
    const char* item;
    const char* message;   // "" when accepted
  } cases[] = {
      {"pages=-1", "pages takes a whole number from 0 to 100000"},
      {"pages=4294967297", "pages takes a whole number from 0 to 100000"},
      {"model=0x1ffffffff", "model takes a whole number from 0 to 4294967295"},
      {"model=0xffffffff", ""},
      {"prefix=33", "prefix takes a whole number from 0 to 32"},
      {"dup=2", "dup takes a whole number from 0 to 1"},
      {"delay=12ms", "delay takes a whole number from 0 to 600000"},
      {"drop=+3", "drop takes"},
      {"rebootafter=3", ""},
  };
  for (const Case& c : cases) {
    AdapterConfig config;
    std::string error;
    const bool ok = parseAdapter(std::string("ip=127.1.0.5,mac=000401020304,") + c.item, &config, &error);
    // An empty expected message means the item must be accepted; otherwise the error must contain
    // both the expected text and the item as written.
    EXPECT_EQ(ok, c.message[0] == '\0') << c.item << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      EXPECT_NE(error.find(c.item), std::string::npos) << error;
    }
  }
}

TEST(TarnsimOptions, ConfigurationFileErrors) {
  // A directory passed as the configuration path must be refused with "is a folder", both directly
  // and through --config below.
  const std::string dir = ::testing::TempDir() + "tarnsim_config_dir";
  std::filesystem::create_directories(dir);
  std::vector<AdapterConfig> adapters;
  std::string error;
  EXPECT_FALSE(readConfig(dir, &adapters, &error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;

  const std::string garbage = ::testing::TempDir() + "tarnsim_garbage.cfg";
  {
    std::ofstream out(garbage, std::ios::binary);
    out << "# adapters\n" << std::string("ip=127.1.0.5,\x01\xfe\x1b[2J=1\n");
  }
  EXPECT_FALSE(readConfig(garbage, &adapters, &error));
  EXPECT_NE(error.find(":2: "), std::string::npos) << error;
  EXPECT_NE(error.find("\\x01\\xFE\\x1B[2J"), std::string::npos) << error;
  for (char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "raw byte in the message: " << error;

  CommandLine cl;
  EXPECT_FALSE(parseCommandLine({"--config", dir}, &cl, &error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
}

// A full spec must fill the address, nickname, holder, fault counter and the identification bytes
// built from the model number.
TEST(TarnsimOptions, SpecFillsConfig) {
  AdapterConfig c;
  std::string error;
  ASSERT_TRUE(parseAdapter("ip=127.1.0.5,mac=000401020304,nick=K31,model=0x04b80001,held=10.9.9.9,nack=3",
                           &c, &error));
  EXPECT_EQ(c.address, "127.1.0.5");
  EXPECT_EQ(c.nickname, "K31");
  EXPECT_EQ(c.heldBy, "10.9.9.9");
  EXPECT_EQ(c.faults.nackData, 3u);
  EXPECT_EQ(c.identification, identificationFor(0x04b80001));
}

TEST(TarnsimOptions, CommandLine) {
  CommandLine cl;
  std::string error;
  ASSERT_TRUE(parseCommandLine({"--port", "0", "--no-input", "--adapter", "ip=127.1.0.5,mac=000401020304"},
                               &cl, &error));
  EXPECT_EQ(cl.options.port, 0);
  EXPECT_FALSE(cl.interactive);
  ASSERT_EQ(cl.adapters.size(), 1u);
  CommandLine bad;
  // Port 70000 does not fit in 16 bits, so it is refused; a flag without its value and an unknown
  // flag are refused too.
  EXPECT_FALSE(parseCommandLine({"--port", "70000"}, &bad, &error));
  EXPECT_FALSE(parseCommandLine({"--port"}, &bad, &error));
  EXPECT_FALSE(parseCommandLine({"--frobnicate"}, &bad, &error));
}

TEST(TarnsimOptions, ControlCommands) {
  // Port 0 and the temporary directory as record folder; start() is never called, so only adapter
  // state is exercised here.
  Simulator sim(Simulator::Options{"127.0.0.1", 0, ::testing::TempDir()});
  std::string error;
  AdapterConfig c;
  ASSERT_TRUE(parseAdapter("ip=127.1.0.5,mac=000401020304", &c, &error));
  ASSERT_TRUE(sim.addAdapter(c, &error)) << error;
  std::string reply;
  EXPECT_TRUE(runCommand(sim, "nack 127.1.0.5 2", &reply));
  EXPECT_EQ(reply, "ok");
  EXPECT_TRUE(runCommand(sim, "delay 127.1.0.5 10", &reply));
  Faults f;
  ASSERT_TRUE(sim.faults("127.1.0.5", &f));
  // The later delay command must merge with the earlier nack setting instead of replacing the
  // whole fault set.
  EXPECT_EQ(f.nackData, 2u);   // earlier switches are kept
  EXPECT_EQ(f.delayMs, 10u);
  EXPECT_TRUE(runCommand(sim, "hold 127.1.0.5 10.9.9.9", &reply));
  AdapterStats s;
  ASSERT_TRUE(sim.stats("127.1.0.5", &s));
  EXPECT_EQ(s.owner, "10.9.9.9");
  // An unknown address is not an error that ends the session: runCommand still returns true, with
  // the problem in the reply.
  EXPECT_TRUE(runCommand(sim, "nack 127.9.9.9 1", &reply));
  EXPECT_NE(reply.find("unknown adapter"), std::string::npos);
  EXPECT_FALSE(runCommand(sim, "quit", &reply));
}

}  // namespace
}  // namespace tarnsim
