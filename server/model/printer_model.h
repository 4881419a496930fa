// The printer model table: model id (USB vendor id << 16 | product id) to the
// model's name, and the two names the spooler shows for it. Every installation
// registers its own model in its Runtime key, so the table is the union of all
// installations on the machine. Short-lived: construct one where it is needed,
// which reads the registry again.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/base/win32.h"

namespace qul::model {

class PrinterModel {
 public:
  PrinterModel();

  // The registered name (with "_" where a blank is meant); false when unknown.
  bool getPrinterModelName(DWORD modelId, std::string* name) const;
  // "<name> Port Monitor" with every "_" turned into a blank.
  bool getPortMonitorName(DWORD modelId, std::string* name) const;
  // "<name> Printer Port" with every "_" turned into a blank.
  bool getPortDescription(DWORD modelId, std::string* text) const;

  // Reads the model id from the identification block an adapter reports for
  // its printer (common/protocol/status_block.h): the first entry with the
  // model key carries the id in its first four data bytes. The block comes
  // from the network: nothing beyond `length` is read.
  static bool getPrinterModelFromTriplets(const BYTE* block, size_t length, DWORD* modelId);

  size_t size() const { return models_.size(); }

 private:
  void load();
  static std::string blanksForUnderscores(std::string text);

  std::map<DWORD, std::string> models_;
};

}  // namespace qul::model
