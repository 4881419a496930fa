/*
 * Keeps a device's identity fields behind one mutex and converts them to and from a
 * semicolon-separated record text. Each getter and setter locks for one field only, so a caller
 * reading several fields may see them from different updates. setAddressText and readRecord set
 * the address text and the numeric address together. recordText writes the items with their text
 * values cleaned of separators, and readRecord reads them back one key at a time through
 * recordItem.
 */
#include "server/netdevice/device_identity.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "common/settings/settings.h"

namespace qul::netdevice {

namespace {

// Record values must not carry the record's own separators: an adapter's
// nickname comes from the network and could otherwise add items of its own.
std::string recordSafe(std::string text) {
  for (char& c : text) {
    // Separators are replaced rather than removed, so the length is kept: a nickname "a;b" is
    // saved as "a_b".
    if (c == ';' || c == '\n' || c == '\r') c = '_';
  }
  return text;
}

}  // namespace

DWORD parseDotted(const std::string& text) {
  in_addr a{};
  // inet_aton also accepts shortened forms, so "10.1" yields 10.0.0.1. The result is turned into
  // host order so it compares directly with broadcast_ and network_.
  return ::inet_aton(text.c_str(), &a) != 0 ? ntohl(a.s_addr) : 0;
}

std::string recordItem(const std::string& record, const char* key) {
  // value starts empty and is returned as it is when recordValue writes nothing.
  std::string value;
  settings::recordValue(record, key, &value);
  return value;
}

std::string DeviceIdentity::describe() const {
  std::lock_guard<std::mutex> g(lock_);
  return "ipAddr:" + addressText_ + " nickName:" + nickname_ + "Logical Port Name:" + portName_;
}

DWORD DeviceIdentity::portHandle() const {
  std::lock_guard<std::mutex> g(lock_);
  return portHandle_;
}

void DeviceIdentity::setPortHandle(DWORD handle) {
  std::lock_guard<std::mutex> g(lock_);
  portHandle_ = handle;
}

std::string DeviceIdentity::portName() const {
  std::lock_guard<std::mutex> g(lock_);
  return portName_;
}

void DeviceIdentity::setPortName(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  portName_ = name;
}

std::string DeviceIdentity::addressText() const {
  std::lock_guard<std::mutex> g(lock_);
  return addressText_;
}

void DeviceIdentity::setAddressText(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  addressText_ = address;
  // The numeric address follows the text. A text that does not parse leaves it at 0.
  address_ = parseDotted(address);
}

DWORD DeviceIdentity::numericAddress() const {
  std::lock_guard<std::mutex> g(lock_);
  return address_;
}

void DeviceIdentity::setNumericAddress(DWORD address) {
  std::lock_guard<std::mutex> g(lock_);
  // Only the number changes. The address text stays as it was, so the two can differ until the
  // next setAddressText.
  address_ = address;
}

std::string DeviceIdentity::macText() const {
  std::lock_guard<std::mutex> g(lock_);
  return macText_;
}

void DeviceIdentity::setMacText(const std::string& mac) {
  std::lock_guard<std::mutex> g(lock_);
  macText_ = mac;
}

std::string DeviceIdentity::nickname() const {
  std::lock_guard<std::mutex> g(lock_);
  return nickname_;
}

void DeviceIdentity::setNickname(const std::string& nickname) {
  std::lock_guard<std::mutex> g(lock_);
  nickname_ = nickname;
}

std::string DeviceIdentity::modelName() const {
  std::lock_guard<std::mutex> g(lock_);
  return modelName_;
}

DWORD DeviceIdentity::modelNumber() const {
  std::lock_guard<std::mutex> g(lock_);
  return modelNumber_;
}

void DeviceIdentity::setModel(DWORD number, const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  modelNumber_ = number;
  modelName_ = name;
}

DWORD DeviceIdentity::network() const {
  std::lock_guard<std::mutex> g(lock_);
  return network_;
}

void DeviceIdentity::setNetwork(DWORD address) {
  std::lock_guard<std::mutex> g(lock_);
  network_ = address;
}

DWORD DeviceIdentity::broadcast() const {
  std::lock_guard<std::mutex> g(lock_);
  return broadcast_;
}

void DeviceIdentity::setBroadcast(DWORD address) {
  std::lock_guard<std::mutex> g(lock_);
  broadcast_ = address;
}

std::string DeviceIdentity::recordText(DWORD teojInterval, DWORD teojTimeout) const {
  std::lock_guard<std::mutex> g(lock_);
  char numbers[160];
  // Handle and model number are printed as signed int, so a handle of 4294967295 appears as -1.
  std::snprintf(numbers, sizeof numbers, "handle=%d;ModelNumber=%d;", static_cast<int>(portHandle_),
                static_cast<int>(modelNumber_));
  char tail[160];
  std::snprintf(tail, sizeof tail, "broadcast=%u;network=%u;teojInterval=%d;teojTimeout=%d;",
                static_cast<unsigned>(broadcast_), static_cast<unsigned>(network_), static_cast<int>(teojInterval),
                static_cast<int>(teojTimeout));
  // Only the text items pass through recordSafe. The numbers cannot contain a separator.
  return "class=TarnDevice;ip=" + recordSafe(addressText_) + ";macAddr=" + recordSafe(macText_) +
         ";nickname=" + recordSafe(nickname_) + ";port=" + recordSafe(portName_) + ";" + numbers +
         "ModelName=" + recordSafe(modelName_) + ";" + tail;
}

void DeviceIdentity::readRecord(const std::string& record) {
  auto number = [&](const char* key) {
    // strtoul in base 10: a missing or non-numeric item gives 0.
    return static_cast<DWORD>(std::strtoul(recordItem(record, key).c_str(), nullptr, 10));
  };
  const std::string address = recordItem(record, "ip");
  std::lock_guard<std::mutex> g(lock_);
  // Every field is overwritten, with empty text or 0 for any item the record lacks.
  addressText_ = address;
  address_ = parseDotted(address);
  macText_ = recordItem(record, "macAddr");
  nickname_ = recordItem(record, "nickname");
  portName_ = recordItem(record, "port");
  modelName_ = recordItem(record, "ModelName");
  // atol reads the value as signed, so "-1" becomes 4294967295 after the cast. This undoes the
  // signed printing in recordText.
  portHandle_ = static_cast<DWORD>(std::atol(recordItem(record, "handle").c_str()));
  modelNumber_ = static_cast<DWORD>(std::atol(recordItem(record, "ModelNumber").c_str()));
  broadcast_ = number("broadcast");
  network_ = number("network");
}

}  // namespace qul::netdevice
