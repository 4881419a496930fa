// The printer models the application drives: what each can print (from the
// family description) and how an adapter's model id names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace qul::printerapp {

struct Resolution {
  int dpi;
  int selector;   // the engine's resolution selector
  bool isDefault;
};

struct MediaType {
  const char* pwgName;   // PWG media type name
  int code;              // the engine's media code
  bool isDefault;
};

struct PageSize {
  const char* name;      // family name (A4, Letter, ...)
  double widthPt, lengthPt;
  bool isDefault;
};

struct Icon {
  const unsigned char* png;
  std::size_t size;
};

struct ModelDescription {
  const char* driverName;
  const char* manufacturer;
  const char* makeAndModel;
  std::uint32_t modelId;
  int ppm, ppmColour;
  double marginPt;
  int colourCartridges;   // the cartridges a colour page prints with
  int greyCartridges;     // those of a grey page
  bool colourByDefault;
  std::vector<Resolution> resolutions;
  std::vector<MediaType> mediaTypes;
  std::vector<PageSize> pageSizes;
  Icon icons[3];          // 48, 128 and 512 pixels
};

// Every model, in the order of the model list.
const std::vector<ModelDescription>& modelTable();

// The model of a driver name or a model id; null when unknown.
const ModelDescription* modelByDriver(const std::string& driverName);
const ModelDescription* modelById(std::uint32_t modelId);

// The IEEE 1284 device id the driver matches: MFG and MDL from the make and
// model, and the model id in hexadecimal.
std::string deviceIdFor(const ModelDescription& model);

// The engine's resolution selector for a raster resolution: the model's
// nearest resolution at or above it (the highest when none is).
int selectorForDpi(const ModelDescription& model, int dpi);

}  // namespace qul::printerapp
