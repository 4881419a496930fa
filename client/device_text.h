// Reading the server's device text: one device per line ("\n"), each line
// "key=value;" pairs.
#pragma once

#include <memory>
#include <string>

#include "client/tarnclient.h"

namespace qul::tarn {

// The record of one device line, or null when the line's "class" is not
// "TarnDevice".
std::unique_ptr<TarnDeviceInfo> deviceInfoFromLine(const std::string& line);

// Calls `callback` once per line that ends with "\n" (text after the last
// newline is not a line), with the line's record or null.
void forEachDeviceLine(const char* text, EnumCallback callback);

}  // namespace qul::tarn
