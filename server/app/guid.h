// 16-byte identifiers: the object model's GUID and its registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters), and the
// identifiers the server uses until an installation names its own.
#pragma once

#include <cstddef>
#include <string>

#include "platform/com/guid.h"
#include "common/interface/tarn_interfaces.h"

namespace qul {

constexpr std::size_t kGuidTextLength = kGuidStringLength;

// The braced registry form with upper-case digits.
inline std::string StringFromGUID(const GUID& guid) { return guidToString(guid); }

constexpr GUID kDefaultServerClsid = tarn::kDefaultServerClsid;
constexpr GUID kDefaultServerIid = tarn::kDefaultServerIid;
constexpr GUID kDefaultEventSinkIid = tarn::kDefaultEventSinkIid;

}  // namespace qul
