// The hooks, in the form of rundll callbacks (window, instance, text, show);
// only the text is used.
#include "setup/vendsetup/vendor_setup.h"

#define VENDSETUP_EXPORT extern "C" __attribute__((visibility("default")))

VENDSETUP_EXPORT qul::DWORD VendorSetup(void* /*window*/, void* /*instance*/, const char* printerName, int /*show*/) {
  return qul::vendsetup::vendorSetup(printerName);
}

VENDSETUP_EXPORT void AddUSBMON(void* /*window*/, void* /*instance*/, const char* driverName, int /*show*/) {
  qul::vendsetup::addUSBMON(driverName);
}
