// Strings and bitmaps of resource modules, by number, and the process's current
// resource module (the one a plug-in makes current while it runs and restores
// afterwards).
//
// A resource module numbers its strings with type "STRING" and its bitmaps
// with type "BITMAP"; the resource name is the decimal number. Bitmaps are
// Windows BMP files (24 bits per pixel).
#pragma once

#include <string>
#include <string_view>

#include "platform/library/library.h"
#include "platform/resource/resource.h"

namespace qul {

// The module whose resources are found by default: the main program until a
// module is made current.
ModuleBase AfxGetResourceHandle();
void AfxSetResourceHandle(ModuleBase module);

// The resource base of a library loaded through LoadLibrary; null when it
// carries no resources.
ModuleBase resourceBaseOf(HMODULE library);

// String `id`; empty when missing.
std::string LoadResString(ModuleBase module, unsigned id);
// The bytes of bitmap `id`; empty view when missing.
std::string_view LoadBitmapBytes(ModuleBase module, int id);

// Width and height of a BMP file; false when the bytes are no BMP this
// system reads (24 bits, uncompressed).
bool bmpSize(std::string_view bmp, int* width, int* height);

}  // namespace qul
