#include "server/model/printer_model.h"

#include <algorithm>
#include <cstdio>

#include "common/log/logger.h"
#include "common/settings/settings.h"

namespace qul {

namespace {
constexpr const char* kComponent = "PrinterModel";
constexpr size_t kMaxInstallations = 100;
constexpr WORD kModelEntryKey = 0x0013;
constexpr size_t kHeaderSize = 5;
constexpr BYTE kHeaderA[kHeaderSize] = {0x50, 0xE0, 0x81, 0x00, 0xF0};
constexpr BYTE kHeaderB[kHeaderSize] = {0x40, 0xE0, 0x81, 0x00, 0xFF};
}  // namespace

PrinterModel::PrinterModel() { load(); }

void PrinterModel::load() {
  models_.clear();
  const std::string localRoot = std::string(kSettingsRoot) + "Local\\";
  RegistryKey local;
  if (!local.open(localRoot, true)) return;
  for (const std::string& prefix : local.subkeyNames(kMaxInstallations)) {
    RegistryKey runtime;
    if (!runtime.open(localRoot + prefix + "\\Runtime", true)) continue;
    std::string name;
    DWORD id = 0;
    if (!runtime.readString("DefaultModelName", &name) || !runtime.readDword("DefaultModelId", &id)) continue;
    models_.emplace(id, name);   // an earlier installation keeps its name
  }
}

std::string PrinterModel::blanksForUnderscores(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

bool PrinterModel::getPrinterModelName(DWORD modelId, std::string* name) const {
  name->clear();
  auto it = models_.find(modelId);
  if (it == models_.end()) return false;
  *name = it->second;
  if (Logger::isLogging()) Logger::logText(kComponent, LOG_TRACE, "getPrinterModelName: model name=" + *name);
  return true;
}

bool PrinterModel::getPortMonitorName(DWORD modelId, std::string* name) const {
  std::string model;
  if (!getPrinterModelName(modelId, &model)) {
    name->clear();
    return false;
  }
  *name = blanksForUnderscores(model + " Port Monitor");
  if (Logger::isLogging()) Logger::logText(kComponent, LOG_TRACE, "getPortMonitorName: port monitor name=" + *name);
  return true;
}

bool PrinterModel::getPortDescription(DWORD modelId, std::string* text) const {
  std::string model;
  if (!getPrinterModelName(modelId, &model)) {
    text->clear();
    Logger::log(kComponent, LOG_TRACE, "getPortDescription: cannot get printer model name");
    return false;
  }
  *text = blanksForUnderscores(model + " Printer Port");
  return true;
}

bool PrinterModel::getPrinterModelFromTriplets(const BYTE* block, size_t length, DWORD* modelId) {
  *modelId = 0;
  if (block == nullptr || length < kHeaderSize + 2) return false;
  if (!std::equal(block, block + kHeaderSize, kHeaderA) && !std::equal(block, block + kHeaderSize, kHeaderB)) {
    return false;
  }
  const size_t count = (static_cast<size_t>(block[5]) << 8) | block[6];
  size_t pos = kHeaderSize + 2;
  for (size_t entry = 0; entry < count; ++entry) {
    if (pos + 3 > length) return false;
    const WORD key = static_cast<WORD>((block[pos] << 8) | block[pos + 1]);
    const size_t dataLength = block[pos + 2];
    const size_t data = pos + 3;
    if (key == kModelEntryKey) {
      // The id is the first four data bytes, whatever the entry's length
      // byte says, as long as they lie inside the block.
      if (data + 4 > length) return false;
      *modelId = (static_cast<DWORD>(block[data]) << 24) | (static_cast<DWORD>(block[data + 1]) << 16) |
                 (static_cast<DWORD>(block[data + 2]) << 8) | block[data + 3];
      if (Logger::isLogging()) {
        Logger::log(kComponent, LOG_TRACE, "getPrinterModelFromTriplets: vid-pid=0x%x", *modelId);
      }
      return true;
    }
    pos = data + dataLength;
  }
  return false;
}

}  // namespace qul
