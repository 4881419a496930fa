// qtarn as a person or a script runs it: exit codes, messages that name the
// adapter and the cause, and the commands against the real server program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "common/settings/settings.h"
#include "platform/registry/registry.h"
#include "tests/client/client_fixture.h"
#include "tests/client/qtarn_runner.h"
#include "common/tarnps/tarnps.h"
#include "tests/com/installation.h"
#include "tools/tarnsim/simulator.h"

namespace qul::clienttest {
namespace {

using Clock = std::chrono::steady_clock;

// One test-device record: port IP_1, handle 1.
const std::vector<std::string> kDevices = {
    "class=TestDevice;ip=127.0.0.21;macAddr=0010f0000001;port=IP_1;handle=1;ModelNumber=79168001;",
};

class QtarnCli : public ::testing::Test {
 protected:
  // root_ gives each test its own host root, and serverProcesses counts only the servers of that
  // root.
  testing_support::TempRoot root_;
};

// Help exits with 0 and each usage error with 2. Nothing is installed in this root, so none of
// these commands can reach a server.
TEST_F(QtarnCli, HelpAndUsageErrorsNeedNoServer) {
  Outcome help = qtarn({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "qtarn: no command given"},
      {{"bogus"}, "qtarn: unknown command 'bogus'"},
      {{"print", "IP_1"}, "qtarn: 'print' takes PORT FILE"},
      {{"set-address", "IP_1", "300.1.1.1"}, "qtarn: '300.1.1.1' is no IPv4 address"},
      {{"subnets", "set", "127.1.0.0", "x"}, "qtarn: 'x' is no IPv4 address"},
      {{"watch", "--count", "0"}, "qtarn: --count needs a positive number"},
      {{"list", "--verbose"}, "qtarn: unknown option --verbose"},
  };
  for (const Case& c : cases) {
    Outcome r = qtarn(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Exit code 3 comes first with nothing installed. It comes again once the identifiers are
// installed but the class key for the clsid has been removed from HKEY_CLASSES_ROOT.
TEST_F(QtarnCli, ServerNotRegisteredIsSaidPlainly) {
  Outcome r = qtarn({"list"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("the print server is not registered: installation 'qnmo' has no server identifiers"),
            std::string::npos)
      << r.err;
  // Identifiers present, class registration missing.
  comtest::install((testing_support::binDir() / "qnmotestsrv").string(), {});
  registry::deleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + guidToString(comtest::kClsid));
  r = qtarn({"ping", "IP_1"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("its class " + guidToString(comtest::kClsid) + " has no LocalServer32 entry"),
            std::string::npos)
      << r.err;
}

TEST_F(QtarnCli, CommandsAgainstTheServer) {
  installTestServer(kDevices);

  // subnets set echoes the stored list one address per line, --json prints it as a JSON array, and
  // clear leaves none.
  Outcome r = qtarn({"subnets", "set", "127.1.0.0", "127.2.0.0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "127.1.0.0\n127.2.0.0\n");
  r = qtarn({"subnets", "--json"});
  EXPECT_EQ(r.out, "[\"127.1.0.0\", \"127.2.0.0\"]\n");
  r = qtarn({"subnets", "clear"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("no extra subnets"), std::string::npos);

  r = qtarn({"ping", "ip_1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "IP_1: answered\n") << "the port as the server spells it";
  r = qtarn({"ping", "nope"});
  // An unknown port gives exit code 4 and a message ending with the server's error number in
  // parentheses.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "qtarn: nope: no adapter with that port name (1796)\n");

  r = qtarn({"status", "IP_1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // status shows the test device's 7-byte payload as lowercase hex bytes.
  EXPECT_NE(r.out.find("status payload of 7 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("50 41 59 4c 4f 41 44"), std::string::npos) << r.out;

  r = qtarn({"list"});
  EXPECT_EQ(r.code, 0);
  // The test device's record is no network adapter, so plain list reports it on stderr and --json
  // prints an empty array.
  EXPECT_NE(r.err.find("1 port(s) of the server are no network adapters"), std::string::npos) << r.err;
  r = qtarn({"list", "--json"});
  EXPECT_EQ(r.out, "[]\n");

  const auto file = root_.path() / "job.prn";
  // A 200000-byte job. After the server ends, the stored record for the device's MAC must show one
  // job of exactly that many bytes.
  std::ofstream(file, std::ios::binary) << std::string(200000, '\x1b');
  r = qtarn({"print", "IP_1", file.string(), "--name", "my job"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "IP_1: sent 200000 bytes as job \"my job\"\n");
  // A file that cannot be read is a usage error with exit code 2.
  r = qtarn({"print", "IP_1", (root_.path() / "missing.prn").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos);

  // The server ends with its last client and saves what the job did.
  for (int pid : serverProcesses("qnmotestsrv")) EXPECT_TRUE(waitGone(pid, 30000));
  // The stored record is read only after every server of this root has ended.
  EXPECT_NE(comtest::storedRecord("0010f0000001").find("jobs=1;bytes=200000;"), std::string::npos)
      << comtest::storedRecord("0010f0000001");
}

TEST_F(QtarnCli, WatchShowsStateChangesAndAlertsUntilTheCountIsReached) {
  installTestServer(kDevices);
  // watch runs in the background. Events are posted only after its stderr announces the watched
  // port, so none is posted before it has registered.
  Qtarn watch({"watch", "IP_1", "--count", "2"});
  ASSERT_TRUE(watch.waitForError("watching 1 port(s)", 60000)) << watch.err();
  // Another client makes the test device post a notification and an alert.
  ClientLibrary lib;
  ASSERT_TRUE(lib.load(testing_support::binDir() / "qnmotarnclient.so"));
  ASSERT_TRUE(lib.Initialize());
  // State 2 and the four alert bytes trigger the same notification and alert as in the library
  // test. With --count 2, watch exits 0 after both.
  EXPECT_EQ(lib.setJobCancelMode(1, 2), 0u);
  EXPECT_EQ(lib.setJobControlMode(1, 0x0A0B0C0D), 0u);
  EXPECT_EQ(watch.finish(), 0) << watch.err();
  lib.Uninitialize();
  EXPECT_NE(watch.out().find(" IP_1 state NOTPRINTING_AND_OKAY (2)\n"), std::string::npos) << watch.out();
  // The alert bytes print least significant first, in the order the callback received them.
  EXPECT_NE(watch.out().find(" IP_1 alert type 14, 4 bytes: 0d 0c 0b 0a\n"), std::string::npos) << watch.out();
}

TEST_F(QtarnCli, WatchEndsOnInterrupt) {
  installTestServer(kDevices);
  Qtarn watch({"watch", "IP_1"});
  ASSERT_TRUE(watch.waitForError("watching 1 port(s)", 60000)) << watch.err();
  std::vector<int> servers = serverProcesses("qnmotestsrv");
  ASSERT_EQ(servers.size(), 1u);
  // The watcher is the only client: after Ctrl-C it unregisters and lets go,
  // and the server ends.
  std::vector<int> watchers = serverProcesses("qtarn");
  // serverProcesses finds qtarn as well, because it runs with this root's QUL_ROOT.
  ASSERT_EQ(watchers.size(), 1u);
  ASSERT_EQ(::kill(watchers[0], SIGINT), 0);
  EXPECT_EQ(watch.finish(), 0) << watch.err();
  EXPECT_TRUE(waitGone(servers[0], 30000));
}

// Against the real server and a simulated adapter: what a person does with
// a new printer on the network.
TEST_F(QtarnCli, FindListPrintAndMoveARealAdapter) {
  ::setenv("QUL_INTERFACES", "127.0.0.1/8,127.1.0.1/16", 1);
  // The simulator listens on an ephemeral port. QUL_ADAPTER_PORT passes that port on, and
  // QUL_INTERFACES gives the host an address on 127.1/16 so that discovery reaches 127.1.0.5.
  tarnsim::Simulator sim(tarnsim::Simulator::Options{"0.0.0.0", 0, root_.path().string()});
  tarnsim::AdapterConfig c;
  c.address = "127.1.0.5";
  c.mac = "000401020304";
  c.identification = tarnsim::identificationFor(comtest::kModel);
  std::string error;
  ASSERT_TRUE(sim.addAdapter(c, &error)) << error;
  ASSERT_TRUE(sim.start(&error)) << error;
  ::setenv("QUL_ADAPTER_PORT", std::to_string(sim.port()).c_str(), 1);
  comtest::install((testing_support::binDir() / "qnmotarnsrv").string(), {});
  tarnps::registerInterfaces((testing_support::binDir() / "qnmotarnps.so").string(), comtest::kServerIid,
                             comtest::kSinkIid);

  Outcome r = qtarn({"refresh"});
  EXPECT_EQ(r.code, 0) << r.err;
  // refresh reports how many adapters the search found: here the single simulated one.
  EXPECT_EQ(r.out, "search done: 1 adapter(s)\n");
  r = qtarn({"list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::size_t at = r.out.find("\"port\": \"");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts the port name out of the JSON: the text after the 9 characters of "port": " up to the
  // next quote.
  const std::string port = r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9);
  EXPECT_NE(r.out.find("\"ip\": \"127.1.0.5\", \"mac\": \"000401020304\", \"model\": \"0x04b80201\""),
            std::string::npos)
      << r.out;
  r = qtarn({"list"});
  // rfind at position 0 checks that plain list output begins with its PORT header.
  EXPECT_EQ(r.out.rfind("PORT ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("127.1.0.5"), std::string::npos) << r.out;

  r = qtarn({"status", port});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("model: 0x04b80201 (vendor 0x4b8, product 0x201)"), std::string::npos) << r.out;
  r = qtarn({"ping", port});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, port + " (127.1.0.5): answered\n");

  const auto file = root_.path() / "page.prn";
  std::ofstream(file, std::ios::binary) << std::string(30000, 'k');
  r = qtarn({"print", port, file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  tarnsim::Bytes recorded;
  ASSERT_TRUE(sim.recorded("127.1.0.5", &recorded));
  // The simulator recorded exactly the 30000 bytes of the file.
  EXPECT_EQ(std::string(recorded.begin(), recorded.end()), std::string(30000, 'k'));

  // set-address moves the adapter. The next ping answers at the new address under the same port
  // name.
  r = qtarn({"set-address", port, "127.1.0.50"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, port + ": now at 127.1.0.50\n");
  r = qtarn({"ping", port});
  EXPECT_EQ(r.out, port + " (127.1.0.50): answered\n") << r.err;

  // Every adapter server of this root must end before the simulator stops.
  for (int pid : serverProcesses("qnmotarnsrv")) EXPECT_TRUE(waitGone(pid, 30000));
  sim.stop();
  ::unsetenv("QUL_ADAPTER_PORT");
  ::unsetenv("QUL_INTERFACES");
}

}  // namespace
}  // namespace qul::clienttest
