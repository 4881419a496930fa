/*
 * Implements the server's COM object: its own class factory, an external-connection counter, and
 * the port interface that clients call. Each port call finds a device or print session by port
 * handle through ComponentEnvironment and returns the result in an output DWORD or an HRESULT.
 * Strong connections and LockServer share COM's server-process count, and the release that brings
 * it to zero posts the quit that ends the message loop. Advised sinks are kept in a list under
 * sinkLock_ with one reference each. Job counters are reset in startDocPort, grown by writePort,
 * and written to the profiler in endDocPort.
 */
#include "server/component/tarn_component.h"

#include <strings.h>

#include <cstring>

#include "common/settings/settings.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "server/model/printer_model.h"

namespace qul::component {

namespace {

constexpr const char* kLog = "TarnComponent";
constexpr const char* kSearchKey = "HBN1\\Search";
constexpr const char* kRefreshEventName = "FullRefreshComplete";
constexpr DWORD kErrorIoDevice = 1117;   // ERROR_IO_DEVICE

// A NUL-terminated copy in task memory; null when allocation fails.
char* taskCopy(const std::string& text) {
  // The copy includes the terminator; the caller frees it with CoTaskMemFree.
  char* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

}  // namespace

TarnComponent::TarnComponent(ComponentEnvironment& environment) : env_(environment) {}

TarnComponent::~TarnComponent() {
  // Each listed sink holds the one reference taken in Advise, and it is returned here for sinks
  // never unadvised.
  for (auto& entry : sinks_) entry.sink->Release();
  if (refreshEvent_ != nullptr) CloseHandle(refreshEvent_);
}

// ---- IUnknown, IClassFactory, IExternalConnection -------------------------

HRESULT TarnComponent::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The primary id is asked of the environment on every call, since it is read at start-up after
  // the component exists.
  if (iid == IID_IUnknown || iid == env_.primaryIid()) {
    *object = static_cast<ITarnComponent*>(this);
  } else if (iid == IID_IClassFactory) {
    *object = static_cast<IClassFactory*>(this);
  } else if (iid == IID_IExternalConnection) {
    *object = static_cast<IExternalConnection*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Every successful lookup adds a reference to this single object, whichever interface was
  // requested.
  AddRef();
  return S_OK;
}

HRESULT TarnComponent::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (outer != nullptr) {
    if (object) *object = nullptr;
    return CLASS_E_NOAGGREGATION;
  }
  // No new object is made: every client gets an interface on this same component.
  return QueryInterface(iid, object);
}

HRESULT TarnComponent::LockServer(BOOL lock) {
  if (lock) {
    CoAddRefServerProcess();
  } else if (CoReleaseServerProcess() == 0 && connections_.load() == 0) {
    // The quit is posted only when COM's server count reaches zero and no strong connection
    // remains.
    env_.postQuit();
  }
  return S_OK;
}

DWORD TarnComponent::AddConnection(DWORD type, DWORD) {
  // Weak connections are neither counted nor allowed to keep the server alive.
  if ((type & EXTCONN_STRONG) == 0) return 0;
  CoAddRefServerProcess();
  // Each strong connection also holds a server-process reference, which ReleaseConnection drops.
  return ++connections_;
}

DWORD TarnComponent::ReleaseConnection(DWORD type, DWORD, BOOL lastReleaseCloses) {
  if ((type & EXTCONN_STRONG) == 0) return 0;
  // When the last strong connection goes and the caller asks for it, the object's stubs are
  // disconnected from remaining proxies.
  if (--connections_ == 0 && lastReleaseCloses) CoDisconnectObject(static_cast<ITarnComponent*>(this), 0);
  // The process reference taken in AddConnection is dropped whatever lastReleaseCloses says.
  quitWhenLastGone(CoReleaseServerProcess());
  return 0;
}

void TarnComponent::quitWhenLastGone(ULONG serverReferences) {
  if (serverReferences == 0) env_.postQuit();
}

// ---- ports ----------------------------------------------------------------

HRESULT TarnComponent::openPortEx(DWORD, DWORD, DWORD, DWORD* portHandle, DWORD) {
  // Only logs; the handle is read, never set.
  Logger::log(kLog, LOG_TRACE, "openPortEx entry exit PortHandle=%u",
              static_cast<unsigned>(portHandle ? *portHandle : 0));
  return S_OK;
}

HRESULT TarnComponent::openPort(DWORD* rc, const char* portName, DWORD* portHandle) {
  const std::string name = portName ? portName : "";
  Logger::log(kLog, LOG_TRACE, "openPort entry PortName=%s", name.c_str());
  // A name that no device has yields ERROR_INVALID_HANDLE in rc, and the HRESULT stays S_OK either
  // way.
  DWORD result = ERROR_INVALID_HANDLE;
  DWORD handle = 0;
  if (env_.deviceStore().getPortHandle(name, &handle)) {
    if (portHandle) *portHandle = handle;
    result = ERROR_SUCCESS;
  }
  if (rc) *rc = result;
  Logger::log(kLog, LOG_TRACE, "openPort exit rc=%u PortHandle=%u", static_cast<unsigned>(result),
              static_cast<unsigned>(portHandle ? *portHandle : 0));
  return S_OK;
}

HRESULT TarnComponent::deletePort(const char* portName) {
  Logger::log(kLog, LOG_TRACE, "deletePort(): Entering ....");
  DWORD handle = 0;
  // A null or unknown name is ignored and still returns S_OK.
  if (portName != nullptr && env_.deviceStore().getPortHandle(portName, &handle)) env_.deviceStore().remove(handle);
  Logger::log(kLog, LOG_TRACE, "deletePort(): returning S_OK ....");
  return S_OK;
}

HRESULT TarnComponent::closePort(DWORD, DWORD) {
  Logger::log(kLog, LOG_TRACE, "closePort(): Entering and returning S_OK ....");
  return S_OK;
}

HRESULT TarnComponent::enumTarnPorts(DWORD* rc, DWORD, const char*, DWORD level, DWORD bufferSize, BYTE* buffer,
                                     DWORD* bytesNeeded, DWORD* count) {
  Logger::log(kLog, LOG_TRACE, "enumTarnPorts(): Entering ....");
  // Only devices of the installation's own model are listed, and that model also supplies the
  // level 2 monitor name and description.
  const DWORD modelId = env_.defaultModelId();
  std::string monitor;
  std::string description;
  {
    model::PrinterModel models;
    models.getPortMonitorName(modelId, &monitor);
    models.getPortDescription(modelId, &description);
  }
  Logger::log(kLog, LOG_INFO, "enumTarnPorts(): we are on 9x");
  DWORD result = 0;
  DWORD needed = 0;
  DWORD ports = 0;
  // Levels 1 and 2 are the only layouts; any other level gives ERROR_INVALID_PARAMETER, writes
  // nothing, and returns counts of 0.
  if (level != 1 && level != 2) {
    result = ERROR_INVALID_PARAMETER;
    Logger::log(kLog, LOG_TRACE, "EnumTarnPorts rc=%u", static_cast<unsigned>(result));
  } else {
    std::vector<std::string> names;
    std::vector<DWORD> handles;
    env_.deviceStore().listHandles(&handles);
    for (DWORD h : handles) {
      auto d = device(h);
      if (d->modelNumber() != modelId) continue;
      std::string name = d->portName();
      // Devices without a port name are left out of both the size and the copy.
      if (name.empty()) continue;
      Logger::log(kLog, LOG_DETAIL, "enumTarnPorts(): PortName:%s", name.c_str());
      names.push_back(std::move(name));
    }
    for (const auto& name : names) {
      // Per port, level 1 reserves the name length plus 5 and level 2 the three lengths plus 23.
      // For a 6-character name at level 1 that is 11 bytes, of which the copy writes 7.
      needed += level == 1 ? static_cast<DWORD>(name.size()) + 5
                           : static_cast<DWORD>(name.size() + monitor.size() + description.size()) + 23;
    }
    // A null buffer counts as size 0, so a call without a buffer only learns the needed size
    // through bytesNeeded.
    if (buffer == nullptr) bufferSize = 0;
    if (bufferSize < needed) {
      result = ERROR_INSUFFICIENT_BUFFER;
      Logger::log(kLog, LOG_INFO, "EnumTarnPorts rc=%u cbBuf=%u cbNeeded=%u", static_cast<unsigned>(result),
                  static_cast<unsigned>(bufferSize), static_cast<unsigned>(needed));
    } else {
      // Entries are packed back to back as NUL-terminated strings; at level 2 each name is
      // followed by the monitor, the description and a two-byte port type.
      BYTE* p = buffer;
      auto put = [&p](const std::string& s) {
        std::memcpy(p, s.c_str(), s.size() + 1);
        p += s.size() + 1;
      };
      for (const auto& name : names) {
        put(name);
        if (level == 2) {
          put(monitor);
          put(description);
          *p++ = 3;   // port type: write and read
          *p++ = 0;
        }
      }
      // The port count is set only once the entries are copied, while the needed size is returned
      // on every path.
      ports = static_cast<DWORD>(names.size());
      Logger::log(kLog, LOG_TRACE, "EnumTarnPorts exit rc=%u", static_cast<unsigned>(result));
    }
  }
  if (rc) *rc = result;
  if (bytesNeeded) *bytesNeeded = needed;
  if (count) *count = ports;
  return S_OK;
}

// ---- jobs -----------------------------------------------------------------

HRESULT TarnComponent::startDocPort(DWORD* rc, DWORD portHandle, const char* printerName, DWORD jobId, DWORD,
                                    const char* documentName, DWORD fromSpooler, DWORD raw) {
  env_.profiler().mark("Sever.StartDoc", Profiler::kStart, GetTickCount());
  DWORD result = 0;
  session::PrintSessionTable& sessions = env_.sessionTable();
  // find returns an entry whose portHandle is 0 when the port has no session. A non-zero handle
  // means a job is already open, and that case is reported as success.
  if (sessions.find(portHandle)->portHandle() != 0) {
    Logger::log(kLog, LOG_TRACE, "startDocPort exit session already started PortHandle=%u",
                static_cast<unsigned>(portHandle));
    if (rc) *rc = result;
    return S_OK;
  }
  const std::string printer = printerName ? printerName : "";
  const std::string document = documentName ? documentName : "";
  Logger::log(kLog, LOG_TRACE, "startDocPort entry PortHandle=%u PortName=%s jobID=%u fromSpooler=%u raw=%u",
              static_cast<unsigned>(portHandle), printer.c_str(), static_cast<unsigned>(jobId),
              static_cast<unsigned>(fromSpooler), static_cast<unsigned>(raw));
  auto session = std::make_shared<session::PrintSession>(env_.deviceStore(), portHandle, printer, jobId, document);
  // The session is added before it starts and removed when the start fails, so a failed start
  // leaves no session behind.
  sessions.add(session);
  result = session->startSession(fromSpooler, raw);
  if (result != 0) sessions.remove(portHandle);
  // These job counters are restarted here and read back in endDocPort for the timing figures.
  jobStartTick_ = GetTickCount();
  jobBytes_ = 0;
  env_.profiler().mark("Sever.StartDoc", Profiler::kStop, GetTickCount());
  Logger::log(kLog, LOG_TRACE, "startDocPort exit rc=%u PortHandle=%u", static_cast<unsigned>(result),
              static_cast<unsigned>(portHandle));
  if (rc) *rc = result;
  return S_OK;
}

HRESULT TarnComponent::endDocPort(DWORD* rc, DWORD portHandle, DWORD fromSpooler) {
  Logger::log(kLog, LOG_TRACE, "endDocPort entry PortHandle=%u fromSpooler=%u", static_cast<unsigned>(portHandle),
              static_cast<unsigned>(fromSpooler));
  DWORD result = 0;
  session::PrintSessionTable& sessions = env_.sessionTable();
  auto session = sessions.find(portHandle);
  // Ending a job on a port that has no session is reported as success.
  if (session->portHandle() == 0) {
    Logger::log(kLog, LOG_TRACE, "endDocPort exit PortHandle=%u no session", static_cast<unsigned>(portHandle));
    if (rc) *rc = result;
    return S_OK;
  }
  result = session->endSession(fromSpooler);
  const DWORD now = GetTickCount();
  // The session is removed whatever endSession returned.
  sessions.remove(portHandle);
  const DWORD start = jobStartTick_.load();
  const DWORD bytes = jobBytes_.load();
  // Unsigned subtraction keeps the elapsed time correct across a GetTickCount wrap.
  const DWORD elapsed = now - start;
  // A job within one millisecond has no meaningful rate: reported as 0.
  const DWORD throughput = elapsed == 0 ? 0 : (bytes / elapsed) << 10;
  Profiler& profiler = env_.profiler();
  profiler.mark("Server.StartTime", Profiler::kWriteNow, start);
  profiler.mark("Server.StopTime", Profiler::kWriteNow, now);
  profiler.mark("Server.TotalTime", Profiler::kWriteNow, elapsed);
  profiler.mark("Server.Bytes", Profiler::kWriteNow, bytes);
  // Throughput is bytes per millisecond times 1024: 2,000,000 bytes in 1,000 ms give 2,000 << 10 =
  // 2,048,000.
  profiler.mark("Server.Throughput", Profiler::kWriteNow, throughput);
  Logger::log(kLog, LOG_TRACE, "endDocPort exit rc=%u PortHandle=%u", static_cast<unsigned>(result),
              static_cast<unsigned>(portHandle));
  if (rc) *rc = result;
  return S_OK;
}

HRESULT TarnComponent::writePort(DWORD* rc, DWORD portHandle, DWORD byteCount, const BYTE* data, DWORD* written) {
  Logger::log(kLog, LOG_TRACE, "writePort entry PortHandle=%u cbData=%u", static_cast<unsigned>(portHandle),
              static_cast<unsigned>(byteCount));
  DWORD done = 0;
  DWORD result = 0;
  // Null data with a zero count still goes to the session; null data with a positive count fails
  // without touching it.
  if (data == nullptr && byteCount > 0) {
    result = kErrorIoDevice;
  } else if (env_.sessionTable().find(portHandle)->doSession(data, byteCount, &done) != 0) {
    result = kErrorIoDevice;
  }
  // Bytes the session reports as written are counted even when the write failed.
  jobBytes_ += done;
  Logger::log(kLog, LOG_TRACE, "writePort exit rc=%u PortHandle=%u written=%u", static_cast<unsigned>(result),
              static_cast<unsigned>(portHandle), static_cast<unsigned>(done));
  if (rc) *rc = result;
  if (written) *written = done;
  return S_OK;
}

// Device results that the interface passes on as they are.
HRESULT TarnComponent::setJobCancelMode(DWORD portHandle, DWORD mode) {
  return static_cast<HRESULT>(device(portHandle)->setJobCancelMode(mode));
}

HRESULT TarnComponent::setJobControlMode(DWORD portHandle, DWORD mode) {
  return static_cast<HRESULT>(device(portHandle)->setJobControlMode(mode));
}

HRESULT TarnComponent::setTrueEndOfJobMode(DWORD portHandle, DWORD interval, DWORD timeout) {
  return static_cast<HRESULT>(device(portHandle)->setTEOJMode(interval, timeout));
}

// ---- events ---------------------------------------------------------------

HRESULT TarnComponent::Advise(REFIID iid, IUnknown* sink, DWORD portHandle, DWORD eventType, DWORD* clientId) {
  Logger::log(kLog, LOG_TRACE, "Advise entry PortHandle=%u, etType=%u", static_cast<unsigned>(portHandle),
              static_cast<unsigned>(eventType));
  // Both rejections return E_POINTER, including the one for a wrong interface id.
  if (sink == nullptr) {
    Logger::log(kLog, LOG_TRACE, "Advise exit E_POINTER - pUnk == NULL");
    return E_POINTER;
  }
  if (iid != env_.eventSinkIid()) {
    Logger::log(kLog, LOG_TRACE, "Advise exit E_POINTER - riid != IEventSink");
    return E_POINTER;
  }
  // The cast rests on the id check above; the sink is not queried for the interface.
  auto* eventSink = static_cast<ITarnEventSink*>(sink);
  DWORD id = 0;
  {
    std::lock_guard<std::mutex> guard(sinkLock_);
    // A sink that is already advised keeps its id and gets no second reference, so one Unadvise
    // releases it.
    for (const auto& entry : sinks_) {
      if (entry.sink == eventSink) id = entry.clientId;
    }
    if (id == 0) {
      // Client ids are unique numbers per sink (a pointer cut to 32 bits could
      // name two sinks at once).
      id = nextClientId_++;
      eventSink->AddRef();
      sinks_.push_back(SinkEntry{id, eventSink});
    }
  }
  // The event manager is called outside sinkLock_, and the id is returned even when that
  // registration fails.
  HRESULT hr = env_.eventManager().registerForEvents(this, portHandle, id, eventType);
  if (clientId) *clientId = id;
  Logger::log(kLog, LOG_TRACE, "Advise exit rc=%u PortHandle=%u", static_cast<unsigned>(hr),
              static_cast<unsigned>(portHandle));
  return hr;
}

HRESULT TarnComponent::Unadvise(DWORD portHandle, DWORD eventType, DWORD clientId) {
  Logger::log(kLog, LOG_TRACE, "Unadvise(PortHandle %d, etType %d): Entering", static_cast<int>(portHandle),
              static_cast<int>(eventType));
  // Events stop being routed to the id before its sink is dropped.
  env_.eventManager().unregisterForEvents(portHandle, clientId, eventType);
  ITarnEventSink* released = nullptr;
  {
    std::lock_guard<std::mutex> guard(sinkLock_);
    // An unknown id changes nothing and still returns S_OK.
    for (auto it = sinks_.begin(); it != sinks_.end();) {
      if (it->clientId == clientId) {
        released = it->sink;
        it = sinks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released after the lock is let go, so the sink's teardown does not run while sinkLock_ is
  // held.
  if (released) released->Release();
  Logger::log(kLog, LOG_TRACE, "unadvise: Exit w/ S_OK");
  return S_OK;
}

ITarnEventSink* TarnComponent::takeSink(DWORD clientId) {
  std::lock_guard<std::mutex> guard(sinkLock_);
  for (const auto& entry : sinks_) {
    if (entry.clientId == clientId) {
      // The caller owns this added reference and must Release it.
      entry.sink->AddRef();
      return entry.sink;
    }
  }
  return nullptr;
}

void TarnComponent::sendEvent(DWORD clientId, const events::Event& event) {
  Logger::log(kLog, LOG_TRACE, "sendEvent: Entering w/ ID:%d:", static_cast<int>(clientId));
  // The event is serialized before the sink is looked up, so sinkLock_ is held neither while
  // serializing nor during OnEvent.
  std::vector<BYTE> buffer(event.serializedSize());
  DWORD size = 0;
  event.serialize(buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  // The sink is held for the call, so an Unadvise meanwhile cannot free it.
  if (ITarnEventSink* sink = takeSink(clientId)) {
    Logger::log(kLog, LOG_DETAIL, "sendEvent: sending event");
    // A failed delivery is only logged, never retried.
    HRESULT hr = sink->OnEvent(buffer.data(), size);
    if (FAILED(hr)) Logger::log(kLog, LOG_ERROR, "EventSink::OnEvent failed: 0x%08X", static_cast<unsigned>(hr));
    sink->Release();
  }
  Logger::log(kLog, LOG_TRACE, "sendEvent: Exiting");
}

std::size_t TarnComponent::sinkCount() {
  std::lock_guard<std::mutex> guard(sinkLock_);
  return sinks_.size();
}

// ---- discovery and listings -----------------------------------------------

HRESULT TarnComponent::fullRefresh(DWORD* rc, DWORD createPorts) {
  Logger::log(kLog, LOG_TRACE, "fullRefresh(createPorts = %d) called", static_cast<int>(createPorts));
  HANDLE done;
  {
    std::lock_guard<std::mutex> guard(refreshLock_);
    // The named event is created on the first refresh and kept until the component is destroyed.
    if (refreshEvent_ == nullptr) refreshEvent_ = CreateEvent(true, false, kRefreshEventName);
    done = refreshEvent_;
  }
  if (done) ResetEvent(done);
  env_.discover();
  // When any adapter's address changed, discovery runs again to pick up the new addresses, and
  // then every device is saved.
  if (env_.configureAddresses()) {
    env_.discover();
    env_.persistence().saveAllDevices();
  }
  if (done) {
    SetEvent(done);   // waiters see one pulse
  }
  if (rc) *rc = 0;
  if (done) ResetEvent(done);
  // Ports are added under the default model's monitor name; a failed AddPort is only logged, and
  // rc was already set to 0.
  if (createPorts) {
    Logger::log(kLog, LOG_INFO, "fullRefresh() calling AddPort()");
    std::string monitor;
    model::PrinterModel().getPortMonitorName(env_.defaultModelId(), &monitor);
    if (!env_.addPort(monitor.c_str())) {
      Logger::log(kLog, LOG_INFO, "AddPort failed: %d", static_cast<int>(GetLastError()));
    }
  }
  return S_OK;
}

HRESULT TarnComponent::enumAll(char** text) {
  if (text == nullptr) return E_POINTER;
  std::string all;
  std::vector<DWORD> handles;
  env_.deviceStore().listHandles(&handles);
  // Each device record ends with a newline; an empty store still allocates and returns an empty
  // string.
  for (DWORD h : handles) all += device(h)->recordText() + "\n";
  *text = taskCopy(all);
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarnComponent::tarnEnumSpecificPort(const char* portName, char** text, DWORD* found) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  if (found) *found = 0;
  std::string record;
  bool match = false;
  std::vector<DWORD> handles;
  env_.deviceStore().listHandles(&handles);
  for (DWORD h : handles) {
    auto d = device(h);
    // Names compare without regard to case, and the last matching device wins.
    if (portName != nullptr && ::strcasecmp(d->portName().c_str(), portName) == 0) {
      record = d->recordText();
      match = true;
    }
  }
  // With no match, text stays null and found stays 0, but the call still returns S_OK.
  if (!match) return S_OK;
  if (found) *found = 1;
  *text = taskCopy(record);
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT TarnComponent::tarnQueryCache(DWORD portHandle, DWORD bufferSize, BYTE* buffer, DWORD* bytesNeeded) {
  DWORD needed = 0;
  // With no buffer the device is told the size is 0, so it only reports the size needed.
  DWORD result = device(portHandle)->getPayload(buffer, buffer ? bufferSize : 0, &needed);
  if (bytesNeeded) *bytesNeeded = needed;
  return mapDeviceResult(result);
}

HRESULT TarnComponent::exchangeNPAData(DWORD portHandle, const BYTE* request, DWORD requestLength, BYTE* reply,
                                       DWORD* replySize) {
  return mapDeviceResult(device(portHandle)->exchangeNPAData(request, requestLength, reply, replySize));
}

HRESULT TarnComponent::resetFactoryDefaults(DWORD portHandle) {
  auto d = device(portHandle);
  // The device is reset using its own MAC text.
  return mapDeviceResult(d->resetFactoryDefaults(d->macText()));
}

HRESULT TarnComponent::setAdapterIpAddress(DWORD portHandle, const char* first, const char* second) {
  DWORD result = device(portHandle)->setIPAddress(first ? first : "", second ? second : "");
  // The new address is persisted only when the device accepted it.
  if (result == ERROR_SUCCESS) env_.persistence().saveDevice(portHandle);
  return mapDeviceResult(result);
}

HRESULT TarnComponent::pingAdapter(DWORD portHandle) { return mapDeviceResult(device(portHandle)->pingAdapter(0)); }

HRESULT TarnComponent::captureDevice(DWORD portHandle, DWORD* rc) {
  // The device's result goes in rc, and the HRESULT is S_OK even when the device fails.
  DWORD result = device(portHandle)->openPort();
  if (rc) *rc = result;
  return S_OK;
}

HRESULT TarnComponent::releaseDevice(DWORD portHandle, DWORD* rc) {
  DWORD result = device(portHandle)->closePort();
  if (rc) *rc = result;
  return S_OK;
}

HRESULT TarnComponent::setDiscoverySubnetIpList(const char* list, DWORD) {
  // The old list is always deleted first, so a null list simply clears it.
  settings::deleteKey(kSearchKey, settings::SCOPE_SHARED);
  if (list == nullptr) return S_OK;
  std::string text(list);
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find(';', pos);
    if (end == std::string::npos || end == pos) break;   // no ";" follows, or an empty token
    std::string token = text.substr(pos, end - pos);
    // Each address is stored as a value name with empty data under the search key.
    if (token != "0.0.0.0" && token != "255.255.255.255") settings::writeString(kSearchKey, token, "", settings::SCOPE_SHARED);
    pos = end + 1;
  }
  return S_OK;
}

HRESULT TarnComponent::getDiscoverySubnetIpList(char** text, DWORD* count) {
  if (text == nullptr) return E_POINTER;
  std::string all;
  std::vector<std::string> names = settings::valueNames(kSearchKey, settings::SCOPE_SHARED);
  // The list comes back in the same form, each address followed by ';', and count holds the number
  // of addresses.
  for (const auto& name : names) all += name + ";";
  *text = static_cast<char*>(CoTaskMemAlloc(all.size() + 1));
  if (*text == nullptr) return E_OUTOFMEMORY;
  std::memset(*text, 0, all.size() + 1);
  std::memcpy(*text, all.data(), all.size());
  if (count) *count = static_cast<DWORD>(names.size());
  return S_OK;
}

HRESULT TarnComponent::prepareTarnForUninstall() {
  settings::prepareForUninstall();
  return S_OK;
}

HRESULT TarnComponent::tarnFlushMWOBuffer(DWORD portHandle) {
  device(portHandle)->flushWriteBehind();
  return S_OK;
}

HRESULT TarnComponent::getPortModelId(DWORD portHandle, DWORD* modelId) {
  DWORD id = device(portHandle)->modelNumber();
  if (modelId) *modelId = id;
  return S_OK;
}

HRESULT TarnComponent::getAcknowledgedBytes(DWORD portHandle, DWORD* bytes) {
  std::uint64_t count = 0;
  // A device that cannot count delivered bytes gives ERROR_NOT_SUPPORTED wrapped as an HRESULT.
  if (!device(portHandle)->deliveredBytes(&count)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  // A job is at most 4 GiB less one byte, so its count fits.
  if (bytes) *bytes = static_cast<DWORD>(count);
  return S_OK;
}

}  // namespace qul::component
