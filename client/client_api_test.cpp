// The exports against a component in this process: what each passes on, how
// results and buffers come back, the call limit, the event sink.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "client/binding.h"
#include "client/event_sink.h"
#include "client/tarnclient.h"
#include "client/worker_call.h"
#include "common/log/logger.h"
#include "common/settings/settings.h"
#include "platform/hostroot/hostroot.h"
#include "platform/registry/registry.h"
#include "tests/doubles/fake_component.h"
#include "tests/support/temp_root.h"

namespace qul::tarn {
namespace {

using doubles::FakeComponent;

// The Win32 ERROR_IO_DEVICE value, used as a failure code the fake server reports.
constexpr DWORD kErrorIoDevice = 1117;

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the enumeration callback saw (callbacks are plain functions).
struct Enumerated {
  // Set for a null record, which the callback receives for a line it could not parse.
  bool isNull;
  std::int32_t handle;
  std::string port, ip, mac, nickname, className, modelName;
  std::int32_t model;
  // The five reserved words of the record, in getter order.
  std::vector<DWORD> fixed;
};
std::vector<Enumerated> gEnumerated;
// Records a null record as an entry with only isNull set, so the number of callbacks stays
// countable.
void remember(TarnDeviceInfo* d) {
  if (d == nullptr) {
    gEnumerated.push_back({true});
    return;
  }
  // The model number getter returns a pointer, which is dereferenced here for every non-null
  // record.
  gEnumerated.push_back({false, d->getPortHandle(), d->getPortName(), d->getIpAddress(), d->getMacAddress(),
                         d->getNickname(), d->getClassName(), d->getModelName(), *d->getModelNumber(),
                         {d->getReservedWord1(), d->getReservedWord2(), d->getReservedDword(),
                          d->getReservedWord3(), d->getReservedWord4()}});
}

class ClientApi : public ::testing::Test {
 protected:
  // Installs the fake as the bound component, so every TarnComponentPtr an export creates finds it
  // without a loader thread.
  void SetUp() override {
    settings::setInstallationPrefix("qnmo");
    Logger::reset();
    gEnumerated.clear();
    TarnComponentPtr::setTarnComponent(&fake_);
  }
  void TearDown() override {
    // Clears the fake and the call-limit override, so neither carries over into the next test.
    TarnComponentPtr::clearTarnComponent(&fake_);
    ::unsetenv("QUL_TARNCLIENT_CALL_MS");
    Logger::reset();
  }

  testing_support::TempRoot root_;
  FakeComponent fake_;
};

// ---- enumPorts -----------------------------------------------------------------

std::vector<BYTE> packed(std::initializer_list<std::string> strings, bool level2) {
  // Each string is NUL-terminated. In level-2 form, two bytes follow every third string: port type
  // 3 and a reserved 0xFF.
  std::vector<BYTE> out;
  int i = 0;
  for (const std::string& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    if (level2 && ++i % 3 == 0) {
      out.push_back(3);      // port type
      out.push_back(0xFF);   // reserved, widened with its sign
    }
  }
  return out;
}

TEST_F(ClientApi, EnumPortsLevel2LaysOutStructuresAtTheStartAndStringsDownFromTheEnd) {
  fake_.packedPorts = packed({"IP_1", "Mon A", "Desc 1", "Tarn_2", "Mon", "D2"}, true);
  fake_.portCount = 2;
  // The server's own size answer is ignored; the needed size is computed from this platform's
  // structure layout.
  fake_.serverBytesNeeded = 1;   // the server's own (32-bit) sizing is not the caller's
  std::vector<BYTE> buf(200, 0xCC);
  DWORD needed = 0, count = 0;
  ASSERT_TRUE(enumPorts("server", 2, buf.data(), 200, &needed, &count));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(count, 2u);
  // String lengths with their NULs: 5, 6, 7 for the first port and 7, 4, 3 for the second, 32
  // bytes in all.
  const std::size_t strings = 5 + 6 + 7 + 7 + 4 + 3;
  EXPECT_EQ(needed, 2 * sizeof(PORT_INFO_2) + strings);
  // The server got the name with its NUL counted, the level and the caller's size.
  EXPECT_EQ(fake_.seen().texts[0], "server");
  // 7 is the length of "server" plus its NUL; then come level 2 and the caller's 200.
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{7, 2, 200}));

  // Byte by byte: strings from the last byte downward in order.
  const char* base = reinterpret_cast<const char*>(buf.data());
  std::string tail(base + 200 - strings, strings);
  // The first string sits at the very end, so reading the tail forward shows the strings in
  // reverse order.
  EXPECT_EQ(tail, std::string("D2\0Mon\0Tarn_2\0Desc 1\0Mon A\0IP_1\0", strings));
  // Between the structures and the strings: zeros.
  for (std::size_t i = 2 * sizeof(PORT_INFO_2); i < 200 - strings; ++i) ASSERT_EQ(buf[i], 0) << i;
  PORT_INFO_2 p[2];
  std::memcpy(p, buf.data(), sizeof p);
  // The first port name takes the last 5 bytes, and the monitor name and description sit just
  // below it.
  EXPECT_EQ(p[0].pPortName, base + 200 - 5);
  EXPECT_EQ(p[0].pMonitorName, base + 200 - 5 - 6);
  EXPECT_EQ(p[0].pDescription, base + 200 - 5 - 6 - 7);
  // 18 is the three strings of the first structure (5 + 6 + 7); the second port name sits just
  // below them.
  EXPECT_EQ(p[1].pPortName, base + 200 - 18 - 7);
  EXPECT_STREQ(p[1].pMonitorName, "Mon");
  EXPECT_STREQ(p[1].pDescription, "D2");
  EXPECT_EQ(p[0].fPortType, 3u);
  // The 0xFF reserved byte is widened as a signed value, so it becomes 0xFFFFFFFF.
  EXPECT_EQ(p[0].Reserved, 0xFFFFFFFFu);
  EXPECT_EQ(p[1].fPortType, 3u);
}

TEST_F(ClientApi, EnumPortsLevel1AndTheSizeTheCallerReallyNeeds) {
  fake_.packedPorts = packed({"IP_1", "Tarn_2"}, false);
  fake_.portCount = 2;   // the server asks for 12 + 8 = 20 bytes (4-byte pointers)
  // Two PORT_INFO_1 structures plus the strings "IP_1" and "Tarn_2" with NULs, 5 + 7 bytes.
  const DWORD exact = static_cast<DWORD>(2 * sizeof(PORT_INFO_1) + 5 + 7);
  struct Case {
    DWORD size;
    BOOL ok;
    DWORD error;
    int serverCalls;
  } cases[] = {
      {0, FALSE_, ERROR_INSUFFICIENT_BUFFER, 2},          // refused by the server: asked again for the count
      {20, FALSE_, ERROR_INSUFFICIENT_BUFFER, 1},         // enough for the server, not for this platform
      {exact - 1, FALSE_, ERROR_INSUFFICIENT_BUFFER, 1},
      {exact, TRUE_, ERROR_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    const int before = fake_.calls();
    // One spare 0xCC byte past the caller's size shows whether anything is written beyond it.
    std::vector<BYTE> buf(c.size + 1, 0xCC);
    // 99 checks that a failure resets the count to 0.
    DWORD needed = 0, count = 99;
    EXPECT_EQ(enumPorts(nullptr, 1, buf.data(), c.size, &needed, &count), c.ok) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    EXPECT_EQ(needed, exact) << c.size;
    EXPECT_EQ(fake_.calls() - before, c.serverCalls) << c.size;
    EXPECT_EQ(fake_.seen().numbers[0], 0u) << "a null name is passed with length 0";
    if (c.ok) {
      EXPECT_EQ(count, 2u);
      const char* base = reinterpret_cast<const char*>(buf.data());
      // The last 12 bytes hold "Tarn_2" and then "IP_1", written downward from the end.
      EXPECT_EQ(std::string(base + exact - 12, 12), std::string("Tarn_2\0IP_1\0", 12));
      PORT_INFO_1 p[2];
      std::memcpy(p, buf.data(), sizeof p);
      EXPECT_EQ(p[0].pName, base + exact - 5);
      EXPECT_EQ(p[1].pName, base + exact - 12);
      EXPECT_EQ(buf[exact], 0xCC) << "nothing written past the caller's size";
    } else {
      EXPECT_EQ(count, 0u);
    }
  }
}

TEST_F(ClientApi, EnumPortsFailures) {
  DWORD needed = 0, count = 0;
  BYTE buf[64];
  // Level 3 is refused before any server call, with ERROR_INVALID_LEVEL.
  EXPECT_FALSE(enumPorts(nullptr, 3, buf, sizeof buf, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_EQ(fake_.calls(), 0) << "no call for a bad level";

  fake_.hr = HRESULT_RPC_SERVER_UNAVAILABLE;
  EXPECT_FALSE(enumPorts(nullptr, 1, buf, sizeof buf, &needed, &count));
  // enumPorts reports any failed call as ERROR_BUSY, unlike the other port functions, which pass
  // the server's code on.
  EXPECT_EQ(GetLastError(), ERROR_BUSY) << "any failed call reports 170 here";

  fake_.hr = S_OK;
  // A status the server reports passes through unchanged as the last error.
  fake_.rc = ERROR_NOT_READY;
  EXPECT_FALSE(enumPorts(nullptr, 1, buf, sizeof buf, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  // A reply whose strings run past the buffer is refused, not read beyond it.
  fake_.rc = 0;
  // Four bytes with no NUL cannot hold three names, so the reply is rejected with
  // ERROR_INVALID_DATA.
  fake_.packedPorts = {'A', 'B', 'C', 'D'};
  fake_.portCount = 3;
  fake_.serverBytesNeeded = 4;
  EXPECT_FALSE(enumPorts(nullptr, 1, buf, 4, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

// ---- the other port functions ------------------------------------------------------

TEST_F(ClientApi, PortFunctionsPassTheirArgumentsAndReportThroughTheLastError) {
  fake_.handle = 7;
  DWORD handle = 0;
  ASSERT_TRUE(openPort("IP_1", &handle));
  EXPECT_EQ(handle, 7u);
  EXPECT_EQ(fake_.seen().texts[0], "IP_1");
  fake_.rc = ERROR_INVALID_HANDLE;
  handle = 0;
  // A failed open leaves the caller's handle at its old value.
  EXPECT_FALSE(openPort("nope", &handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(handle, 0u) << "the handle is stored only on success";
  fake_.rc = 0;

  // Document name and raw flag from the document record.
  char name[] = "page.prn";
  char raw[] = "RAW";
  // Level 2 with DI_MODE_RAW gives raw flag 1; any other mode, level 1, or a null record gives 0.
  DOC_INFO_2 rawJob{name, nullptr, raw, DI_MODE_RAW, 0};
  DOC_INFO_2 other{name, nullptr, raw, 1, 0};
  DOC_INFO_1 level1{name, nullptr, raw};
  struct Case {
    DWORD level;
    const BYTE* info;
    std::string document;
    DWORD rawFlag;
  } cases[] = {
      {2, reinterpret_cast<const BYTE*>(&rawJob), "page.prn", 1},
      {2, reinterpret_cast<const BYTE*>(&other), "page.prn", 0},
      {1, reinterpret_cast<const BYTE*>(&level1), "page.prn", 0},
      {2, nullptr, "test", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(startDocPort(7, "Printer", 42, c.level, c.info));
    FakeComponent::Seen s = fake_.seen();
    EXPECT_EQ(s.texts, (std::vector<std::string>{"Printer", c.document}));
    // The fourth number is 1 on this spooler path, where tarnStartDoc passes 0.
    EXPECT_EQ(s.numbers, (std::vector<DWORD>{7, 42, c.level, 1, c.rawFlag}));
  }
  // A null document name, like a null record, is sent as "test".
  DOC_INFO_1 unnamed{nullptr, nullptr, raw};
  ASSERT_TRUE(startDocPort(7, "Printer", 1, 1, reinterpret_cast<const BYTE*>(&unnamed)));
  EXPECT_EQ(fake_.seen().texts[1], "test");

  DWORD written = 99;
  const BYTE data[] = {'a', 'b', 'c'};
  ASSERT_TRUE(writePort(7, data, 3, &written));
  EXPECT_EQ(written, 3u);
  // The fake records written bytes as text, so "abc" shows the data passed through unchanged.
  EXPECT_EQ(fake_.seen().texts[0], "abc");
  ASSERT_TRUE(endDocPort(7));
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{7, 1}));

  fake_.rc = kErrorIoDevice;
  EXPECT_FALSE(writePort(7, data, 3, &written));
  EXPECT_EQ(GetLastError(), kErrorIoDevice);
  EXPECT_FALSE(fullRefresh(1));
  // fullRefresh fails with the same server status and passes its argument on.
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{1}));

  // The server process gone: its code reaches the caller.
  fake_.rc = 0;
  fake_.hr = HRESULT_RPC_SERVER_UNAVAILABLE;
  // Unary plus turns each capture-less lambda into a function pointer, so the initializer list has
  // one element type.
  for (auto call : {+[] { return writePort(7, reinterpret_cast<const BYTE*>("x"), 1, nullptr); },
                    +[] { return endDocPort(7); }, +[] { return startDocPort(7, "P", 1, 1, nullptr); },
                    +[] { return deletePort("IP_1"); }}) {
    SetLastError(0);
    EXPECT_FALSE(call());
    // These port functions pass the RPC code on through the last error, unlike enumPorts.
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  }
  fake_.hr = S_OK;
  const int before = fake_.calls();
  // closePort succeeds for any handle without calling the server.
  EXPECT_TRUE(closePort(12345)) << "even a handle never opened";
  EXPECT_EQ(fake_.calls(), before) << "closePort calls nobody";
  EXPECT_TRUE(deletePort("IP_1"));
}

// ---- application functions -----------------------------------------------------

TEST_F(ClientApi, ApplicationFunctionsPassTheirArgumentsAsTheServerExpects) {
  BYTE buf[8] = {};
  DWORD needed = 0;
  fake_.payload = {1, 2};
  EXPECT_EQ(tarnQueryCache(9, buf, sizeof buf, &needed), 0u);
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{9, sizeof buf})) << "size and buffer change places";
  // 2 is the size of the fake's two-byte payload.
  EXPECT_EQ(needed, 2u);
  EXPECT_EQ(buf[1], 2);

  DWORD replySize = sizeof buf;
  EXPECT_EQ(exchangeNPAData(65541, reinterpret_cast<const BYTE*>("req"), 3, buf, &replySize), 0u);
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{5, 3, sizeof buf})) << "the low 16 bits of the handle";
  EXPECT_EQ(fake_.seen().texts[0], "req");
  // The reply size reports the payload's 2 bytes, not the 8-byte capacity.
  EXPECT_EQ(replySize, 2u);
  replySize = 1;
  // A capacity of 1 against a 2-byte answer fails, and the size is still reported.
  EXPECT_EQ(exchangeNPAData(5, reinterpret_cast<const BYTE*>("r"), 1, buf, &replySize), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(replySize, 2u);

  EXPECT_EQ(tarnStartDoc(3, "doc"), 0u);
  EXPECT_EQ(fake_.seen().texts, (std::vector<std::string>{"FromApplication", "doc"}));
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{3, 0, 0, 0, 0}));
  const int before = fake_.calls();
  EXPECT_EQ(tarnStartDoc(3, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fake_.calls(), before) << "no call without a document name";
  EXPECT_EQ(tarnEndDoc(3), 0u);
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{3, 0}));

  EXPECT_EQ(setAdapterIpAddress(4, "0010f0000001", "127.0.0.9"), 0u);
  EXPECT_EQ(fake_.seen().texts, (std::vector<std::string>{"0010f0000001", "127.0.0.9"}));
  EXPECT_EQ(setTrueEndOfJobMode(4, 1000, 45000), 0u);
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{4, 1000, 45000}));

  // Status values and mapped results.
  fake_.rc = ERROR_NOT_READY;
  EXPECT_EQ(captureDevice(4), ERROR_NOT_READY);
  EXPECT_EQ(releaseDevice(4), ERROR_NOT_READY);
  fake_.hr = static_cast<HRESULT>(0x80070032);
  // 0x80070032 maps to its low 16 bits, 50, which is ERROR_NOT_SUPPORTED.
  EXPECT_EQ(resetFactoryDefaults(4), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(pingAdapter(4), ERROR_NOT_SUPPORTED);
  fake_.hr = ERROR_NOT_SUPPORTED;   // the mode setters answer with the device's code itself
  EXPECT_EQ(setJobCancelMode(4, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(setJobControlMode(4, 1), ERROR_NOT_SUPPORTED);

  // Reserved entry points call nobody.
  const int calls = fake_.calls();
  EXPECT_EQ(tarnUnregisterApp(7), 7u);
  EXPECT_EQ(tarnRegisterApp(1, 2), 0u);
  EXPECT_EQ(tarnExchangeData(1, 2, 3, 4, 5), 0u);
  EXPECT_EQ(tarnSend(1, 2, 3, 4), 0u);
  EXPECT_EQ(tarnGetPayload(1, 2, 3), 0u);
  EXPECT_EQ(fake_.calls(), calls);
}

TEST_F(ClientApi, EnumAllReadsOneRecordPerFinishedLine) {
  const std::string device =
      "class=TarnDevice;ip=127.0.0.21;macAddr=0010f0000001;nickname=nick;port=IP_1;handle=3;ModelNumber=79168001;"
      "ModelName=Quillon K31;broadcast=1;network=2;teojInterval=0;teojTimeout=0;";
  struct Case {
    std::string text;
    int callbacks;
    bool firstNull;
  } cases[] = {
      {"", 0, false},
      {device + "\n", 1, false},
      {device + "\n" + device, 1, false},                   // the second line has no newline
      {"class=InvalidDevice;port=x;handle=1;\n" + device + "\n", 2, true},
      {"class=TarnDevice\n", 1, true},                     // "class" without its ";" is never found
      {"\n\n", 2, true},
  };
  for (const Case& c : cases) {
    gEnumerated.clear();
    fake_.text = c.text.c_str();
    EXPECT_EQ(enumAll(&remember), 0u) << c.text;
    ASSERT_EQ(static_cast<int>(gEnumerated.size()), c.callbacks) << c.text;
    if (c.callbacks > 0) {
      EXPECT_EQ(gEnumerated[0].isNull, c.firstNull) << c.text;
    }
  }
  gEnumerated.clear();
  std::string keep = device + "\n";
  fake_.text = keep.c_str();
  ASSERT_EQ(enumAll(&remember), 0u);
  const Enumerated& e = gEnumerated.at(0);
  EXPECT_EQ(e.handle, 3);
  EXPECT_EQ(e.port, "IP_1");
  EXPECT_EQ(e.ip, "127.0.0.21");
  EXPECT_EQ(e.mac, "0010f0000001");
  EXPECT_EQ(e.nickname, "") << "the nickname is never filled";
  EXPECT_EQ(e.className, "TarnDevice");
  EXPECT_EQ(e.model, 79168001);
  EXPECT_EQ(e.modelName, "Quillon K31");
  // The five reserved words as the record reports them for this line.
  EXPECT_EQ(e.fixed, (std::vector<DWORD>{8, 0, 512, 0, 1}));

  // Absent keys and odd numbers.
  gEnumerated.clear();
  // The handle parses as signed, giving -2. Only the leading digits of "12abc" count, giving 12,
  // and an absent port gives "".
  keep = "class=TarnDevice;handle=-2;ModelNumber=12abc;\n";
  fake_.text = keep.c_str();
  ASSERT_EQ(enumAll(&remember), 0u);
  EXPECT_EQ(gEnumerated.at(0).handle, -2);
  EXPECT_EQ(gEnumerated.at(0).model, 12);
  EXPECT_EQ(gEnumerated.at(0).port, "");

  fake_.hr = HRESULT_RPC_SERVER_UNAVAILABLE;
  EXPECT_EQ(enumAll(&remember), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ClientApi, EnumSpecificPort) {
  std::string keep = "class=TarnDevice;port=IP_1;handle=3;";
  fake_.text = keep.c_str();
  fake_.count = 1;
  // The name reaches the server as given; "ip_1" is not case-adjusted.
  EXPECT_EQ(tarnEnumSpecificPort("ip_1", 0, &remember), 0u);
  EXPECT_EQ(fake_.seen().texts[0], "ip_1");
  ASSERT_EQ(gEnumerated.size(), 1u);
  EXPECT_EQ(gEnumerated[0].handle, 3);

  gEnumerated.clear();
  // A successful call with count 0 finds nothing and returns ERROR_UNKNOWN_PORT without a
  // callback.
  fake_.count = 0;
  EXPECT_EQ(tarnEnumSpecificPort("none", 0, &remember), ERROR_UNKNOWN_PORT);
  EXPECT_TRUE(gEnumerated.empty());
  // An empty name is still sent, as "".
  EXPECT_EQ(tarnEnumSpecificPort(std::string(), 0, &remember), ERROR_UNKNOWN_PORT);
  EXPECT_EQ(fake_.seen().texts[0], "");
  fake_.hr = HRESULT_RPC_SERVER_UNAVAILABLE;
  EXPECT_EQ(tarnEnumSpecificPort("none", 0, &remember), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(ClientApi, DiscoverySubnetList) {
  EXPECT_EQ(setDiscoverySubnetIpList({"127.1.0.0", "0.0.0.0", "127.2.0.0"}), 0u);
  EXPECT_EQ(fake_.seen().texts[0], "127.1.0.0;0.0.0.0;127.2.0.0;");
  EXPECT_EQ(fake_.seen().numbers[0], 3u);
  EXPECT_EQ(setDiscoverySubnetIpList({}), 0u);
  EXPECT_EQ(fake_.seen().texts[0], "");
  EXPECT_EQ(fake_.seen().numbers[0], 0u);

  const std::string list = "127.1.0.0;127.2.0.0;";
  fake_.text = list.c_str();
  fake_.count = 2;
  char buf[64];
  DWORD needed = 0, entries = 0;
  std::memset(buf, 'x', sizeof buf);
  // 20 bytes is one short of the 21 that include the NUL.
  EXPECT_EQ(getDiscoverySubnetIpList(buf, static_cast<DWORD>(list.size()), &needed, &entries),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, list.size() + 1);
  EXPECT_EQ(buf[0], 'x') << "nothing copied into a short buffer";
  EXPECT_EQ(getDiscoverySubnetIpList(buf, static_cast<DWORD>(list.size() + 1), &needed, &entries), 0u);
  EXPECT_STREQ(buf, list.c_str());
  EXPECT_EQ(entries, 2u);

  fake_.count = 0;
  // A count of 0 reports an empty list: success with bytesNeeded 0.
  EXPECT_EQ(getDiscoverySubnetIpList(buf, sizeof buf, &needed, &entries), 0u);
  EXPECT_EQ(needed, 0u);
  // A failed call is not an empty list.
  fake_.hr = HRESULT_RPC_SERVER_UNAVAILABLE;
  EXPECT_EQ(getDiscoverySubnetIpList(buf, sizeof buf, &needed, &entries), RPC_S_SERVER_UNAVAILABLE);
}

// ---- the call limit --------------------------------------------------------------

// Operations that finish after the export gave up write only into storage of
// their own: the caller's buffers are released (or kept) untouched.
TEST_F(ClientApi, LateOperationsNeverWriteIntoTheCallersStorage) {
  ::setenv("QUL_TARNCLIENT_CALL_MS", "150", 1);
  // Results are prepared for every held operation. Success must come from the exports' own storage
  // and not from late writes.
  fake_.payload = std::vector<BYTE>(64, 0xAB);
  fake_.packedPorts = packed({"IP_1"}, false);
  fake_.portCount = 1;
  fake_.handle = 5;
  const std::string text = "class=TarnDevice;port=IP_1;handle=3;\n";
  fake_.text = text.c_str();
  fake_.count = 1;
  // Holds every fake operation until release(), so each export reaches its 150 ms limit.
  fake_.hold();
  auto start = std::chrono::steady_clock::now();
  {
    auto cache = std::make_unique<BYTE[]>(64);
    DWORD needed = 77;
    EXPECT_EQ(tarnQueryCache(1, cache.get(), 64, &needed), ERROR_BUSY);
    // The caller's size stays 77 because the unfinished call wrote only its own field.
    EXPECT_EQ(needed, 77u);
  }   // released: a late write here would be a use after free
  std::vector<BYTE> kept(64, 0);
  DWORD replySize = 64;
  EXPECT_EQ(exchangeNPAData(1, reinterpret_cast<const BYTE*>("q"), 1, kept.data(), &replySize), ERROR_BUSY);
  EXPECT_EQ(enumAll(&remember), ERROR_BUSY);
  EXPECT_EQ(tarnEnumSpecificPort("IP_1", 0, &remember), ERROR_BUSY);
  DWORD handle = 0;
  EXPECT_FALSE(openPort("IP_1", &handle));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  {
    auto ports = std::make_unique<BYTE[]>(64);
    DWORD needed = 0, count = 0;
    EXPECT_FALSE(enumPorts(nullptr, 1, ports.get(), 64, &needed, &count));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
  }
  EXPECT_FALSE(deletePort("IP_1"));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_FALSE(fullRefresh(0));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  DWORD written = 5;
  EXPECT_EQ(tarnWrite(1, reinterpret_cast<const BYTE*>("data"), 4, &written), ERROR_BUSY);
  // tarnWrite sets the caller's count to 0 when its call did not finish.
  EXPECT_EQ(written, 0u);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Nine calls at 150 ms each stay well under 20 seconds; only a wait without a limit would exceed
  // it.
  EXPECT_LT(elapsed, std::chrono::seconds(20)) << "each export gave up at its limit";

  fake_.release();
  // Nine held operations: query cache, NPA exchange, enumAll, specific port, openPort, enumPorts,
  // deletePort, fullRefresh and tarnWrite.
  ASSERT_TRUE(fake_.waitFinished(9)) << "the held operations finish and write their results";
  EXPECT_EQ(kept, std::vector<BYTE>(64, 0));
  EXPECT_EQ(replySize, 64u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(gEnumerated.empty()) << "late results are discarded";
  // Their threads let go of the component once done.
  EXPECT_TRUE(fake_.waitReferences(0));
}

TEST_F(ClientApi, CallLimitIsThreeMinutesUnlessTheTestSettingSaysOtherwise) {
  // 180000 ms is three minutes.
  EXPECT_EQ(kCallLimitMs, 180000u);
  EXPECT_EQ(callLimitMs(), 180000u);
  ::setenv("QUL_TARNCLIENT_CALL_MS", "250", 1);
  EXPECT_EQ(callLimitMs(), 250u);
  ::setenv("QUL_TARNCLIENT_CALL_MS", "fast", 1);
  // A value that is not a number falls back to the built-in limit.
  EXPECT_EQ(callLimitMs(), 180000u) << "a value that is no number is ignored";
}

// ---- no binding ------------------------------------------------------------------------

TEST_F(ClientApi, CallsWithoutABoundServerFailWithBusyAndAMessage) {
  // With no component bound, each TarnComponentPtr logs an error and shows a message box, and no
  // fake method runs.
  TarnComponentPtr::clearTarnComponent(&fake_);
  EXPECT_EQ(pingAdapter(1), ERROR_BUSY);
  DWORD written = 0;
  EXPECT_FALSE(writePort(1, reinterpret_cast<const BYTE*>("x"), 1, &written));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_EQ(fake_.calls(), 0);
  // The message box text lands in messagebox.log under the run directory, prefixed with its title.
  EXPECT_NE(slurp(hostroot::runDir() / "messagebox.log")
                .find("TARN Debug: ERROR, Please Log: TarnComponentPtr::TarnComponentPtr(), pTarnComponent == NULL"),
            std::string::npos);
  EXPECT_NE(slurp(Logger::logFilePath()).find("TarnComponentPtr::TarnComponentPtr(): pTarnComponent == NULL"),
            std::string::npos);
}

// ---- events -------------------------------------------------------------------------------

std::vector<TarnEvent> gEvents;
std::vector<std::vector<BYTE>> gPayloads;
std::vector<bool> gPayloadNull;
void onEvent(TarnEvent* e) {
  gEvents.push_back(*e);
  gPayloadNull.push_back(e->payload == nullptr);
  // The payload is copied at once. A null payload is recorded separately, so null and empty can be
  // told apart.
  gPayloads.emplace_back(e->payload, e->payload ? e->payload + e->length : e->payload);
}

// Each word is written as four little-endian bytes, and the raw tail follows.
std::vector<BYTE> block(std::initializer_list<DWORD> words, std::vector<BYTE> tail = {}) {
  std::vector<BYTE> out;
  for (DWORD w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(w >> (8 * i)));
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST_F(ClientApi, RegistrationAndEventDelivery) {
  DWORD port = 3, type = 1;
  // 0x80070057 is E_INVALIDARG; the null callback is refused without any server call.
  EXPECT_EQ(registerForEvents(&port, nullptr, &type), 0x80070057u);
  EXPECT_EQ(fake_.calls(), 0);
  ASSERT_EQ(registerForEvents(&port, &onEvent, &type), 0u);
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{3, 1}));
  ASSERT_EQ(fake_.sink(), static_cast<IUnknown*>(&EventSink::instance()));
  EXPECT_EQ(unregisterForEvents(&port, &type), 0u);
  EXPECT_EQ(fake_.seen().numbers, (std::vector<DWORD>{3, 1, 4321})) << "the client id the server gave";

  gEvents.clear();
  gPayloads.clear();
  gPayloadNull.clear();
  ITarnEventSink& sink = EventSink::instance();
  struct Case {
    std::vector<BYTE> bytes;
    bool delivered;
    TarnEvent expect;
    bool payloadNull;
    std::vector<BYTE> payload;
  } cases[] = {
      {block({3, 1, 2, 0}), true, {2, 1, 0, 3, nullptr}, true, {}},
      {block({3, 14, 4}, {0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0}), true, {0, 14, 4, 3, nullptr}, false,
       {0x0D, 0x0C, 0x0B, 0x0A}},
      {block({5, 2, 0, 0}), true, {0, 2, 0, 5, nullptr}, false, {}},   // empty payload, own copy
      {block({5, 14, 1000}, {1, 2}), false, {}, false, {}},            // claims more than came
      {block({5, 1}), false, {}, false, {}},                           // shorter than its header
  };
  for (const Case& c : cases) {
    const std::size_t before = gEvents.size();
    EXPECT_EQ(sink.OnEvent(c.bytes.data(), static_cast<DWORD>(c.bytes.size())), S_OK);
    ASSERT_EQ(gEvents.size(), before + (c.delivered ? 1 : 0));
    if (!c.delivered) continue;
    const TarnEvent& e = gEvents.back();
    EXPECT_EQ(e.value, c.expect.value);
    EXPECT_EQ(e.type, c.expect.type);
    EXPECT_EQ(e.length, c.expect.length);
    EXPECT_EQ(e.portHandle, c.expect.portHandle);
    EXPECT_EQ(gPayloadNull.back(), c.payloadNull);
    EXPECT_EQ(gPayloads.back(), c.payload);
  }
  // Without a callback the event is dropped.
  EventSink::instance().setCallback(nullptr);
  const std::vector<BYTE> b = block({3, 1, 0, 0});
  EXPECT_EQ(sink.OnEvent(b.data(), 16), S_OK);
  // Still 3, the three delivered cases, because the event without a callback was dropped.
  EXPECT_EQ(gEvents.size(), 3u);

  // The sink answers IUnknown and the event-sink id only.
  void* object = nullptr;
  const ULONG refs = EventSink::instance().references();
  EXPECT_EQ(sink.QueryInterface(currentIdentifiers().eventSinkIid, &object), S_OK);
  EXPECT_EQ(object, &sink);
  EXPECT_EQ(sink.QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // A successful QueryInterface adds one reference, and the Release below returns it.
  EXPECT_EQ(EventSink::instance().references(), refs + 1);
  sink.Release();
}

// ---- the trace -------------------------------------------------------------------------

TEST_F(ClientApi, TraceLinesOnlyWhenLoggingIsOn) {
  const std::string local = std::string(settings::kSettingsRoot) + "Local\\qnmo";
  registry::setString(HKEY_LOCAL_MACHINE, local + "\\Runtime", "ServerCLSID", "{00000000-0000-0000-0000-000000000000}");
  DWORD h = 0;
  ASSERT_TRUE(openPort("IP_1", &h));
  // With logging off, the entry trace writes nothing.
  EXPECT_EQ(slurp(Logger::logFilePath()).find("openPort[W]: entering"), std::string::npos);

  // startLog=1 under the installation's Logger key turns logging on; Logger::reset makes it reread
  // the setting.
  registry::setDword(HKEY_LOCAL_MACHINE, local + "\\Logger", "startLog", 1);
  Logger::reset();
  ASSERT_TRUE(openPort("IP_1", &h));
  const std::string log = slurp(Logger::logFilePath());
  // The line carries the component name in a padded column, then the function name with its
  // message.
  EXPECT_NE(log.find("COM Client           | openPort[W]: entering"), std::string::npos) << log;
}

// ---- the binding ---------------------------------------------------------------------

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::setInstallationPrefix("qnmo");
    Logger::reset();
  }
  void TearDown() override { Logger::reset(); }
  testing_support::TempRoot root_;
};

TEST_F(Binding, IdentifiersComeFromTheRuntimeSettings) {
  const std::string runtimeKey = std::string(settings::kSettingsRoot) + "Local\\qnmo\\Runtime";
  try {
    readServerIdentifiers("qnmo");
    FAIL() << "no Runtime key";
  } catch (const OSException& e) {
    // Without the Runtime key the registry error is thrown unchanged.
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
  }
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerCLSID", "{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D51}");
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerIID", "{0C7F3A11-55E2-4B6D-8F21-9E3A1B2C4D51}");
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "EventSinkIID", "not a guid");
  try {
    readServerIdentifiers("qnmo");
    FAIL() << "a bad identifier";
  } catch (const OSException& e) {
    // The bad EventSinkIID is read third; its parse failure is thrown as the low 16 bits of
    // CO_E_CLASSSTRING.
    EXPECT_EQ(e.code(), static_cast<DWORD>(CO_E_CLASSSTRING) & 0xFFFF);
  }
  // Lower-case text parses too, and the identifier prints back in upper case.
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "EventSinkIID", "{0c7f3a12-55e2-4b6d-8f21-9e3a1b2c4d51}");
  const ServerIdentifiers ids = readServerIdentifiers("qnmo");
  EXPECT_EQ(guidToString(ids.serverClsid), "{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D51}");
  EXPECT_EQ(guidToString(ids.eventSinkIid), "{0C7F3A12-55E2-4B6D-8F21-9E3A1B2C4D51}");
}

TEST_F(Binding, ServerNotRegisteredFailsAndTheNextInitializeTriesAgain) {
  // Without the identifiers nothing is started.
  EXPECT_FALSE(Initialize());
  // Reading the identifiers failed, so no loader thread was started and the count went back to 0.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(initCount(), 0);

  const std::string runtimeKey = std::string(settings::kSettingsRoot) + "Local\\qnmo\\Runtime";
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerCLSID", "{0C7F3A10-55E2-4B6D-8F21-9E3A1B2C4D99}");
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "ServerIID", "{0C7F3A11-55E2-4B6D-8F21-9E3A1B2C4D51}");
  registry::setString(HKEY_LOCAL_MACHINE, runtimeKey, "EventSinkIID", "{0C7F3A12-55E2-4B6D-8F21-9E3A1B2C4D51}");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(Initialize());
    // Each attempt reads the identifiers again and starts a new loader. Both report the low 16
    // bits of REGDB_E_CLASSNOTREG and leave the count at 0.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(REGDB_E_CLASSNOTREG) & 0xFFFF);
    EXPECT_EQ(initCount(), 0);
  }
  const std::string log = slurp(Logger::logFilePath());
  std::size_t first = log.find("CoCreateInstance: return: 0x80040154");
  ASSERT_NE(first, std::string::npos) << log;
  // The second CoCreateInstance line shows the failed first attempt left nothing behind to block a
  // retry.
  EXPECT_NE(log.find("CoCreateInstance: return: 0x80040154", first + 1), std::string::npos) << "tried again";
  EXPECT_NE(log.find("Initialize(): loadServerThread failed!"), std::string::npos);
  EXPECT_EQ(log.find("Initialize(): Entering"), std::string::npos) << "trace lines only with logging on";
  EXPECT_EQ(log.find("LoadServerRunnable::run(): Entering"), std::string::npos);

  // Uninitialize without a binding does nothing.
  Uninitialize();
  // The count was already 0, so Uninitialize leaves it there and signals no loader.
  EXPECT_EQ(initCount(), 0);
}

}  // namespace
}  // namespace qul::tarn
