// The drivers of the printer models: what each printer can print, and the
// callbacks that turn PAPPL's raster and our own command streams into jobs
// on the adapter.
#pragma once

#include <pappl/pappl.h>

#include <vector>

namespace qul::printerapp {

// MIME type of a job already in the printer's command stream; it is sent
// to the printer unchanged.
constexpr const char* kStreamMimeType = "application/vnd.quillon-qrc";

// One entry per model of the model table.
std::vector<pappl_pr_driver_t> driverList();

// PAPPL's driver callback: fills the driver data of a printer.
bool initDriver(pappl_system_t* system, const char* driverName, const char* deviceUri, const char* deviceId,
                pappl_pr_driver_data_t* data, ipp_t** attrs, void* context);

// The driver for a device id (its MODELID or MDL); null when none fits.
const char* driverForDeviceId(const char* deviceId);
// PAPPL's auto-add callback: the driver for a device found.
const char* autoAddDriver(const char* deviceInfo, const char* deviceUri, const char* deviceId, void* data);
// PAPPL's MIME callback: our command stream (it begins with ESC '*').
const char* streamMimeType(const unsigned char* header, size_t size, void* data);

// Brings the printer's state reasons and supplies up to what its adapter
// reported last.
void pushStatus(pappl_printer_t* printer);

}  // namespace qul::printerapp
