// The server's one COM object. Clients reach every port operation through its
// primary interface; it looks up the port's device in the device store and
// passes the call on, to the session table, the event manager or the
// settings. It is its own class factory and counts strong external
// connections, so that the server process ends when the last client is gone.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "server/component/component_environment.h"
#include "common/interface/tarn_interfaces.h"
#include "platform/sync/handle.h"

namespace qul::component {

class TarnComponent final : public ITarnComponent,
                            public IClassFactory,
                            public IExternalConnection,
                            public events::EventsComponent {
 public:
  explicit TarnComponent(ComponentEnvironment& environment);
  ~TarnComponent();
  TarnComponent(const TarnComponent&) = delete;
  TarnComponent& operator=(const TarnComponent&) = delete;

  // IUnknown (the object lives as long as the process: nothing is counted).
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // IClassFactory
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

  // IExternalConnection
  DWORD AddConnection(DWORD type, DWORD reserved) override;
  DWORD ReleaseConnection(DWORD type, DWORD reserved, BOOL lastReleaseCloses) override;

  // The primary interface.
  HRESULT openPortEx(DWORD r1, DWORD r2, DWORD r3, DWORD* portHandle, DWORD r5) override;
  HRESULT openPort(DWORD* rc, const char* portName, DWORD* portHandle) override;
  HRESULT deletePort(const char* portName) override;
  HRESULT closePort(DWORD r1, DWORD r2) override;
  HRESULT enumTarnPorts(DWORD* rc, DWORD serverNameLength, const char* serverName, DWORD level, DWORD bufferSize,
                        BYTE* buffer, DWORD* bytesNeeded, DWORD* count) override;
  HRESULT startDocPort(DWORD* rc, DWORD portHandle, const char* printerName, DWORD jobId, DWORD level,
                       const char* documentName, DWORD fromSpooler, DWORD raw) override;
  HRESULT endDocPort(DWORD* rc, DWORD portHandle, DWORD fromSpooler) override;
  HRESULT writePort(DWORD* rc, DWORD portHandle, DWORD byteCount, const BYTE* data, DWORD* written) override;
  HRESULT setJobCancelMode(DWORD portHandle, DWORD mode) override;
  HRESULT setJobControlMode(DWORD portHandle, DWORD mode) override;
  HRESULT Advise(REFIID iid, IUnknown* sink, DWORD portHandle, DWORD eventType, DWORD* clientId) override;
  HRESULT Unadvise(DWORD portHandle, DWORD eventType, DWORD clientId) override;
  HRESULT setTrueEndOfJobMode(DWORD portHandle, DWORD interval, DWORD timeout) override;
  HRESULT fullRefresh(DWORD* rc, DWORD createPorts) override;
  HRESULT enumAll(char** text) override;
  HRESULT tarnEnumSpecificPort(const char* portName, char** text, DWORD* found) override;
  HRESULT tarnQueryCache(DWORD portHandle, DWORD bufferSize, BYTE* buffer, DWORD* bytesNeeded) override;
  HRESULT exchangeNPAData(DWORD portHandle, const BYTE* request, DWORD requestLength, BYTE* reply,
                          DWORD* replySize) override;
  HRESULT resetFactoryDefaults(DWORD portHandle) override;
  HRESULT setAdapterIpAddress(DWORD portHandle, const char* first, const char* second) override;
  HRESULT pingAdapter(DWORD portHandle) override;
  HRESULT captureDevice(DWORD portHandle, DWORD* rc) override;
  HRESULT releaseDevice(DWORD portHandle, DWORD* rc) override;
  HRESULT setDiscoverySubnetIpList(const char* list, DWORD ignored) override;
  HRESULT getDiscoverySubnetIpList(char** text, DWORD* count) override;
  HRESULT prepareTarnForUninstall() override;
  HRESULT tarnFlushMWOBuffer(DWORD portHandle) override;
  HRESULT getPortModelId(DWORD portHandle, DWORD* modelId) override;
  HRESULT getAcknowledgedBytes(DWORD portHandle, DWORD* bytes) override;

  // EventsComponent: delivery of one event to one client's sink.
  void sendEvent(DWORD clientId, const events::Event& event) override;

  DWORD externalConnections() const { return connections_.load(); }
  std::size_t sinkCount();

 private:
  struct SinkEntry {
    DWORD clientId;
    ITarnEventSink* sink;
  };
  std::shared_ptr<devices::Device> device(DWORD portHandle) { return env_.deviceStore().get(portHandle); }
  void quitWhenLastGone(ULONG serverReferences);
  ITarnEventSink* takeSink(DWORD clientId);   // with a reference, or null

  ComponentEnvironment& env_;
  std::atomic<DWORD> connections_{0};
  std::atomic<DWORD> jobStartTick_{0};
  std::atomic<DWORD> jobBytes_{0};

  std::mutex sinkLock_;   // the sink list
  std::vector<SinkEntry> sinks_;
  DWORD nextClientId_ = 1;

  std::mutex refreshLock_;   // the "FullRefreshComplete" event handle
  HANDLE refreshEvent_ = nullptr;
};

// The Win32-to-HRESULT mapping of device results.
inline HRESULT mapDeviceResult(DWORD code) { return HRESULT_FROM_WIN32(code); }

}  // namespace qul::component
