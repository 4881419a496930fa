// tarnping: asks whether a machine answers at an IPv4 address (ICMP echo),
// with the arguments and exit codes the print server's address configuration
// expects of its ping program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// kAnswered also serves as the exit code of --help.
constexpr int kAnswered = 0;
constexpr int kNoAnswer = 1;
constexpr int kUsage = 2;
constexpr int kCannotPing = 3;

const char* const kHelp =
    "Usage: tarnping [-w TIMEOUT_MS] [-n COUNT] ADDRESS\n"
    "\n"
    "Sends COUNT ICMP echo requests (default 1) to the IPv4 ADDRESS and waits up to\n"
    "TIMEOUT_MS milliseconds (default 4000, at most 600000) for each answer. It uses an\n"
    "unprivileged ICMP datagram socket, which the system must allow for this user\n"
    "(Linux: the group id must lie in net.ipv4.ping_group_range).\n"
    "\n"
    "Exit codes: 0 an answer came; 1 no answer; 2 bad arguments;\n"
    "3 this system does not let the program send ICMP echo requests.\n";

// Reads base 10 only and must consume the whole text; empty text, trailing characters, overflow
// (errno) or a value outside [low, high] return false and leave *out unchanged.
bool number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// Uses the steady clock, so a change of the wall clock cannot stretch or cut short a wait.
long nowMs() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// One echo and its answer; 0, 1 or 3.
int echo(int fd, const sockaddr_in& to, int sequence, long timeoutMs) {
  // The request is the bare ICMP header; type and sequence are the only fields set here.
  icmphdr request{};
  request.type = ICMP_ECHO;
  request.un.echo.sequence = htons(static_cast<unsigned short>(sequence));
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    std::fprintf(stderr, "tarnping: cannot send to %s: %s\n", inet_ntoa(to.sin_addr), std::strerror(errno));
    // Only permission errors mean this system cannot ping; any other send error counts as no
    // answer.
    return errno == EACCES || errno == EPERM ? kCannotPing : kNoAnswer;
  }
  const long deadline = nowMs() + timeoutMs;
  // left is recomputed from the fixed deadline after every wakeup, so stray packets, poll errors
  // or interruptions never extend the total wait beyond timeoutMs.
  for (long left = timeoutMs; left > 0; left = deadline - nowMs()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    unsigned char buffer[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Packets too short for a header, or from another address, are skipped.
    if (n < static_cast<ssize_t>(sizeof(icmphdr)) || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    icmphdr reply{};
    std::memcpy(&reply, buffer, sizeof reply);
    // The sequence check keeps a late reply to an earlier echo from counting as an answer to this
    // one.
    if (reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.sequence) == sequence) return kAnswered;
  }
  return kNoAnswer;
}

}  // namespace

int main(int argc, char** argv) {
  long timeoutMs = 4000;
  long count = 1;
  const char* target = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-?") {
      std::fputs(kHelp, stdout);
      return kAnswered;
    }
    // A -w or -n given as the last argument has no value and falls through to "unexpected
    // argument".
    if ((a == "-w" || a == "-n") && i + 1 < argc) {
      long v = 0;
      bool ok = a == "-w" ? number(argv[++i], 1, 600000, &v) : number(argv[++i], 1, 100, &v);
      if (!ok) {
        std::fprintf(stderr, "tarnping: %s needs a number in %s, not \"%s\"\n", a.c_str(),
                     a == "-w" ? "1..600000" : "1..100", argv[i]);
        return kUsage;
      }
      (a == "-w" ? timeoutMs : count) = v;
    } else if (target == nullptr && a[0] != '-') {
      target = argv[i];
    } else {
      std::fprintf(stderr, "tarnping: unexpected argument \"%s\"\n%s", a.c_str(), kHelp);
      return kUsage;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // inet_pton with AF_INET takes only the dotted four-number form; host names are refused.
  if (target == nullptr || ::inet_pton(AF_INET, target, &to.sin_addr) != 1) {
    std::fprintf(stderr, "tarnping: an IPv4 address is needed\n%s", kHelp);
    return kUsage;
  }
  // An ICMP datagram socket needs no raw-socket privilege; if it cannot be created, the program
  // exits with kCannotPing.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    std::fprintf(stderr,
                 "tarnping: this system does not allow unprivileged ICMP echo (%s); see net.ipv4.ping_group_range\n",
                 std::strerror(errno));
    return kCannotPing;
  }
  int rc = kNoAnswer;
  // Sequences run from 1 to count and each echo gets the full timeout, so "-n 3 -w 1000" with no
  // answer takes about 3 s; the loop stops at the first answer or at a permission failure.
  for (long i = 1; i <= count && rc != kAnswered && rc != kCannotPing; ++i) rc = echo(fd, to, static_cast<int>(i), timeoutMs);
  ::close(fd);
  if (rc == kNoAnswer) std::fprintf(stderr, "tarnping: no answer from %s\n", target);
  return rc;
}
