#include "printerapp/device.h"

#include <pappl/pappl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>

#include "printerapp/adapters.h"
#include "printerapp/models.h"

namespace qul::printerapp {

namespace {

// One open device: the adapter, and whether a document was started on it
// (it is started with the first bytes, so an open for status only prints
// nothing).
struct Connection {
  Adapter adapter;
  std::string name;
  bool started = false;
  bool failed = false;
};

Connection* connectionOf(pappl_device_t* device) { return static_cast<Connection*>(papplDeviceGetData(device)); }

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string deviceIdOf(const Adapter& a) {
  if (const ModelDescription* m = modelById(a.modelId)) return deviceIdFor(*m);
  return "MFG:Quillon;MDL:" + (a.modelName.empty() ? std::string("printer") : a.modelName) + ";CLS:PRINTER;";
}

bool listAdapters(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t errCb, void* errData) {
  DWORD rc = ERROR_SUCCESS;
  const std::vector<Adapter> adapters = Adapters::instance().list(true, rc);
  if (rc != ERROR_SUCCESS && errCb) {
    errCb(("The adapters cannot be listed: " + cupsbackend::describeCode(rc)).c_str(), errData);
  }
  for (const Adapter& a : adapters) {
    if (a.mac.empty()) continue;
    const cupsbackend::ListedAdapter listed{a.handle, a.port, a.ip, a.mac, a.modelName};
    std::string model = a.modelName;
    for (char& c : model) c = c == '_' ? ' ' : c;
    const std::string info = (model.empty() ? std::string("Quillon printer") : model) + " (" + a.mac + " at " + a.ip + ")";
    if (cb(info.c_str(), cupsbackend::uriFor(listed).c_str(), deviceIdOf(a).c_str(), data)) return true;
  }
  return false;
}

bool openDevice(pappl_device_t* device, const char* uri, const char* name) {
  DWORD rc = ERROR_SUCCESS;
  const std::optional<Adapter> adapter = Adapters::instance().find(uri, rc);
  if (!adapter) {
    papplDeviceError(device, "No adapter %s is known to the print server: %s", uri,
                     cupsbackend::describeCode(rc).c_str());
    return false;
  }
  auto* c = new Connection{*adapter, name ? name : "job"};
  Adapters::instance().watch(c->adapter);
  papplDeviceSetData(device, c);
  return true;
}

// Starts the document, trying again for a while when the adapter is busy
// with a job of another computer.
bool startDocument(pappl_device_t* device, Connection& c) {
  const int attempts = std::max(1, envInt("QUL_PRINTERAPP_BUSY_ATTEMPTS", 20));
  DWORD rc = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    rc = ::tarnStartDoc(c.adapter.handle, c.name.c_str());
    if (rc == ERROR_SUCCESS) {
      c.started = true;
      return true;
    }
    if (rc != tarn::QUL_ERROR_BUSY && rc != 21) break;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  papplDeviceError(device, "The job cannot start on %s: %s", c.adapter.mac.c_str(),
                   cupsbackend::describeCode(rc).c_str());
  c.failed = true;
  return false;
}

ssize_t writeDevice(pappl_device_t* device, const void* buffer, size_t bytes) {
  Connection* c = connectionOf(device);
  if (c == nullptr || c->failed) return -1;
  if (!c->started && !startDocument(device, *c)) return -1;
  const auto* p = static_cast<const BYTE*>(buffer);
  size_t left = bytes;
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 64 * 1024));
    DWORD rc = ::tarnWrite(c->adapter.handle, p, chunk, &written);
    if (rc == ERROR_SUCCESS && written == 0) rc = 1117;   // nothing taken: do not spin
    if (rc != ERROR_SUCCESS) {
      papplDeviceError(device, "Sending to %s failed: %s", c->adapter.mac.c_str(), cupsbackend::describeCode(rc).c_str());
      c->failed = true;
      return -1;
    }
    p += written;
    left -= written;
  }
  return static_cast<ssize_t>(bytes);
}

// Ends the document. A job cut short (cancelled, or the stream stopped)
// ends without the end-of-job command: the print server then feeds the
// printer until it resynchronises, as it does for the CUPS backend.
//
// Ending waits for the printer to eject the last page, or for an adapter
// that went away: PAPPL holds the printer meanwhile, so the wait has a bound
// (QUL_PRINTERAPP_END_WAIT_S, default 120 s). Beyond it the print server
// ends the job by itself; the next job's start waits while it does.
void closeDevice(pappl_device_t* device) {
  Connection* c = connectionOf(device);
  if (c == nullptr) return;
  if (c->started) {
    struct Ending {
      std::mutex lock;
      std::condition_variable done;
      bool finished = false;
      DWORD rc = ERROR_SUCCESS;
    };
    auto ending = std::make_shared<Ending>();
    std::thread([ending, handle = c->adapter.handle] {
      const DWORD rc = ::tarnEndDoc(handle);
      std::lock_guard<std::mutex> g(ending->lock);
      ending->rc = rc;
      ending->finished = true;
      ending->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> g(ending->lock);
    const int waitS = std::max(1, envInt("QUL_PRINTERAPP_END_WAIT_S", 120));
    if (!ending->done.wait_for(g, std::chrono::seconds(waitS), [&] { return ending->finished; })) {
      papplDeviceError(device, "The print server is still ending the job on %s after %d s; it finishes by itself",
                       c->adapter.mac.c_str(), waitS);
    } else if (ending->rc != ERROR_SUCCESS) {
      papplDeviceError(device, "The job on %s did not end cleanly: %s", c->adapter.mac.c_str(),
                       cupsbackend::describeCode(ending->rc).c_str());
    }
  }
  Adapters::instance().unwatch(c->adapter);
  papplDeviceSetData(device, nullptr);
  delete c;
}

pappl_preason_t deviceStatus(pappl_device_t* device) {
  Connection* c = connectionOf(device);
  if (c == nullptr) return PAPPL_PREASON_NONE;
  return Adapters::instance().status(c->adapter.mac).reasons & PAPPL_PREASON_DEVICE_STATUS;
}

int deviceSupplies(pappl_device_t* device, int maxSupplies, pappl_supply_t* supplies) {
  Connection* c = connectionOf(device);
  if (c == nullptr) return 0;
  Adapters::instance().refreshStatus(c->adapter);
  const AdapterStatus s = Adapters::instance().status(c->adapter.mac);
  const int n = std::min<int>(maxSupplies, static_cast<int>(s.supplies.size()));
  for (int i = 0; i < n; ++i) supplies[i] = s.supplies[static_cast<std::size_t>(i)];
  return n;
}

char* deviceId(pappl_device_t* device, char* buffer, size_t size) {
  Connection* c = connectionOf(device);
  if (c == nullptr || size == 0) return nullptr;
  papplCopyString(buffer, deviceIdOf(c->adapter).c_str(), size);
  return buffer;
}

}  // namespace

void addQuillonScheme() {
  papplDeviceAddScheme2(cupsbackend::kScheme, PAPPL_DEVTYPE_CUSTOM_NETWORK, listAdapters, openDevice, closeDevice,
                        nullptr, writeDevice, deviceStatus, deviceSupplies, deviceId);
}

}  // namespace qul::printerapp
