// An adapter simulator: a real UDP peer that plays any number of network
// print adapters with their printers. One socket on the adapter port serves
// all of them; a datagram is meant for the adapter whose address it was sent
// to, or for every adapter of the subnet when sent to a broadcast address,
// and each adapter answers from its own address. Print data is recorded to a
// file per adapter. Faults (lost, delayed, duplicated or refused packets, an
// adapter held by another host, a reboot) can be switched on at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnsim {

using Bytes = std::vector<std::uint8_t>;

// Faults of one adapter; counts are used up packet by packet.
struct Faults {
  unsigned dropData = 0;        // data packets swallowed without an answer
  unsigned loseAcks = 0;        // data packets taken (and recorded) whose acknowledgement is lost
  unsigned nackData = 0;        // data packets refused with a negative acknowledgement
  unsigned ignoreKeepAlives = 0;// keep-alives left unanswered
  bool duplicateAnswers = false;// every answer is sent twice
  unsigned delayMs = 0;         // every answer is sent this much later
  bool silent = false;          // nothing is answered at all (powered off)
  unsigned fragmentSize = 0;    // NPA replies are cut into continuation fragments of this many bytes
  unsigned loseHostAcks = 0;    // the host's acknowledgements of adapter data taken as lost
  unsigned rebootAfterData = 0; // power-on reset after this many more print data packets (0 = never)
  unsigned rebootSilentMs = 0;  // how long that reset keeps the adapter silent
};

// What "Query Job" reports about the job's pages.
struct JobProgress {
  unsigned pagesOut = 0;
  bool lastPageOut = false;
  bool paperOut = false;
  bool coverOpen = false;
};

struct AdapterConfig {
  std::string address;          // dotted IPv4 address the adapter answers on
  unsigned prefix = 16;         // its subnet, for directed broadcasts
  std::string alsoHears;        // another subnet's broadcast it answers (an adapter on the same wire
                                // with an address outside that subnet, such as its factory address)
  std::string mac;              // 12 hexadecimal digits
  std::string nickname;
  Bytes identification;         // device status payload (key-length-data triplet block)
  std::string heldBy;           // address of another host holding the adapter ("" = free)
  std::string recordPath;       // print data file ("" = <recordDir>/<mac>.prn)
  unsigned pagesToEject = 2;    // "Query Job" answers "not yet" this many times after "End Job"
  unsigned resyncAfterZeroBytes = 4096;  // zero padding after which the resync alert is sent
  unsigned resendMs = 500;      // an unacknowledged adapter data packet is sent again after this
  unsigned resendTries = 3;     // ... at most this many times
  Faults faults;
};

// The identification block naming a printer model: header 40 E0 81 00 FF,
// two entries (key 0x0001, key 0x0013 with the model id big-endian).
Bytes identificationFor(std::uint32_t modelId);

// What an adapter has seen, for tests and for the "status" command.
struct AdapterStats {
  std::string address;
  std::string owner;                 // "" when free
  std::vector<std::uint8_t> dataSequences;  // sequence numbers of accepted print data packets
  std::vector<std::size_t> dataSizes;       // their payload sizes
  unsigned keepAlives = 0;
  unsigned opens = 0;
  unsigned closes = 0;
  unsigned statusRequests = 0;
  unsigned discoveries = 0;
  unsigned duplicates = 0;           // retransmitted data packets (acknowledged again, not recorded)
  unsigned npaCommands = 0;
  std::vector<Bytes> npaReceived;    // NPA packets from the host, in order
  std::vector<std::uint8_t> hostAcks;// sequence numbers the host acknowledged
  std::uint64_t recordedBytes = 0;
  unsigned jobsStarted = 0;
  unsigned jobsEnded = 0;
  unsigned setAddressCount = 0;
  unsigned queryJobs = 0;            // "Query Job" commands answered
  unsigned resends = 0;              // adapter data packets sent again
  unsigned reboots = 0;
  unsigned dataAfterClose = 0;       // data packets a host sent after its Close, before its next Open
  std::uint64_t bytesOutsideJob = 0; // print data recorded while no job was started (after a reset, say)
  unsigned endJobsWithoutJob = 0;    // End Job commands while no job was open
};

class Simulator {
 public:
  struct Options {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 38184;        // 0: any free port
    std::string recordDir = ".";
  };

  explicit Simulator(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts serving; false with `error` set when the port cannot be had.
  bool start(std::string* error);
  void stop();
  std::uint16_t port() const { return port_; }

  // Adds an adapter; false when its address or MAC is malformed or taken.
  bool addAdapter(const AdapterConfig& config, std::string* error);

  // The following name an adapter by its current address; false when unknown.
  bool setFaults(const std::string& address, const Faults& faults);
  bool faults(const std::string& address, Faults* out);
  bool holdBy(const std::string& address, const std::string& otherHost);   // "" releases
  // Forgets the connection, the sequence numbers and the job, and answers
  // nothing for `silentMs` (the time the adapter takes to restart).
  bool reboot(const std::string& address, unsigned silentMs = 0);
  // Scripts the "Query Job" answers: each answer takes the next entry, the
  // last one stays. An empty script restores the plain page countdown.
  bool scriptQueryJob(const std::string& address, const std::vector<JobProgress>& answers);
  // Sends `payload` (one or more NPA packets, or fragments) to the adapter's
  // owner as one adapter data packet.
  bool sendData(const std::string& address, const Bytes& payload);
  // Sends a printer alert (class 0xF0, command 0x73) with `body` after its six leading bytes.
  bool sendAlert(const std::string& address, const Bytes& body);
  // Prepends `packet` to the next NPA reply datagram (several NPA packets in one datagram).
  bool bundleWithNextReply(const std::string& address, const Bytes& packet);
  bool stats(const std::string& address, AdapterStats* out);
  std::vector<AdapterStats> allStats();
  // The print data recorded so far (flushed first).
  bool recorded(const std::string& address, Bytes* out);
  std::string recordPath(const std::string& address);

  // Waits until an adapter is at `address` and `condition` (called under the
  // simulator lock with its statistics) holds, or the time-out passes.
  bool waitFor(const std::string& address, const std::function<bool(const AdapterStats&)>& condition,
               unsigned timeoutMs);

 private:
  struct Adapter;
  struct Outgoing {
    std::uint32_t from;
    std::uint32_t toAddress;
    std::uint16_t toPort;
    Bytes bytes;
    int resendSequence = -1;   // >= 0: an adapter data packet to send again unless acknowledged
    unsigned triesLeft = 0;
  };

  void receiveLoop();
  void delayLoop();
  void handleDatagram(const std::uint8_t* data, std::size_t size, std::uint32_t dst, std::uint32_t src,
                      std::uint16_t srcPort);
  void handleForAdapter(Adapter& a, std::uint16_t type, std::uint8_t seq, const std::uint8_t* payload,
                        std::size_t n, std::uint32_t src, std::uint16_t srcPort);
  void handleData(Adapter& a, std::uint8_t seq, const std::uint8_t* payload, std::size_t n, std::uint32_t src,
                  std::uint16_t srcPort);
  void handleNpa(Adapter& a, const std::uint8_t* packet, std::size_t n, std::uint32_t src, std::uint16_t srcPort);
  void handleSetAddress(const std::uint8_t* payload, std::size_t n);
  void recordPrintData(Adapter& a, const std::uint8_t* data, std::size_t n);
  void sendStatus(Adapter& a, std::uint32_t to, std::uint16_t toPort);
  void sendAck(Adapter& a, std::uint16_t type, std::uint8_t seq, std::uint32_t to, std::uint16_t toPort);
  void sendReply(Adapter& a, Bytes reply, std::uint32_t to, std::uint16_t toPort);
  void sendAdapterData(Adapter& a, const Bytes& payload, std::uint32_t to, std::uint16_t toPort);
  void answer(Adapter& a, Bytes bytes, std::uint32_t to, std::uint16_t toPort);
  void transmit(const Outgoing& out);
  Adapter* find(const std::string& address);
  bool answersNow(Adapter& a);
  void resetAdapter(Adapter& a, unsigned silentMs);

  Options options_;
  std::uint16_t port_ = 0;
  int socket_ = -1;
  int wake_ = -1;
  std::mutex lock_;                     // adapters, their state and the outgoing queue
  std::condition_variable changed_;     // notified after every datagram handled
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::multimap<std::int64_t, Outgoing> delayed_;  // due time (ms, steady clock) -> datagram
  std::condition_variable delayedChanged_;
  bool running_ = false;
  std::thread receiver_;
  std::thread delayer_;
};

}  // namespace tarnsim
