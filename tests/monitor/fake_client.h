// A stand-in for the client library: the port exports with the client's
// signatures, answering as a test tells it and recording every call. Print
// data of each job is also written to "fakeclient-<job id>.prn" in the host
// root's temporary folder, and every call but writePort is appended to
// "fakeclient-calls.txt" there, so programs in other processes can be checked.
// Those take their orders from the environment: QUL_FAKE_INIT_FAIL makes
// Initialize fail (the server cannot be bound), QUL_FAKE_WRITE_DELAY_MS slows
// each write down, QUL_FAKE_PORTS ("A:,B:") names the ports.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win32.h"

struct FakeClientState {
  std::mutex lock;
  bool initializeAnswer = true;
  int initializeCalls = 0;
  int initializeFailures = 0;
  int uninitializeCalls = 0;
  // Per export, by the monitor's index (0 fullRefresh ... 7 writePort): the
  // answer and the last error it leaves.
  qul::BOOL results[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  qul::DWORD errors[8] = {};
  qul::DWORD nextHandle = 100;
  std::vector<std::string> calls;           // "openPort TARN1:", "startDocPort 100 P 7 2 raw", ...
  std::map<qul::DWORD, std::string> data;   // bytes received per port handle, for the current job

  void reset() {
    std::lock_guard<std::mutex> hold(lock);
    initializeAnswer = true;
    initializeCalls = initializeFailures = uninitializeCalls = 0;
    for (int i = 0; i < 8; ++i) {
      results[i] = 1;
      errors[i] = 0;
    }
    nextHandle = 100;
    calls.clear();
    data.clear();
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  // Successful Initialize calls not yet paired with an Uninitialize.
  int bindings() {
    std::lock_guard<std::mutex> hold(lock);
    return initializeCalls - initializeFailures - uninitializeCalls;
  }
};

using FakeClientStateFn = FakeClientState* (*)();
