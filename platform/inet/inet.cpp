/*
 * Implements the WinInet-shaped HTTP GET on top of libcurl's multi interface, with no thread of
 * its own. A session checks the server name and hands its options to each connection. A connection
 * builds the URL and sets up a curl easy handle inside a State, which an HttpFile takes over.
 * sendRequest, which may be called only once, and every later read drive the transfer through
 * pumpOnce. onWrite collects body bytes in the State's buffer and pauses the transfer when too
 * much is held. Failures from libcurl reach the caller through errorFromCurl.
 */
#include "platform/inet/inet.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

namespace qul::inet {

namespace {

// The body bytes held in memory before the transfer is paused for the reader.
constexpr std::size_t kMaxBuffered = 1u << 20;
// One wait of the pump; the overall bound comes from the time-outs.
constexpr int kPollSliceMs = 200;

// curl_global_init may only run once per process, and before any other handle is used; the once
// flag covers every session, and the call's result is not checked.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These are the unreserved characters of RFC 3986, which may stand in a URL without escaping.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Escapes an object name for the path of a URL; "/" separates segments.
std::string escapePath(const std::string& object) {
  // Every other byte becomes %XY, where the high nibble picks X and the low nibble picks Y: "my
  // docs/a b.txt" becomes "/my%20docs/a%20b.txt".
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : object) {
    if (isUnreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// CURLE_OK returns the default error (ERROR_SUCCESS with an empty message) and ignores detail;
// codes without their own case get libcurl's own text. Any detail is appended in parentheses.
InternetError errorFromCurl(int curlCode, const std::string& detail) {
  InternetError e;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return e;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.code = ERROR_INTERNET_NAME_NOT_RESOLVED;
      e.message = "The server name or address could not be resolved";
      break;
    case CURLE_COULDNT_CONNECT:
      e.code = ERROR_INTERNET_CANNOT_CONNECT;
      e.message = "A connection with the server could not be established";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.code = ERROR_INTERNET_TIMEOUT;
      e.message = "The operation timed out";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      e.code = ERROR_INTERNET_INVALID_URL;
      e.message = "The URL is invalid";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      e.code = ERROR_HTTP_INVALID_SERVER_RESPONSE;
      e.message = "The server response could not be parsed";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      e.code = ERROR_INTERNET_CONNECTION_RESET;
      e.message = "The connection with the server has been reset";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      e.code = ERROR_INTERNET_CONNECTION_ABORTED;
      e.message = "The connection with the server was terminated abnormally";
      break;
    default:
      e.code = ERROR_INTERNET_INTERNAL_ERROR;
      e.message = std::string("An internal error occurred: ") +
                  curl_easy_strerror(static_cast<CURLcode>(curlCode));
      break;
  }
  if (!detail.empty()) e.message += " (" + detail + ")";
  return e;
}

// ---------------------------------------------------------------------------

InternetSession::InternetSession(SessionOptions options) : options_(std::move(options)) {
  initCurlOnce();
}

InternetSession::~InternetSession() = default;

std::unique_ptr<HttpConnection> InternetSession::getHttpConnection(const std::string& server, WORD port,
                                                                   const std::string& userName,
                                                                   const std::string& password,
                                                                   InternetError* error) {
  // The name is checked by letting libcurl's URL parser take it as a host; the port is not checked
  // here.
  CURLU* u = curl_url();
  bool ok = u != nullptr && !server.empty() &&
            curl_url_set(u, CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_HOST, server.c_str(), 0) == CURLUE_OK;
  if (u) curl_url_cleanup(u);
  // '/', '@', '?' and '#' would start another part of the URL built later (path, user info, query
  // or fragment), so they are refused even when libcurl takes them.
  if (!ok || server.find_first_of("/@?#") != std::string::npos) {
    if (error) *error = {ERROR_INTERNET_INVALID_URL, "The server name \"" + server + "\" is invalid"};
    return nullptr;
  }
  return std::make_unique<HttpConnection>(options_, server, port, userName, password);
}

// ---------------------------------------------------------------------------

HttpConnection::HttpConnection(const SessionOptions& options, std::string server, WORD port,
                               std::string userName, std::string password)
    : options_(options),
      server_(std::move(server)),
      port_(port),
      userName_(std::move(userName)),
      password_(std::move(password)) {}

HttpConnection::~HttpConnection() {
  // Do not leave the password in freed memory.
  std::fill(password_.begin(), password_.end(), '\0');
}

// Owns the multi handle, the easy handle and the header list for the lifetime of the request.
// buffer holds received body bytes, and readPos is the index of the first one not yet read.
struct HttpFile::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string buffer;
  std::size_t readPos = 0;
  bool started = false;
  bool done = false;
  bool paused = false;
  bool gotBody = false;
  CURLcode result = CURLE_OK;
  DWORD receiveTimeoutMs = 60000;
  DWORD connectTimeoutMs = 30000;
  Clock::time_point lastActivity;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The easy handle has to leave the multi handle before either of them is cleaned up.
  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  std::size_t available() const { return buffer.size() - readPos; }

  // When a full 1 MiB is waiting, returning CURL_WRITEFUNC_PAUSE makes libcurl keep this chunk and
  // deliver it again once the transfer is resumed, so no byte is lost. The check runs before
  // appending, so the buffer can exceed the limit by one chunk. A fully read buffer is emptied
  // first, so its memory is reused instead of growing.
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    std::size_t n = size * count;
    if (s->available() >= kMaxBuffered) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->readPos > 0 && s->readPos == s->buffer.size()) {
      s->buffer.clear();
      s->readPos = 0;
    }
    s->buffer.append(data, n);
    s->gotBody = true;
    s->lastActivity = Clock::now();
    return n;
  }

  // One round of the transfer: waits up to one slice for the socket, lets
  // libcurl work and notes the end. False when the transfer has failed.
  void pumpOnce() {
    // Resuming only once less than half (512 KiB) is waiting means the transfer is not paused and
    // resumed on every read.
    if (paused && available() < kMaxBuffered / 2) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // Wait on the socket only when that round brought nothing: data held while
    // paused comes without any socket activity.
    if (mc == CURLM_OK && running > 0 && available() == 0) {
      mc = curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
      if (mc == CURLM_OK) mc = curl_multi_perform(multi, &running);
    }
    // A failure of the multi interface itself ends the transfer as a receive error, with libcurl's
    // text put into errbuf.
    if (mc != CURLM_OK) {
      done = true;
      result = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    // The transfer also ends when nothing is running any more and no DONE message came.
    if (!done && running == 0) done = true;
    // A guard above libcurl's own time-outs: nothing at all for too long.
    auto limit = std::chrono::milliseconds(receiveTimeoutMs + connectTimeoutMs + 5000);
    // With the default options the limit is 60000 + 30000 + 5000 = 95000 ms. A paused transfer is
    // waiting for the reader, not stalled, so it is exempt; lastActivity moves only on body data
    // and on sending.
    if (!done && !paused && Clock::now() - lastActivity > limit) {
      done = true;
      result = CURLE_OPERATION_TIMEDOUT;
    }
  }

  InternetError failure() const { return errorFromCurl(result, errbuf); }
};

std::unique_ptr<HttpFile> HttpConnection::openRequest(const std::string& verb, const std::string& object,
                                                      DWORD flags, InternetError* error) {
  if (verb != "GET") {
    if (error) *error = {ERROR_INTERNET_INTERNAL_ERROR, "Only GET requests are supported"};
    return nullptr;
  }
  // When anything fails before the return, the State's destructor frees whatever handles were
  // already created.
  auto s = std::make_unique<HttpFile::State>();
  s->receiveTimeoutMs = options_.receiveTimeoutMs;
  s->connectTimeoutMs = options_.connectTimeoutMs;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  CURLU* u = curl_url();
  char* full = nullptr;
  std::string port = std::to_string(port_);
  std::string path = escapePath(object);
  // libcurl's URL API puts the URL together, so the host, port and escaped path are each checked;
  // the string it returns has to be freed with curl_free.
  bool ok = s->multi && s->easy && u && curl_url_set(u, CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_HOST, server_.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK;
  if (full) {
    s->url = full;
    curl_free(full);
  }
  if (u) curl_url_cleanup(u);
  if (!ok) {
    if (error) *error = {ERROR_INTERNET_INVALID_URL, "The object \"" + object + "\" does not form a URL"};
    return nullptr;
  }
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, s->url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Without this, libcurl may use signals for its time-outs, which a program with several threads
  // cannot allow.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, also for the targets of up to five redirects.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  // The State lives on the heap and only its owning pointer moves into the HttpFile, so the
  // address given as WRITEDATA stays valid.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpFile::State::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
  // No byte for the receive time-out ends the transfer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A transfer below 1 byte per second for receiveTimeoutMs/1000 seconds is ended, with at least 1
  // s: 60000 ms gives 60 s, and 500 ms gives 1 s.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options_.receiveTimeoutMs / 1000)));
  if (!options_.agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.agent.c_str());
  switch (options_.accessType) {
    case INTERNET_OPEN_TYPE_PROXY:
      curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, options_.proxyBypass.c_str());
      break;
    case INTERNET_OPEN_TYPE_DIRECT:
      // An empty proxy turns off every proxy, including those named in the environment.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    default:
      break;  // libcurl reads the proxy environment itself
  }
  if (!userName_.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, userName_.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password_.c_str());
    // More than one scheme: credentials are sent only once the server asks.
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
  }
  // libcurl does not copy a header list, so it stays in the State until the handle is freed.
  if (flags & (INTERNET_FLAG_RELOAD | INTERNET_FLAG_DONT_CACHE)) {
    s->headers = curl_slist_append(s->headers, "Cache-Control: no-cache");
    s->headers = curl_slist_append(s->headers, "Pragma: no-cache");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);
  }
  // make_unique cannot be used, because HttpFile's constructor is private and only this class is
  // its friend.
  return std::unique_ptr<HttpFile>(new HttpFile(std::move(s)));
}

// ---------------------------------------------------------------------------

HttpFile::HttpFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpFile::~HttpFile() = default;

const std::string& HttpFile::url() const { return state_->url; }

// Pumps until the first body bytes arrive or the transfer ends, which comes after the response
// headers. A second call fails with ERROR_INTERNET_INCORRECT_HANDLE_STATE.
bool HttpFile::sendRequest(InternetError* error) {
  State& s = *state_;
  if (s.started) {
    if (error) *error = {ERROR_INTERNET_INCORRECT_HANDLE_STATE, "The request was already sent"};
    return false;
  }
  s.started = true;
  s.lastActivity = Clock::now();
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) {
    if (error) *error = {ERROR_INTERNET_INTERNAL_ERROR, "The request could not be started"};
    s.done = true;
    s.result = CURLE_FAILED_INIT;
    return false;
  }
  while (!s.done && !s.gotBody) s.pumpOnce();
  // A transfer that ended without error (for example, with an empty body) counts as success; HTTP
  // error statuses are not failures here, and statusCode reports them.
  if (s.done && s.result != CURLE_OK) {
    if (error) *error = s.failure();
    return false;
  }
  return true;
}

// libcurl gives 0 as long as no response code has been received.
DWORD HttpFile::statusCode() const {
  long code = 0;
  curl_easy_getinfo(state_->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<DWORD>(code);
}

// Pumps until bytes are waiting or the transfer has ended. Bytes already held are handed out even
// after a failure; the failure is reported only once they are used up. The copy is capped at
// 0x7FFFFFFF so the count fits in the long that is returned.
long HttpFile::read(void* buffer, std::size_t size, InternetError* error) {
  State& s = *state_;
  if (!s.started) {
    if (error) *error = {ERROR_INTERNET_INCORRECT_HANDLE_STATE, "The request was not sent"};
    return -1;
  }
  while (s.available() == 0 && !s.done) s.pumpOnce();
  if (s.available() > 0) {
    std::size_t n = std::min({size, s.available(), static_cast<std::size_t>(0x7FFFFFFF)});
    std::memcpy(buffer, s.buffer.data() + s.readPos, n);
    s.readPos += n;
    return static_cast<long>(n);
  }
  if (s.result != CURLE_OK) {
    if (error) *error = s.failure();
    return -1;
  }
  return 0;
}

// Takes the handle off the multi handle and marks the transfer as ended; reads after this return
// any bytes already held, then 0 or the earlier error. The handles themselves are freed with the
// State.
void HttpFile::close() {
  State& s = *state_;
  if (s.multi && s.easy) curl_multi_remove_handle(s.multi, s.easy);
  s.done = true;
}

}  // namespace qul::inet
