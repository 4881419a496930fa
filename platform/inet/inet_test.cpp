/*
 * Tests the HTTP client of InternetSession against a local HttpServer that serves a temporary
 * folder, which SetUp fills and TearDown removes. Every test goes through fetch, which makes the
 * calls in the order the client needs: connection, request, send, status, then reads until end of
 * data. The cases cover whole bodies and escaped names, error pages returned with their status,
 * failures mapped to WinInet codes, requests sent through a proxy, and server names refused before
 * any connection.
 */
#include "platform/inet/inet.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/updater/http_server.h"

namespace qul::inet {
namespace {

namespace fs = std::filesystem;
using updater_testing::HttpServer;

class InetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qulinet-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "dir");
    // The space and the '#' must be escaped in the request path, since an unescaped '#' would
    // start a URL fragment and cut the name short.
    std::ofstream(root_ / "dir" / "a file#1.txt") << "hello world";
    big_.resize(3 * 1024 * 1024 + 17);
    // At 3 MiB + 17 bytes the body ends in a 20-byte tail after the 1023-byte reads in fetch, and
    // the i >> 11 term shifts the pattern every 2048 bytes so it does not simply repeat every 256
    // bytes.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + (i >> 11));
    std::ofstream(root_ / "big.bin", std::ios::binary).write(big_.data(), static_cast<std::streamsize>(big_.size()));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Fetches `object` and returns the body; `status` and `error` tell how it went.
  static std::string fetch(InternetSession& session, const std::string& server, int port, const std::string& object,
                           const std::string& user, const std::string& password, DWORD* status,
                           InternetError* error, bool* ok) {
    *ok = false;
    auto conn = session.getHttpConnection(server, static_cast<WORD>(port), user, password, error);
    if (!conn) return {};
    auto file = conn->openRequest("GET", object, INTERNET_FLAG_RELOAD | INTERNET_FLAG_DONT_CACHE, error);
    if (!file || !file->sendRequest(error)) return {};
    *status = file->statusCode();
    std::string body;
    char buf[1023];
    for (;;) {
      long n = file->read(buf, sizeof buf, error);
      // A failed read returns what arrived so far, with ok still false and error filled in.
      if (n < 0) return body;
      if (n == 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    *ok = true;
    return body;
  }

  fs::path root_;
  std::string big_;
};

TEST_F(InetTest, GetsFilesWholeAndEscapesNames) {
  HttpServer server(root_);
  InternetSession session({});
  DWORD status = 0;
  InternetError err;
  bool ok = false;
  EXPECT_EQ(fetch(session, "127.0.0.1", server.port(), "dir/a file#1.txt", "", "", &status, &err, &ok),
            "hello world");
  EXPECT_TRUE(ok) << err.message;
  EXPECT_EQ(status, 200u);
  std::string body = fetch(session, "127.0.0.1", server.port(), "big.bin", "", "", &status, &err, &ok);
  EXPECT_TRUE(ok) << err.message;
  EXPECT_TRUE(body == big_) << "size " << body.size();
}

TEST_F(InetTest, ErrorPagesAreBodiesWithTheirStatus) {
  // The server now requires these credentials, and each case fetches the same file with its own
  // pair.
  HttpServer server(root_, {"--auth", "qulguest:s3cret"});
  InternetSession session({});
  struct Case {
    const char* user;
    const char* password;
    DWORD status;
  } cases[] = {{"qulguest", "s3cret", 200}, {"qulguest", "wrong", 401}, {"", "", 401}};
  for (const auto& c : cases) {
    DWORD status = 0;
    InternetError err;
    bool ok = false;
    std::string body = fetch(session, "127.0.0.1", server.port(), "dir/a file#1.txt", c.user, c.password, &status,
                             &err, &ok);
    EXPECT_TRUE(ok) << c.user << "/" << c.password << ": " << err.message;
    EXPECT_EQ(status, c.status) << c.user << "/" << c.password;
    // A 401 is not a transport failure: fetch still succeeds and the body is the server's HTML
    // error page instead of the file.
    EXPECT_EQ(body == "hello world", c.status == 200) << body;
    EXPECT_EQ(body.find("<html>") != std::string::npos, c.status == 401) << body;
  }
}

TEST_F(InetTest, FailuresGiveWinInetCodes) {
  // A port nobody listens on: bind one and close it again.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address asks for port 0, so bind picks a free port, which getsockname reads back;
  // after close nothing listens there.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int closedPort = ntohs(a.sin_port);
  ::close(s);

  // The server cuts the connection partway through big.bin and never answers for never.bin, giving
  // the aborted and timeout cases.
  HttpServer server(root_, {"--close-mid", "big.bin", "--hang", "never.bin"});
  SessionOptions opts;
  opts.receiveTimeoutMs = 1000;   // the hanging request must end quickly
  InternetSession session(opts);
  struct Case {
    int port;
    const char* object;
    DWORD code;
  } cases[] = {
      {closedPort, "x", ERROR_INTERNET_CANNOT_CONNECT},
      {server.port(), "big.bin", ERROR_INTERNET_CONNECTION_ABORTED},
      {server.port(), "never.bin", ERROR_INTERNET_TIMEOUT},
  };
  for (const auto& c : cases) {
    DWORD status = 0;
    InternetError err;
    bool ok = false;
    fetch(session, "127.0.0.1", c.port, c.object, "", "", &status, &err, &ok);
    EXPECT_FALSE(ok) << c.object;
    EXPECT_EQ(err.code, c.code) << c.object << ": " << err.message;
    EXPECT_FALSE(err.message.empty());
  }
}

TEST_F(InetTest, ProxySessionSendsEveryRequestThroughTheProxy) {
  fs::path log = root_ / "requests.log";
  HttpServer proxy(root_, {"--log", log.string()});
  SessionOptions opts;
  opts.accessType = INTERNET_OPEN_TYPE_PROXY;
  opts.proxy = proxy.hostPort();
  // The bypass list names only the proxy's own address, so the request for updates.invalid is not
  // exempted and must go through the proxy.
  opts.proxyBypass = proxy.hostPort();
  InternetSession session(opts);
  DWORD status = 0;
  InternetError err;
  bool ok = false;
  // The .invalid domain cannot resolve, so this succeeds only if the request goes to the proxy.
  EXPECT_EQ(fetch(session, "updates.invalid", 80, "dir/a file#1.txt", "", "", &status, &err, &ok), "hello world");
  EXPECT_TRUE(ok) << err.message;
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // The first logged request must carry the file's path, unescaped, tagged proxy.
  EXPECT_EQ(line, "GET /dir/a file#1.txt proxy");
}

TEST_F(InetTest, BadServerNamesAreRefused) {
  InternetSession session({});
  // Empty names and names with a slash, an '@' or a space are refused with
  // ERROR_INTERNET_INVALID_URL, and no connection is returned.
  for (const char* name : {"", "host/path", "user@host", "a b"}) {
    InternetError err;
    EXPECT_EQ(session.getHttpConnection(name, 80, "", "", &err), nullptr) << name;
    EXPECT_EQ(err.code, ERROR_INTERNET_INVALID_URL) << name;
  }
}

}  // namespace
}  // namespace qul::inet
