// The client library stand-in (see fake_client.h). Built in two forms: the
// full one, and with FAKE_CLIENT_BARE one that has Initialize and
// Uninitialize but no port exports.
#include "tests/monitor/fake_client.h"

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

#include "client/tarnclient.h"   // the signatures the stand-in must have
#include "platform/hostroot/hostroot.h"
#include "platform/spooler/spooler.h"

using namespace qul;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeClientState& state() {
  static FakeClientState* s = new FakeClientState();   // lives as long as the process
  return *s;
}

#ifndef FAKE_CLIENT_BARE

// Also appended to "fakeclient-calls.txt", for tests that run the monitor in another process.
void record(const std::string& call) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().calls.push_back(call);
  std::ofstream(hostroot::tempDir() / "fakeclient-calls.txt", std::ios::app) << call + "\n" << std::flush;
}

// The configured answer of export `index`, with its last error.
BOOL answer(int index) {
  std::lock_guard<std::mutex> hold(state().lock);
  SetLastError(state().errors[index]);
  return state().results[index];
}

std::string jobFile(DWORD jobId) {
  return (hostroot::tempDir() / ("fakeclient-" + std::to_string(jobId) + ".prn")).string();
}

// Port handle -> the job whose data it receives.
std::map<DWORD, DWORD>& jobsOfPorts() {
  static auto* jobs = new std::map<DWORD, DWORD>();
  return *jobs;
}

#endif
}  // namespace

FAKE_EXPORT FakeClientState* fakeClientState() { return &state(); }

FAKE_EXPORT bool Initialize() {
  std::lock_guard<std::mutex> hold(state().lock);
  ++state().initializeCalls;
  // QUL_FAKE_INIT_FAIL: the server cannot be bound, for tests in other processes.
  const bool answer = state().initializeAnswer && std::getenv("QUL_FAKE_INIT_FAIL") == nullptr;
  if (!answer) ++state().initializeFailures;
  return answer;
}

FAKE_EXPORT void Uninitialize() {
  std::lock_guard<std::mutex> hold(state().lock);
  ++state().uninitializeCalls;
}

#ifndef FAKE_CLIENT_BARE

FAKE_EXPORT BOOL fullRefresh(DWORD createPorts) {
  record("fullRefresh " + std::to_string(createPorts));
  return answer(0);
}

// Ports from QUL_FAKE_PORTS ("A:,B:"), else TARN1: and TARN2:, packed like the client does.
FAKE_EXPORT BOOL enumPorts(const char* /*name*/, DWORD level, BYTE* buffer, DWORD size, DWORD* needed,
                           DWORD* returned) {
  record("enumPorts " + std::to_string(level) + " " + std::to_string(size));
  if (!answer(1)) return FALSE_;
  std::vector<std::string> ports;
  const char* env = std::getenv("QUL_FAKE_PORTS");
  std::string list = env ? env : "TARN1:,TARN2:";
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) ports.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  std::vector<spooler::Port> found;
  for (const std::string& name : ports)
    found.push_back({name, "Fake Port Monitor", "Fake network port", PORT_TYPE_WRITE});
  return spooler::packPorts(level, found, buffer, size, needed, returned);
}

FAKE_EXPORT BOOL openPort(const char* portName, DWORD* portHandle) {
  record(std::string("openPort ") + (portName ? portName : "(null)"));
  if (!answer(2)) return FALSE_;
  std::lock_guard<std::mutex> hold(state().lock);
  *portHandle = state().nextHandle++;
  return TRUE_;
}

FAKE_EXPORT BOOL deletePort(const char* portName) {
  record(std::string("deletePort ") + (portName ? portName : "(null)"));
  return answer(3);
}

FAKE_EXPORT BOOL closePort(DWORD portHandle) {
  record("closePort " + std::to_string(portHandle));
  return answer(4);
}

FAKE_EXPORT BOOL startDocPort(DWORD portHandle, const char* printerName, DWORD jobId, DWORD level,
                              const BYTE* docInfo) {
  bool raw = false;
  if (level == 2 && docInfo != nullptr) raw = reinterpret_cast<const DOC_INFO_2*>(docInfo)->dwMode == DI_MODE_RAW;
  record("startDocPort " + std::to_string(portHandle) + " " + (printerName ? printerName : "(null)") + " " +
         std::to_string(jobId) + " " + std::to_string(level) + (raw ? " raw" : ""));
  {
    std::lock_guard<std::mutex> hold(state().lock);
    state().data[portHandle].clear();
    jobsOfPorts()[portHandle] = jobId;
  }
  std::ofstream(jobFile(jobId), std::ios::binary | std::ios::trunc);
  return answer(5);
}

FAKE_EXPORT BOOL endDocPort(DWORD portHandle) {
  DWORD jobId = 0;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    jobId = jobsOfPorts()[portHandle];
  }
  record("endDocPort " + std::to_string(portHandle) + " (job " + std::to_string(jobId) + ")");
  return answer(6);
}

// QUL_FAKE_WRITE_DELAY_MS slows every write down, for tests that stop a job midway.
FAKE_EXPORT BOOL writePort(DWORD portHandle, const BYTE* data, DWORD count, DWORD* bytesWritten) {
  *bytesWritten = 0;
  if (!answer(7)) return FALSE_;
  if (const char* delay = std::getenv("QUL_FAKE_WRITE_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  DWORD jobId = 0;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    state().data[portHandle].append(reinterpret_cast<const char*>(data), count);
    jobId = jobsOfPorts()[portHandle];
  }
  std::ofstream(jobFile(jobId), std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(data), count);
  *bytesWritten = count;
  SetLastError(ERROR_SUCCESS);
  return TRUE_;
}

#endif
