/*
 * Checks which device calls a PrintSession makes for each kind of job, that data and failures pass
 * through from the device, and how PrintSessionTable files, replaces and falls back for sessions.
 * Each test builds its own store holding a FakeDevice and compares the device's recorded call
 * names with the expected ones.
 */
#include "server/session/print_session.h"

#include <gtest/gtest.h>

#include "tests/doubles/fake_device.h"
#include "tests/support/temp_root.h"

namespace qul::session {
namespace {

using doubles::FakeDevice;
using Calls = std::vector<std::string>;

TEST(PrintSession, WhatAJobDoesToTheDevice) {
  // Each row pairs a start (fromSpooler, raw, and the result openPort is made to give) with the
  // expected start result and calls, then an end with the calls expected there.
  struct Case {
    const char* name;
    DWORD fromSpooler, raw, openResult;
    DWORD startRc;
    Calls atStart;
    DWORD endFromSpooler;
    Calls atEnd;
  } cases[] = {
      {"raw spooler job", 1, 1, 0, 0, {"openPort", "startPrint"}, 1, {"stopPrint", "closePort"}},
      {"non-raw spooler job", 1, 0, 0, 0, {}, 1, {}},
      {"application job", 0, 0, 0, 0, {"openPort", "startPrint"}, 0, {"stopPrint", "closePort"}},
      {"device does not open", 0, 0, 1168, 1168, {"openPort"}, 0, {"stopPrint", "closePort"}},
      {"non-raw spooler job ended by the application", 1, 0, 0, 0, {}, 0, {"stopPrint", "closePort"}},
  };
  for (const Case& k : cases) {
    testing_support::TempRoot root;
    devices::DeviceStore store;
    auto device = std::make_shared<FakeDevice>(5, "IP_5");
    device->openResult = k.openResult;
    store.add(device);
    PrintSession session(store, 5, "Printer", 12, "Doc");
    EXPECT_EQ(session.startSession(k.fromSpooler, k.raw), k.startRc) << k.name;
    EXPECT_EQ(device->calls(), k.atStart) << k.name;
    // Calls are cleared between start and end, so atEnd lists only what endSession did.
    device->clearCalls();
    // endSession returns closePort's result, so the expected 0 holds in every row, even after a
    // failed open.
    EXPECT_EQ(session.endSession(k.endFromSpooler), 0u) << k.name;
    EXPECT_EQ(device->calls(), k.atEnd) << k.name;
  }
}

TEST(PrintSession, DataGoesToTheDeviceAndDeletedPortsFail) {
  testing_support::TempRoot root;
  devices::DeviceStore store;
  auto device = std::make_shared<FakeDevice>(5, "IP_5");
  store.add(device);
  PrintSession session(store, 5, "Printer", 12, "Doc");
  DWORD written = 0;
  EXPECT_EQ(session.doSession(reinterpret_cast<const BYTE*>("abc"), 3, &written), 0u);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(device->calls(), (Calls{"write abc"}));
  EXPECT_EQ(session.describe(), "PrintSession:    5  PrintObject: Printer\r\n");
  // Once the port has left the store, both data and the end of the job are expected to fail with
  // ERROR_INVALID_HANDLE.
  store.remove(5);
  EXPECT_EQ(session.doSession(reinterpret_cast<const BYTE*>("abc"), 3, &written), ERROR_INVALID_HANDLE);
  EXPECT_EQ(session.endSession(0), ERROR_INVALID_HANDLE);
}

TEST(PrintSessionTable, PlaceholderForPortsWithoutJob) {
  testing_support::TempRoot root;
  devices::DeviceStore store;
  PrintSessionTable table;
  auto none = table.find(9);
  EXPECT_EQ(none->portHandle(), 0u);
  EXPECT_EQ(none->getClassName(), "Session");
  DWORD written = 77;
  EXPECT_EQ(none->doSession(reinterpret_cast<const BYTE*>("x"), 1, &written), 0u);
  EXPECT_EQ(written, 77u) << "the placeholder leaves the count alone";
  EXPECT_EQ(none->startSession(1, 1), 0u);
  EXPECT_EQ(none->endSession(1), 0u);

  auto first = std::make_shared<PrintSession>(store, 9, "A", 1, "d");
  auto second = std::make_shared<PrintSession>(store, 9, "B", 2, "d");
  // The weak pointer outlives the test's own reference, which is reset after add, so its expiry
  // shows the table held the last reference.
  std::weak_ptr<PrintSession> firstGone = first;
  table.add(first);
  first.reset();
  EXPECT_EQ(table.find(9)->describe(), "PrintSession:    9  PrintObject: A\r\n");
  table.add(second);
  EXPECT_TRUE(firstGone.expired()) << "a session filed under the same handle is dropped";
  EXPECT_EQ(table.size(), 1u);
  table.remove(9);
  // The second remove of the same handle must do nothing.
  table.remove(9);
  EXPECT_EQ(table.find(9)->portHandle(), 0u);
}

}  // namespace
}  // namespace qul::session
