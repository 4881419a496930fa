// The client library of the network print server (qnmotarnclient.so).
//
// Every program that talks to the server goes through these exports:
//  - Initialize / Uninitialize bind the library to the server; each
//    successful Initialize is paired with one Uninitialize.
//  - Port functions, with the semantics of a print-spooler port monitor: they
//    return TRUE or FALSE and leave the reason in the thread's last error
//    (qul::GetLastError()).
//  - Application functions: they return a 32-bit result code (0 = success,
//    otherwise a Win32 code; see the constants below).
//
// Every call runs one operation of the server's component on a worker thread
// of its own and waits at most 180 000 ms for it (QUL_ERROR_BUSY after that).
// The library is loaded by name (LoadLibrary + GetProcAddress); the function
// types below (the *Fn aliases) are the types to cast the addresses to.
//
// Three exports take standard-library objects and the enumeration callback
// receives an object with virtual accessors: callers of the application
// functions are built with the same compiler and standard library.
#pragma once

#include <list>
#include <string>

#include "platform/base/win32.h"
#include "platform/spooler/spooler.h"

namespace qul::tarn {

// Result codes (Win32) of the library.
constexpr DWORD QUL_ERROR_BUSY = 170;            // the call did not finish in time, or the server failed it
constexpr DWORD kErrorInvalidParameter = 87;     // tarnStartDoc without a document name
constexpr DWORD kErrorInsufficientBuffer = 122;  // a buffer too small; the bytes needed are reported
constexpr DWORD kErrorInvalidLevel = 124;        // enumPorts with a level other than 1 or 2
constexpr DWORD kErrorUnknownPort = 1796;        // tarnEnumSpecificPort found no device of that name
constexpr DWORD kErrorServerUnavailable = 1722;  // the server process has gone away
constexpr DWORD kEInvalidArg = 0x80070057;       // registerForEvents without a callback (full 32-bit value)

// Event types of TarnEvent::type.
constexpr DWORD kEventNotification = 1;   // value = state code
constexpr DWORD kEventPowerOnReset = 2;   // alerts: payload bytes
constexpr DWORD kEventAlert4 = 4;
constexpr DWORD kEventAlert8 = 8;
constexpr DWORD kEventAlert = 14;

// State codes carried by notifications.
constexpr DWORD PRINTING_AND_OKAY = 0;
constexpr DWORD PRINTING_AND_ERROR = 1;
constexpr DWORD NOTPRINTING_AND_OKAY = 2;
constexpr DWORD NOTPRINTING_AND_ERROR = 3;

// enumPorts fills the caller's buffer as the spooler's PORT_INFO_1 and
// PORT_INFO_2 arrays of this platform (the structures from the start of the
// buffer, the strings they point at packed at its end); startDocPort reads
// DOC_INFO_1 or DOC_INFO_2 (a level-2 record whose mode is DI_MODE_RAW marks
// a raw job). The records are those of platform/spooler/spooler.h.

// What the enumeration callback sees of one adapter. The accessors between
// the port name and the nickname return fixed values that no caller needs;
// they keep the record usable through the shared device interface.
class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual const std::string& getMacAddress() = 0;
  virtual const std::string& getPortName() = 0;
  virtual WORD getReservedWord1() = 0;    // 8
  virtual WORD getReservedWord2() = 0;    // 0
  virtual DWORD getReservedDword() = 0;   // 512
  virtual WORD getReservedWord3() = 0;    // 0
  virtual WORD getReservedWord4() = 0;    // 1
  virtual const std::string& getNickname() = 0;
  virtual const std::string& getClassName() = 0;
  virtual const std::string& getModelName() = 0;
  virtual const std::int32_t* getModelNumber() = 0;
  virtual const std::string& getIpAddress() = 0;
  virtual std::int32_t getPortHandle() = 0;
};

// One adapter as the server describes it. Belongs to the library: valid only
// during the callback.
class TarnDeviceInfo final : public DeviceInfo {
 public:
  const std::string& getMacAddress() override { return macAddress; }
  const std::string& getPortName() override { return portName; }
  WORD getReservedWord1() override { return 8; }
  WORD getReservedWord2() override { return 0; }
  DWORD getReservedDword() override { return 512; }
  WORD getReservedWord3() override { return 0; }
  WORD getReservedWord4() override { return 1; }
  const std::string& getNickname() override { return nickname; }
  const std::string& getClassName() override { return className; }
  const std::string& getModelName() override { return modelName; }
  const std::int32_t* getModelNumber() override { return &modelNumber; }
  const std::string& getIpAddress() override { return ipAddress; }
  std::int32_t getPortHandle() override { return portHandle; }

  std::int32_t portHandle = 0;
  std::string portName;
  std::string ipAddress;     // dotted quad
  std::string macAddress;
  std::string nickname;      // always empty
  std::string className;     // "TarnDevice"
  std::int32_t modelNumber = 0;
  std::string modelName;
};

// One event as the event callback sees it. Belongs to the library: valid only
// during the callback.
struct TarnEvent {
  DWORD value;        // notifications: the state code; otherwise 0
  DWORD type;         // kEventNotification or an alert type
  DWORD length;       // alerts: number of payload bytes; otherwise 0
  DWORD portHandle;   // the port that reports
  BYTE* payload;      // alerts: a copy of the payload bytes; notifications: null
};

using EnumCallback = void (*)(TarnDeviceInfo* device);   // device may be null (a line that is no adapter)
using EventCallback = void (*)(TarnEvent* event);

}  // namespace qul::tarn

#define TARNCLIENT_API extern "C" __attribute__((visibility("default")))

// ---- binding ----------------------------------------------------------------
// True when the server's component is bound (the server is started when needed).
TARNCLIENT_API bool Initialize();
TARNCLIENT_API void Uninitialize();

// ---- port functions -----------------------------------------------------------
TARNCLIENT_API qul::BOOL enumPorts(const char* name, qul::DWORD level, qul::BYTE* ports, qul::DWORD bufferSize,
                                   qul::DWORD* bytesNeeded, qul::DWORD* countReturned);
TARNCLIENT_API qul::BOOL openPort(const char* portName, qul::DWORD* portHandle);
TARNCLIENT_API qul::BOOL startDocPort(qul::DWORD portHandle, const char* printerName, qul::DWORD jobId,
                                      qul::DWORD level, const qul::BYTE* docInfo);
TARNCLIENT_API qul::BOOL writePort(qul::DWORD portHandle, const qul::BYTE* data, qul::DWORD count,
                                   qul::DWORD* bytesWritten);
TARNCLIENT_API qul::BOOL endDocPort(qul::DWORD portHandle);
TARNCLIENT_API qul::BOOL closePort(qul::DWORD portHandle);
TARNCLIENT_API qul::BOOL deletePort(const char* portName);
TARNCLIENT_API qul::BOOL fullRefresh(qul::DWORD createPorts);

// ---- application functions ----------------------------------------------------
TARNCLIENT_API qul::DWORD enumAll(qul::tarn::EnumCallback callback);
TARNCLIENT_API qul::DWORD tarnEnumSpecificPort(std::string portName, qul::DWORD unused,
                                               qul::tarn::EnumCallback callback);
TARNCLIENT_API qul::DWORD tarnStartDoc(qul::DWORD portHandle, const char* documentName);
TARNCLIENT_API qul::DWORD tarnWrite(qul::DWORD portHandle, const qul::BYTE* data, qul::DWORD count,
                                    qul::DWORD* bytesWritten);
TARNCLIENT_API qul::DWORD tarnEndDoc(qul::DWORD portHandle);
TARNCLIENT_API qul::DWORD captureDevice(qul::DWORD portHandle);
TARNCLIENT_API qul::DWORD releaseDevice(qul::DWORD portHandle);
// Fills `buffer` with the adapter's last status payload (a key-length-data
// triplet block); 122 with `bytesNeeded` when the buffer is too small.
TARNCLIENT_API qul::DWORD tarnQueryCache(qul::DWORD portHandle, qul::BYTE* buffer, qul::DWORD bufferSize,
                                         qul::DWORD* bytesNeeded);
// Only the low 16 bits of the port handle reach the server. `replySize`: in,
// the reply buffer's size; out, the reply's size.
TARNCLIENT_API qul::DWORD exchangeNPAData(qul::DWORD portHandle, const qul::BYTE* request,
                                          qul::DWORD requestLength, qul::BYTE* reply, qul::DWORD* replySize);
TARNCLIENT_API qul::DWORD resetFactoryDefaults(qul::DWORD portHandle);
TARNCLIENT_API qul::DWORD setAdapterIpAddress(qul::DWORD portHandle, std::string macAddress, std::string ipAddress);
TARNCLIENT_API qul::DWORD pingAdapter(qul::DWORD portHandle);
TARNCLIENT_API qul::DWORD setJobCancelMode(qul::DWORD portHandle, qul::DWORD mode);
TARNCLIENT_API qul::DWORD setJobControlMode(qul::DWORD portHandle, qul::DWORD mode);
TARNCLIENT_API qul::DWORD setTrueEndOfJobMode(qul::DWORD portHandle, qul::DWORD interval, qul::DWORD timeout);
TARNCLIENT_API qul::DWORD setDiscoverySubnetIpList(const std::list<std::string>& subnets);
// The list as "a;b;c;" (each entry followed by ";").
TARNCLIENT_API qul::DWORD getDiscoverySubnetIpList(char* buffer, qul::DWORD bufferSize, qul::DWORD* bytesNeeded,
                                                   qul::DWORD* entryCount);
// Event type 1 registers for notifications, 14 for alerts. One callback per
// process: a registration replaces the earlier callback for every port.
TARNCLIENT_API qul::DWORD registerForEvents(qul::DWORD* portHandle, qul::tarn::EventCallback callback,
                                            qul::DWORD* eventType);
TARNCLIENT_API qul::DWORD unregisterForEvents(qul::DWORD* portHandle, qul::DWORD* eventType);
TARNCLIENT_API qul::DWORD prepareTarnForUninstall();
TARNCLIENT_API qul::DWORD tarnFlushMWOBuffer(qul::DWORD portHandle);
// The bytes of the port's current (or last) job the printer acknowledged, as
// opposed to those the port took into its buffers; 50 (not supported) from a
// device that learns nothing of what the printer took.
TARNCLIENT_API qul::DWORD tarnAcknowledgedBytes(qul::DWORD portHandle, qul::DWORD* bytes);

// ---- reserved entry points (no call, fixed answers) ---------------------------------
TARNCLIENT_API qul::DWORD tarnRegisterApp(qul::DWORD, qul::DWORD);
TARNCLIENT_API qul::DWORD tarnUnregisterApp(qul::DWORD value);
TARNCLIENT_API qul::DWORD tarnExchangeData(qul::DWORD, qul::DWORD, qul::DWORD, qul::DWORD, qul::DWORD);
TARNCLIENT_API qul::DWORD tarnSend(qul::DWORD, qul::DWORD, qul::DWORD, qul::DWORD);
TARNCLIENT_API qul::DWORD tarnGetPayload(qul::DWORD, qul::DWORD, qul::DWORD);

// Types of the exports, for callers that load the library by name.
namespace qul::tarn {
using InitializeFn = decltype(&::Initialize);
using UninitializeFn = decltype(&::Uninitialize);
using EnumPortsFn = decltype(&::enumPorts);
using OpenPortFn = decltype(&::openPort);
using StartDocPortFn = decltype(&::startDocPort);
using WritePortFn = decltype(&::writePort);
using EndDocPortFn = decltype(&::endDocPort);
using ClosePortFn = decltype(&::closePort);
using DeletePortFn = decltype(&::deletePort);
using FullRefreshFn = decltype(&::fullRefresh);
using AcknowledgedBytesFn = decltype(&::tarnAcknowledgedBytes);
}  // namespace qul::tarn
