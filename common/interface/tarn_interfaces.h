// The interfaces between the server's component and its clients.
//
// ITarnComponent's method order is the contract between the deliverables:
// proxies and stubs number the methods from 1 in this order. Texts are 8-bit,
// NUL-terminated; texts returned through char** are allocated with
// CoTaskMemAlloc by the callee and freed by the caller with CoTaskMemFree.
#pragma once

#include "platform/com/com.h"

namespace qul {

class ITarnComponent : public IUnknown {
 public:
  virtual HRESULT openPortEx(DWORD reserved1, DWORD reserved2, DWORD reserved3, DWORD* portHandle,
                             DWORD reserved5) = 0;                                                       // 1
  virtual HRESULT openPort(DWORD* rc, const char* portName, DWORD* portHandle) = 0;                      // 2
  virtual HRESULT deletePort(const char* portName) = 0;                                                  // 3
  virtual HRESULT closePort(DWORD reserved1, DWORD reserved2) = 0;                                       // 4
  virtual HRESULT enumTarnPorts(DWORD* rc, DWORD serverNameLength, const char* serverName, DWORD level,
                                DWORD bufferSize, BYTE* buffer, DWORD* bytesNeeded, DWORD* count) = 0;   // 5
  virtual HRESULT startDocPort(DWORD* rc, DWORD portHandle, const char* printerName, DWORD jobId, DWORD level,
                               const char* documentName, DWORD fromSpooler, DWORD raw) = 0;              // 6
  virtual HRESULT endDocPort(DWORD* rc, DWORD portHandle, DWORD fromSpooler) = 0;                        // 7
  virtual HRESULT writePort(DWORD* rc, DWORD portHandle, DWORD byteCount, const BYTE* data,
                            DWORD* written) = 0;                                                         // 8
  virtual HRESULT setJobCancelMode(DWORD portHandle, DWORD mode) = 0;                                    // 9
  virtual HRESULT setJobControlMode(DWORD portHandle, DWORD mode) = 0;                                   // 10
  virtual HRESULT Advise(REFIID iid, IUnknown* sink, DWORD portHandle, DWORD eventType,
                         DWORD* clientId) = 0;                                                           // 11
  virtual HRESULT Unadvise(DWORD portHandle, DWORD eventType, DWORD clientId) = 0;                       // 12
  virtual HRESULT setTrueEndOfJobMode(DWORD portHandle, DWORD interval, DWORD timeout) = 0;              // 13
  virtual HRESULT fullRefresh(DWORD* rc, DWORD createPorts) = 0;                                         // 14
  virtual HRESULT enumAll(char** text) = 0;                                                              // 15
  virtual HRESULT tarnEnumSpecificPort(const char* portName, char** text, DWORD* found) = 0;             // 16
  virtual HRESULT tarnQueryCache(DWORD portHandle, DWORD bufferSize, BYTE* buffer, DWORD* bytesNeeded) = 0;  // 17
  virtual HRESULT exchangeNPAData(DWORD portHandle, const BYTE* request, DWORD requestLength, BYTE* reply,
                                  DWORD* replySize) = 0;                                                 // 18
  virtual HRESULT resetFactoryDefaults(DWORD portHandle) = 0;                                            // 19
  virtual HRESULT setAdapterIpAddress(DWORD portHandle, const char* first, const char* second) = 0;      // 20
  virtual HRESULT pingAdapter(DWORD portHandle) = 0;                                                     // 21
  virtual HRESULT captureDevice(DWORD portHandle, DWORD* rc) = 0;                                        // 22
  virtual HRESULT releaseDevice(DWORD portHandle, DWORD* rc) = 0;                                        // 23
  virtual HRESULT setDiscoverySubnetIpList(const char* list, DWORD ignored) = 0;                         // 24
  virtual HRESULT getDiscoverySubnetIpList(char** text, DWORD* count) = 0;                               // 25
  virtual HRESULT prepareTarnForUninstall() = 0;                                                         // 26
  virtual HRESULT tarnFlushMWOBuffer(DWORD portHandle) = 0;                                              // 27
  virtual HRESULT getPortModelId(DWORD portHandle, DWORD* modelId) = 0;                                  // 28
  // The bytes of the port's current (or last) job the printer acknowledged;
  // fails with ERROR_NOT_SUPPORTED from a device that counts none.
  virtual HRESULT getAcknowledgedBytes(DWORD /*portHandle*/, DWORD* /*bytes*/) { return E_NOTIMPL; }    // 29

 protected:
  ~ITarnComponent() = default;
};

constexpr WORD kTarnComponentMethods = 29;

// Implemented by clients; the server calls OnEvent with a serialised event.
class ITarnEventSink : public IUnknown {
 public:
  virtual HRESULT OnEvent(const BYTE* buffer, DWORD size) = 0;   // 1

 protected:
  ~ITarnEventSink() = default;
};

// The identifiers used until an installation's Runtime settings name its own
// (the same values in the server and the client library).
namespace tarn {
constexpr CLSID kDefaultServerClsid = {0x6B1E5A40, 0x3C2D, 0x4F8E, {0x9A, 0x71, 0x2D, 0x5C, 0x0E, 0x4B, 0x7A, 0x11}};
constexpr IID kDefaultServerIid = {0x6B1E5A41, 0x3C2D, 0x4F8E, {0x9A, 0x71, 0x2D, 0x5C, 0x0E, 0x4B, 0x7A, 0x11}};
constexpr IID kDefaultEventSinkIid = {0x6B1E5A42, 0x3C2D, 0x4F8E, {0x9A, 0x71, 0x2D, 0x5C, 0x0E, 0x4B, 0x7A, 0x11}};
}  // namespace tarn

}  // namespace qul
