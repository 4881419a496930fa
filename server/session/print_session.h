// The server's record of one print job on one port, from startDocPort to
// endDocPort, and the table of the sessions of all ports.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/devices/device_store.h"

namespace qul::session {

// The placeholder session: a port without a job. Its operations do nothing
// and answer 0; its port handle is 0.
class Session {
 public:
  virtual ~Session() = default;
  virtual DWORD startSession(DWORD fromSpooler, DWORD raw);
  virtual DWORD endSession(DWORD fromSpooler);
  virtual DWORD doSession(const BYTE* data, DWORD count, DWORD* written);
  virtual DWORD query() const { return 0; }
  virtual DWORD portHandle() const { return 0; }
  virtual std::string describe() const { return "Session"; }
  virtual std::string getClassName() const { return "Session"; }
};

class PrintSession final : public Session {
 public:
  PrintSession(devices::DeviceStore& store, DWORD portHandle, const std::string& printerName, DWORD spoolerJobId,
               const std::string& documentName);

  DWORD startSession(DWORD fromSpooler, DWORD raw) override;
  DWORD endSession(DWORD fromSpooler) override;
  DWORD doSession(const BYTE* data, DWORD count, DWORD* written) override;
  DWORD portHandle() const override { return portHandle_; }
  std::string describe() const override;
  std::string getClassName() const override { return "PrintSession"; }

  bool startJobSuppressed() const { return startJobSuppressed_; }

 private:
  devices::DeviceStore& store_;
  const DWORD portHandle_;
  const DWORD spoolerJobId_;
  const std::string printerName_;
  const std::string documentName_;
  bool startJobSuppressed_ = false;
};

// The sessions by port handle. The table itself is the placeholder session
// that find() hands out for a port without a job.
class PrintSessionTable final : public Session {
 public:
  PrintSessionTable() = default;
  PrintSessionTable(const PrintSessionTable&) = delete;
  PrintSessionTable& operator=(const PrintSessionTable&) = delete;

  // Files the session under its port handle, dropping one filed there before.
  void add(std::shared_ptr<Session> session);
  void remove(DWORD portHandle);
  // The port's session, or the placeholder (port handle 0).
  std::shared_ptr<Session> find(DWORD portHandle);
  std::size_t size() const;

 private:
  std::shared_ptr<Session> placeholder_ = std::make_shared<Session>();
  mutable std::mutex lock_;   // guards sessions_
  std::map<DWORD, std::shared_ptr<Session>> sessions_;
};

}  // namespace qul::session
