/*
 * Builds a map from model id to model name by reading each installation's Runtime settings once,
 * at construction, and answers every name query from that map alone. getPrinterModelName is the
 * base lookup: the port monitor name and the port description are built from its result by adding
 * a suffix and turning underscores into blanks, and they fail whenever it fails.
 * getPrinterModelFromTriplets is static and needs no table: it leaves the block parsing to
 * protocol::modelIdFromStatusBlock.
 */
#include "server/model/printer_model.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/log/logger.h"
#include "common/protocol/status_block.h"
#include "common/settings/settings.h"

namespace qul::model {

namespace {
constexpr const char* kComponent = "PrinterModel";
// Passed as the limit to subkeyNames when listing installation prefixes.
constexpr size_t kMaxInstallations = 100;
}  // namespace

PrinterModel::PrinterModel() { load(); }

void PrinterModel::load() {
  models_.clear();
  const std::string localRoot = std::string(settings::kSettingsRoot) + "Local\\";
  settings::RegistryKey local;
  // When the Local key cannot be opened the table stays empty, so every lookup answers false.
  if (!local.open(localRoot, true)) return;
  for (const std::string& prefix : local.subkeyNames(kMaxInstallations)) {
    settings::RegistryKey runtime;
    if (!runtime.open(localRoot + prefix + "\\Runtime", true)) continue;
    std::string name;
    DWORD id = 0;
    // An installation needs both values to count; one with only a name or only an id is skipped.
    if (!runtime.readString("DefaultModelName", &name) || !runtime.readDword("DefaultModelId", &id)) continue;
    // emplace leaves an existing entry alone, so for a shared id the prefix listed first by
    // subkeyNames wins, as the tests show: "aaaa" over "bbbb", "qnmo" over "zzzz".
    models_.emplace(id, name);   // an earlier installation keeps its name
  }
}

std::string PrinterModel::blanksForUnderscores(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

bool PrinterModel::getPrinterModelName(DWORD modelId, std::string* name) const {
  // Cleared first, so a false answer always leaves the text empty.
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
  // An empty optional means the block held no usable model id; *modelId then stays 0.
  const std::optional<std::uint32_t> id = protocol::modelIdFromStatusBlock(block, length);
  if (!id) return false;
  *modelId = *id;
  if (Logger::isLogging()) Logger::log(kComponent, LOG_TRACE, "getPrinterModelFromTriplets: vid-pid=0x%x", *modelId);
  return true;
}

}  // namespace qul::model
