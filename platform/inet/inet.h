// HTTP GET through libcurl, shaped like the WinInet session / connection /
// request objects the updater was written for: a session carries the proxy
// choice, a connection carries the server, port, user name and password, and
// a request is opened, sent (the call returns once the response headers are
// in) and then read piece by piece until a read returns nothing.
//
// Failures are WinInet error codes (12xxx) with a message a person can read.
// Every blocking call is bounded: connecting by the connect time-out, and
// every wait for data by the receive time-out (no byte for that long fails
// with ERROR_INTERNET_TIMEOUT).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/win32.h"

namespace qul::inet {

// Access types of a session.
constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;   // the system's settings (proxy environment)
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

// Flags.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_DONT_CACHE = 0x04000000;
constexpr WORD INTERNET_DEFAULT_HTTP_PORT = 80;

// WinInet error codes.
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;

// A failure: the code and its text (never holds a password).
struct InternetError {
  DWORD code = ERROR_SUCCESS;
  std::string message;
};

struct SessionOptions {
  std::string agent;                  // empty: no User-Agent header
  DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy;                  // "host:port" for INTERNET_OPEN_TYPE_PROXY
  std::string proxyBypass;            // hosts reached without the proxy
  DWORD flags = 0;
  DWORD connectTimeoutMs = 30000;
  DWORD receiveTimeoutMs = 60000;     // longest wait for the next byte
};

class HttpFile;
class HttpConnection;

class InternetSession {
 public:
  explicit InternetSession(SessionOptions options);
  ~InternetSession();
  InternetSession(const InternetSession&) = delete;
  InternetSession& operator=(const InternetSession&) = delete;

  const SessionOptions& options() const { return options_; }

  // A connection to one HTTP server. An empty user name sends no credentials;
  // otherwise they are offered when the server asks (basic or digest).
  // Null with `error` set when the server name cannot form a URL.
  std::unique_ptr<HttpConnection> getHttpConnection(const std::string& server, WORD port,
                                                    const std::string& userName,
                                                    const std::string& password,
                                                    InternetError* error);

 private:
  SessionOptions options_;
};

class HttpConnection {
 public:
  HttpConnection(const SessionOptions& options, std::string server, WORD port, std::string userName,
                 std::string password);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& server() const { return server_; }
  WORD port() const { return port_; }
  const std::string& userName() const { return userName_; }

  // A request for `object` (a path on the server without the leading "/";
  // characters that cannot stand in a URL are escaped). Only "GET" is known.
  std::unique_ptr<HttpFile> openRequest(const std::string& verb, const std::string& object,
                                        DWORD flags, InternetError* error);

 private:
  SessionOptions options_;
  std::string server_;
  WORD port_;
  std::string userName_;
  std::string password_;
};

// One request and its response body.
class HttpFile {
 public:
  ~HttpFile();
  HttpFile(const HttpFile&) = delete;
  HttpFile& operator=(const HttpFile&) = delete;

  // Sends the request and waits for the response headers.
  bool sendRequest(InternetError* error);
  // The HTTP status of the response (0 before it is known).
  DWORD statusCode() const;
  // Copies up to `size` bytes of the body; 0 at its end, -1 on failure.
  long read(void* buffer, std::size_t size, InternetError* error);
  // The URL the request goes to.
  const std::string& url() const;
  void close();

  struct State;

 private:
  friend class HttpConnection;
  explicit HttpFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Maps a libcurl result to the WinInet code and text.
InternetError errorFromCurl(int curlCode, const std::string& detail);

}  // namespace qul::inet
