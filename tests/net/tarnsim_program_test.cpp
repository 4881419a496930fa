// The tarnsim program as a person runs it: command line, control commands on
// standard input, print data recorded to a file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/transport/channel_factory.h"
#include "tests/doubles/test_channels.h"
#include "tests/support/temp_root.h"

namespace qul::nettest {
namespace {

using namespace transport;

// A child process with its standard input and output connected to pipes.
class Child {
 public:
  // The in pipe carries parent writes to the child's stdin, and the out pipe carries the child's
  // stdout back. The child execs args[0] as a path; if exec fails, _exit(127) ends it at once so
  // it never runs the rest of the test. The parent closes the child's pipe ends so that EOF can
  // reach each side.
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = ::fdopen(in[1], "w");
    output_ = ::fdopen(out[0], "r");
  }
  // The streams are closed first. The child is killed and reaped only if wait() has not already
  // collected it.
  ~Child() {
    if (input_ != nullptr) std::fclose(input_);
    if (output_ != nullptr) std::fclose(output_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Returns one line of up to 1023 characters, newline included, or an empty string at end of
  // output. That is why tests compare against strings such as "ok\n".
  std::string readLine() {
    char buf[1024];
    return std::fgets(buf, sizeof buf, output_) != nullptr ? std::string(buf) : std::string();
  }
  void send(const std::string& line) {
    std::fputs(line.c_str(), input_);
    std::fflush(input_);
  }
  // Closing input first gives the child EOF on stdin. A child ended by a signal yields -1 instead
  // of an exit code.
  int wait() {
    std::fclose(input_);
    input_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

std::string program() { return (testing_support::binDir() / "tarnsim").string(); }

TEST(TarnsimProgram, HelpAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* firstWords;
  } cases[] = {
      {{"--help"}, 0, "Usage: tarnsim"},
      {{"--port", "x"}, 2, ""},
      {{}, 2, ""},   // no adapters
      {{"--adapter", "ip=127.1.0.5"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {program()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args);
    std::string first = child.readLine();
    EXPECT_EQ(child.wait(), c.exitCode) << (c.args.empty() ? "(none)" : c.args[0]);
    // rfind(words, 0) == 0 means the line starts with the words. An empty firstWords matches any
    // line, including the empty string returned when nothing was printed to stdout.
    EXPECT_EQ(first.rfind(c.firstWords, 0), 0u) << first;
  }
}

TEST(TarnsimProgram, ServesAStackAndRecordsItsData) {
  testing_support::TempRoot root;
  // With --port 0 the program picks its own port, which the test reads back from the first line of
  // output.
  Child sim({program(), "--port", "0", "--record-dir", root.path().string(), "--adapter",
             "ip=127.1.0.5,mac=000401020304,nick=K31,model=0x04b80001"});
  std::string banner = sim.readLine();
  ASSERT_EQ(banner.rfind("tarnsim: listening on 0.0.0.0:", 0), 0u) << banner;
  std::string port = banner.substr(banner.rfind(':') + 1);
  port.erase(port.find_last_not_of("\r\n") + 1);
  ::setenv("QUL_ADAPTER_PORT", port.c_str(), 1);
  ::setenv("QUL_INTERFACES", "127.0.0.1/8", 1);

  doubles::RecordingChannel top;
  // The environment is set just before the stack is created, so the stack targets the port the
  // program printed.
  auto stack = createNpaTarnUdp("127.1.0.5");
  stack->setUpper(&top);
  ASSERT_EQ(stack->open(), ERROR_SUCCESS);
  std::vector<BYTE> data(10000);
  // Byte i is i XOR (i>>8): i=0x1234 gives 0x34^0x12 = 0x26.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i ^ (i >> 8));
  DWORD written = 0;
  ASSERT_EQ(stack->send(data.data(), static_cast<DWORD>(data.size()), &written), ERROR_SUCCESS);
  EXPECT_EQ(written, data.size());
  ASSERT_EQ(stack->close(), ERROR_SUCCESS);
  // The stack is closed and destroyed before the status query, so the byte count it reports covers
  // the whole write.
  stack.reset();

  sim.send("status\n");
  std::string status = sim.readLine();
  EXPECT_NE(status.find("127.1.0.5 "), std::string::npos) << status;
  EXPECT_NE(status.find(" bytes=10000 "), std::string::npos) << status;
  sim.send("hold 127.1.0.5 10.9.9.9\n");
  EXPECT_EQ(sim.readLine(), "ok\n");
  sim.send("quit\n");
  EXPECT_EQ(sim.readLine(), "bye\n");
  // The child exits with status 0 only after quit. The recording file is read after that.
  EXPECT_EQ(sim.wait(), 0);

  // The recording file is named after the adapter's MAC with .prn, inside --record-dir.
  std::ifstream in(root.path() / "000401020304.prn", std::ios::binary);
  std::vector<BYTE> recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(recorded == data);
  ::unsetenv("QUL_ADAPTER_PORT");
  ::unsetenv("QUL_INTERFACES");
}

}  // namespace
}  // namespace qul::nettest
