/*
 * Turns the server's device text into TarnDeviceInfo records. forEachDeviceLine cuts the text at
 * each newline and passes every line to deviceInfoFromLine. deviceInfoFromLine accepts only lines
 * whose class is TarnDevice and fills the record from the line's keyed values, reading handle and
 * model number with the file's own decimal reader. Each record is destroyed as soon as the
 * callback returns, so callers must copy what they keep.
 */
#include "client/device_text.h"

#include <cstring>

#include "common/settings/settings.h"

namespace qul::tarn {

namespace {

constexpr const char* kTarnDeviceClass = "TarnDevice";

std::string value(const std::string& line, const char* key) {
  std::string v;
  settings::recordValue(line, key, &v);
  return v;
}

// Decimal with an optional sign, the leading digits only; 0 when there are
// none. The server writes 32-bit numbers with "%d".
std::int32_t number(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint32_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
  // The digits accumulate unsigned, so overflow wraps instead of being undefined; "-5" gives 0u -
  // 5, which casts back to -5, and "12ab" gives 12.
  return static_cast<std::int32_t>(negative ? 0u - n : n);
}

}  // namespace

std::unique_ptr<TarnDeviceInfo> deviceInfoFromLine(const std::string& line) {
  if (value(line, "class") != kTarnDeviceClass) return nullptr;
  auto info = std::make_unique<TarnDeviceInfo>();
  info->className = kTarnDeviceClass;
  info->ipAddress = value(line, "ip");
  info->macAddress = value(line, "macAddr");
  info->portName = value(line, "port");
  info->portHandle = number(value(line, "handle"));
  info->modelNumber = number(value(line, "ModelNumber"));
  info->modelName = value(line, "ModelName");
  return info;
}

void forEachDeviceLine(const char* text, EnumCallback callback) {
  const char* line = text;
  while (const char* end = std::strchr(line, '\n')) {
    std::unique_ptr<TarnDeviceInfo> info = deviceInfoFromLine(std::string(line, end));
    callback(info.get());
    line = end + 1;
  }
}

}  // namespace qul::tarn
