/*
 * Looks up models in the model table with linear scans, by driver name or by model id. It also
 * builds the IEEE 1284 device id for a model and maps a raster resolution to the engine's
 * selector.
 */
#include "printerapp/models.h"

#include <cstdio>

namespace qul::printerapp {

const ModelDescription* modelByDriver(const std::string& driverName) {
  for (const ModelDescription& m : modelTable()) {
    if (driverName == m.driverName) return &m;
  }
  return nullptr;
}

const ModelDescription* modelById(std::uint32_t modelId) {
  for (const ModelDescription& m : modelTable()) {
    if (m.modelId == modelId) return &m;
  }
  return nullptr;
}

std::string deviceIdFor(const ModelDescription& model) {
  const std::string makeAndModel = model.makeAndModel;
  const std::string make = model.manufacturer;
  // The make is stripped only when it and a space begin the string, so "Quillon K31" with make
  // "Quillon" gives MDL "K31".
  std::string name = makeAndModel.rfind(make + " ", 0) == 0 ? makeAndModel.substr(make.size() + 1) : makeAndModel;
  char id[16];
  // The model id is written as eight upper-case hex digits, zero-padded.
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(model.modelId));
  return "MFG:" + make + ";MDL:" + name + ";CMD:QRC,PWGRaster;CLS:PRINTER;MODELID:" + id + ";";
}

int selectorForDpi(const ModelDescription& model, int dpi) {
  const Resolution* best = nullptr;
  for (const Resolution& r : model.resolutions) {
    if (r.dpi >= dpi && (best == nullptr || r.dpi < best->dpi)) best = &r;
  }
  // No resolution reaches the asked dpi, so the highest one is taken; 2400 dpi on a 300/600/1200
  // model gives 1200.
  if (best == nullptr) {
    for (const Resolution& r : model.resolutions) {
      if (best == nullptr || r.dpi > best->dpi) best = &r;
    }
  }
  // Zero only when the model lists no resolutions.
  return best ? best->selector : 0;
}

}  // namespace qul::printerapp
