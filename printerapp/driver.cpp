/*
 * Drives the models' printers for PAPPL: initDriver fills a printer's driver data from its model
 * and stores the model pointer in the data's extension, which later job callbacks read back. A
 * raster job runs startJob, then startPage, writeLine per row and endPage for each page, then
 * endJob; its RasterJob is owned through the job's data from startJob until endJob deletes it. A
 * file in the printer's own command stream skips all of that and is copied to the device as it is.
 * After pages, file jobs and identify, pushStatus copies the adapter's last reported reasons and
 * supplies to the printer, but only when that status has changed since the last copy.
 */
#include "printerapp/driver.h"

#include <cups/pwg.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "printerapp/adapters.h"
#include "printerapp/adapter_page.h"
#include "printerapp/models.h"
#include "printerapp/page_output.h"

namespace qul::printerapp {

namespace {

// Rows the page printer gets between two looks at the job's cancel flag.
constexpr unsigned kBandRows = 64;

// One point is 2540/72 hundredths of a millimetre, rounded to nearest: a 612 pt width gives 612 ×
// 2540 / 72 = 21590.
constexpr int hundredthsMm(double points) { return static_cast<int>(points * 2540.0 / 72.0 + 0.5); }

// The PWG names of the models' page sizes, made once; the driver data
// points at them for the life of the program.
const std::vector<std::string>& pwgNames(const ModelDescription& model) {
  // The map is keyed by the model's address and its vectors are filled only once, so the c_str
  // pointers that fillMedia hands to PAPPL stay valid; map nodes do not move when other models are
  // added.
  static std::mutex lock;
  static std::map<const ModelDescription*, std::vector<std::string>> names;
  std::lock_guard<std::mutex> g(lock);
  auto& list = names[&model];
  // A model without page sizes leaves its list empty, so it is looked at again on each call.
  if (list.empty()) {
    for (const PageSize& p : model.pageSizes) {
      // A standard PWG size of the same dimensions gives its PWG name; otherwise the model's own
      // page name is used.
      const pwg_media_t* pwg = pwgMediaForSize(hundredthsMm(p.widthPt), hundredthsMm(p.lengthPt));
      list.push_back(pwg ? pwg->pwg : p.name);
    }
  }
  return list;
}

// The extension is the model pointer set by initDriver; it is null for a printer set up some other
// way.
const ModelDescription* modelOf(pappl_job_t* job) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
  return static_cast<const ModelDescription*>(data.extension);
}

// An exact match on the PWG type name wins; otherwise the model's default type is used, and 0 when
// the model marks none as default.
int mediaCode(const ModelDescription& model, const char* type) {
  for (const MediaType& m : model.mediaTypes) {
    if (std::strcmp(m.pwgName, type) == 0) return m.code;
  }
  for (const MediaType& m : model.mediaTypes) {
    if (m.isDefault) return m.code;
  }
  return 0;
}

// A raster job: the page printer, writing to the job's device.
struct RasterJob {
  // The sink reports success only when the device took every byte, so a short or failed write
  // stops the page.
  explicit RasterJob(pappl_device_t* device)
      : output([device](const std::uint8_t* bytes, std::size_t count) {
          return papplDeviceWrite(device, bytes, count) == static_cast<ssize_t>(count);
        }) {}
  PageOutput output;
};

RasterJob* rasterJobOf(pappl_job_t* job) { return static_cast<RasterJob*>(papplJobGetData(job)); }

// The RasterJob is freed by endJob, which clears the job's data so later callbacks on the job find
// null and fail.
bool startJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  papplJobSetData(job, new RasterJob(device));
  return true;
}

bool startPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
  RasterJob* r = rasterJobOf(job);
  const ModelDescription* model = modelOf(job);
  if (r == nullptr || model == nullptr) return false;
  const cups_page_header2_t& h = options->header;
  // sRGB 8 raster has three colours and sGray 8 has one, so this picks the colour cartridges only
  // for sRGB pages.
  const bool colour = h.cupsNumColors >= 3;
  PageSettings s;
  // The larger axis decides: 600×300 dpi is printed with the selector for 600.
  const int dpi = static_cast<int>(std::max(h.HWResolution[0], h.HWResolution[1]));
  s.resolutionSelector = selectorForDpi(*model, dpi);
  s.cartridges = colour ? model->colourCartridges : model->greyCartridges;
  // High quality gives quality 2 and fine mode; every other quality gives quality 1 without fine
  // mode.
  s.quality = options->print_quality == IPP_QUALITY_HIGH ? 2 : 1;
  s.fine = options->print_quality == IPP_QUALITY_HIGH;
  s.media = mediaCode(*model, options->media.type);
  papplLogJob(job, PAPPL_LOGLEVEL_INFO,
              "Page %u: %ux%u pixels at %d dpi, %s, resolution selector %d, quality %d, media %s (%d)", page,
              h.cupsWidth, h.cupsHeight, dpi, colour ? "colour" : "grey", s.resolutionSelector, s.quality,
              options->media.type, s.media);
  std::string error;
  if (!r->output.startPage(s, static_cast<int>(h.cupsWidth), static_cast<int>(h.cupsHeight), dpi, colour, error)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u cannot be printed: %s", page, error.c_str());
    return false;
  }
  return true;
}

bool writeLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line) {
  RasterJob* r = rasterJobOf(job);
  if (r == nullptr) return false;
  // Cancellation is checked on rows 0, 64, 128 and so on rather than on every row; a cancelled job
  // stops the page printer and fails the row.
  if (y % kBandRows == 0 && papplJobIsCanceled(job)) {
    r->output.cancel();
    return false;
  }
  std::string error;
  if (!r->output.addRow(line, error)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Row %u: %s", y, error.c_str());
    return false;
  }
  return true;
}

bool endPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned page) {
  RasterJob* r = rasterJobOf(job);
  if (r == nullptr) return false;
  // A job cancelled after its last checked row is still caught here, before the page is finished.
  if (papplJobIsCanceled(job)) {
    r->output.cancel();
    return false;
  }
  std::string error;
  const bool ok = r->output.endPage(error);
  if (!ok) papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u was not printed: %s", page, error.c_str());
  // Status is pushed even when the page failed, so an error the adapter reported shows on the
  // printer.
  pushStatus(papplJobGetPrinter(job));
  return ok;
}

bool endJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  delete rasterJobOf(job);
  papplJobSetData(job, nullptr);
  return true;
}

// A job in the printer's own command stream goes to the printer as it is.
bool printFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  const int fd = ::open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job file cannot be opened: %s", std::strerror(errno));
    return false;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  bool ok = true;
  std::size_t sent = 0;
  // Cancellation is checked before each read of up to 64 KiB, so a cancel takes effect between
  // chunks.
  while (ok && !papplJobIsCanceled(job)) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried; any other read error ends the copy as a failure, and a zero
    // read is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job file cannot be read: %s", std::strerror(errno));
      ok = false;
    }
    if (n <= 0) break;
    // A short write fails the job and ends the loop on its next test.
    ok = papplDeviceWrite(device, buffer.data(), static_cast<std::size_t>(n)) == n;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Sent %zu bytes of command stream", sent);
  pushStatus(papplJobGetPrinter(job));
  return ok;
}

// PAPPL asks for the printer's status each time it reads its reasons or
// supplies: it gets what the adapter reported last (the discovery thread
// and the jobs ask the adapter).
bool printerStatus(pappl_printer_t* printer) {
  pushStatus(printer);
  return true;
}

// The test page: the driver's sample page on the printer's default media.
const char* testPage(pappl_printer_t* printer, char* buffer, size_t size) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  // The file is opened only to get a path for the test page in the spool; it is closed at once and
  // writeSamplePage writes the page to that path.
  const int fd = papplPrinterOpenFile(printer, buffer, size, nullptr, "testpage", "png", "w");
  if (fd < 0) return nullptr;
  ::close(fd);
  std::string error;
  // Media sizes are in hundredths of a millimetre, so dividing by 2540 gives inches: 21590 becomes
  // 8.5.
  if (!writeSamplePage(buffer, data.media_default.size_width / 2540.0, data.media_default.size_length / 2540.0, error)) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "The test page cannot be made: %s", error.c_str());
    ::unlink(buffer);
    return nullptr;
  }
  return buffer;
}

void identifyPrinter(pappl_printer_t* printer, pappl_identify_actions_t, const char* message) {
  DWORD rc = ERROR_SUCCESS;
  // When no adapter matches the URI, rc keeps the lookup's error and the identify is recorded as
  // unanswered.
  const auto adapter = Adapters::instance().find(papplPrinterGetDeviceURI(printer), rc);
  if (adapter) rc = Adapters::instance().ping(*adapter);
  recordIdentify(printer, message ? message : "", rc);
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer%s%s: the adapter %s", message ? ": " : "",
                  message ? message : "", rc == ERROR_SUCCESS ? "answered" : "did not answer");
  pushStatus(printer);
}

void fillMedia(const ModelDescription& model, pappl_pr_driver_data_t* d) {
  const std::vector<std::string>& names = pwgNames(model);
  // Only the first PAPPL_MAX_MEDIA sizes are offered; a size flagged as default beyond that cap is
  // ignored and the first size becomes the default.
  d->num_media = static_cast<int>(std::min<std::size_t>(names.size(), PAPPL_MAX_MEDIA));
  // The same model margin is used on every side; borderless printing is not offered.
  const int margin = hundredthsMm(model.marginPt);
  d->borderless = false;
  d->left_right = margin;
  d->bottom_top = margin;
  std::size_t defaultPage = 0;
  for (int i = 0; i < d->num_media; ++i) {
    d->media[i] = names[static_cast<std::size_t>(i)].c_str();
    if (model.pageSizes[static_cast<std::size_t>(i)].isDefault) defaultPage = static_cast<std::size_t>(i);
  }
  d->num_source = 1;
  d->source[0] = "main";
  d->num_type = static_cast<int>(std::min<std::size_t>(model.mediaTypes.size(), PAPPL_MAX_TYPE));
  // With several types flagged as default, the last one flagged wins; with none flagged, the first
  // type is the default.
  const char* defaultType = model.mediaTypes.empty() ? "stationery" : model.mediaTypes.front().pwgName;
  for (int i = 0; i < d->num_type; ++i) {
    d->type[i] = model.mediaTypes[static_cast<std::size_t>(i)].pwgName;
    if (model.mediaTypes[static_cast<std::size_t>(i)].isDefault) defaultType = d->type[i];
  }
  pappl_media_col_t& m = d->media_default;
  const PageSize& page = model.pageSizes[defaultPage];
  papplCopyString(m.size_name, names[defaultPage].c_str(), sizeof m.size_name);
  m.size_width = hundredthsMm(page.widthPt);
  m.size_length = hundredthsMm(page.lengthPt);
  m.left_margin = m.right_margin = m.top_margin = m.bottom_margin = margin;
  papplCopyString(m.source, "main", sizeof m.source);
  papplCopyString(m.type, defaultType, sizeof m.type);
  // There is one source, "main", and it is loaded with the default media.
  d->media_ready[0] = m;
}

}  // namespace

std::vector<pappl_pr_driver_t> driverList() {
  // A deque keeps its strings in place as more are appended, so the device-id pointers in earlier
  // lists stay valid; ids is filled on the first call and reused afterwards.
  static std::deque<std::string> ids;   // the device ids the list points at
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  std::vector<pappl_pr_driver_t> drivers;
  for (const ModelDescription& m : modelTable()) {
    if (ids.size() < modelTable().size()) ids.push_back(deviceIdFor(m));
    // Drivers and ids run in the order of modelTable, so the n-th driver uses the n-th id.
    drivers.push_back({m.driverName, m.makeAndModel, ids[drivers.size()].c_str(), nullptr});
  }
  return drivers;
}

const char* driverForDeviceId(const char* deviceId) {
  if (deviceId == nullptr) return nullptr;
  const std::string id = deviceId;
  for (const ModelDescription& m : modelTable()) {
    char hex[32];
    // An id carrying the model number wins: model 0x1A is looked for as "MODELID:0000001A;".
    std::snprintf(hex, sizeof hex, "MODELID:%08X;", static_cast<unsigned>(m.modelId));
    if (id.find(hex) != std::string::npos) return m.driverName;
  }
  for (const ModelDescription& m : modelTable()) {
    const std::string full = deviceIdFor(m);
    // The MDL field is taken with its semicolon, so "MDL:K31;" does not match inside "MDL:K310;".
    const std::string mdl = full.substr(full.find("MDL:"), full.find(';', full.find("MDL:")) - full.find("MDL:") + 1);
    if (id.find(mdl) != std::string::npos) return m.driverName;
  }
  return nullptr;
}

const char* autoAddDriver(const char*, const char*, const char* deviceId, void*) {
  return driverForDeviceId(deviceId);
}

const char* streamMimeType(const unsigned char* header, size_t size, void*) {
  // Documents that start with ESC and '*' are taken as the printer's command stream; any other
  // start returns null and is left to other type detection.
  return size >= 2 && header[0] == 0x1B && header[1] == 0x2A ? kStreamMimeType : nullptr;
}

// Printer attributes IPP Everywhere asks for that PAPPL 1.3 does not set.
// The driver chooses how colours are rendered (one intent, "auto"); a
// printer without duplex prints back sides as front sides; PAPPL does not
// take preferred attributes. Overrides (per pages or documents) are listed
// because IPP Everywhere requires them, but PAPPL 1.3 applies none: such a
// job prints every page with the job's own options.
ipp_t* everywhereAttributes() {
  // The caller takes ownership of the returned attributes.
  ipp_t* attrs = ippNew();
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  static const char* const overrides[] = {"document-number", "pages"};
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr, overrides);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr, "normal");
  return attrs;
}

bool initDriver(pappl_system_t*, const char* driverName, const char*, const char*, pappl_pr_driver_data_t* d,
                ipp_t** attrs, void*) {
  // An unknown or missing driver name fails, so PAPPL does not set up the printer.
  const ModelDescription* model = modelByDriver(driverName ? driverName : "");
  if (model == nullptr) return false;
  d->extension = const_cast<ModelDescription*>(model);
  // Deleting the printer also removes its Adapter page.
  d->delete_cb = [](pappl_printer_t* printer, pappl_pr_driver_data_t*) { removeAdapterPage(printer); };
  d->identify_cb = identifyPrinter;
  d->printfile_cb = printFile;
  d->rendjob_cb = endJob;
  d->rendpage_cb = endPage;
  d->rstartjob_cb = startJob;
  d->rstartpage_cb = startPage;
  d->rwriteline_cb = writeLine;
  d->status_cb = printerStatus;
  d->testpage_cb = testPage;
  d->format = kStreamMimeType;
  papplCopyString(d->make_and_model, model->makeAndModel, sizeof d->make_and_model);
  d->ppm = model->ppm;
  d->ppm_color = model->ppmColour;
  // Each model supplies three icons, which PAPPL uses as the small, medium and large printer
  // icons.
  for (int i = 0; i < 3; ++i) {
    d->icons[i].data = model->icons[i].png;
    d->icons[i].datalen = model->icons[i].size;
  }
  d->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO;
  d->has_supplies = true;
  d->orient_default = IPP_ORIENT_PORTRAIT;
  d->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
  d->color_default = PAPPL_COLOR_MODE_AUTO;
  d->content_default = PAPPL_CONTENT_AUTO;
  d->quality_default = IPP_QUALITY_NORMAL;
  d->scaling_default = PAPPL_SCALING_AUTO;
  d->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  d->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
  d->duplex = PAPPL_DUPLEX_NONE;
  d->sides_supported = PAPPL_SIDES_ONE_SIDED;
  d->sides_default = PAPPL_SIDES_ONE_SIDED;
  d->finishings = PAPPL_FINISHINGS_NONE;
  d->num_resolution = 0;
  // At most PAPPL_MAX_RESOLUTION resolutions are offered, each square (x equals y).
  for (const Resolution& r : model->resolutions) {
    if (d->num_resolution == PAPPL_MAX_RESOLUTION) break;
    d->x_resolution[d->num_resolution] = d->y_resolution[d->num_resolution] = r.dpi;
    ++d->num_resolution;
    if (r.isDefault) d->x_default = d->y_default = r.dpi;
  }
  // When no offered resolution is flagged as default, x_default is still 0 and the first
  // resolution becomes the default.
  if (d->x_default == 0 && d->num_resolution > 0) d->x_default = d->y_default = d->x_resolution[0];
  fillMedia(*model, d);
  // The adapter has no light, sound or panel: identifying pings it and shows
  // the answer and the message on the printer's Adapter page.
  d->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  d->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  if (attrs != nullptr) *attrs = everywhereAttributes();
  return true;
}

// What was last set on each printer, by printer id. PAPPL asks the driver's
// status callback whenever a printer's reasons or supplies are read, so
// nothing here reads them back.
namespace {
// The version of the adapter status last applied to a printer; any tells a printer that has never
// been pushed apart from one pushed at version 0.
struct Pushed {
  unsigned long version = 0;
  bool any = false;
};
std::mutex gPushedLock;              // gPushed
std::map<int, Pushed> gPushed;
}  // namespace

void pushStatus(pappl_printer_t* printer) {
  const std::string mac = macOfUri(papplPrinterGetDeviceURI(printer));
  // A device URI without a MAC has no adapter status to copy.
  if (mac.empty()) return;
  const AdapterStatus s = Adapters::instance().status(mac);
  {
    std::lock_guard<std::mutex> g(gPushedLock);
    Pushed& p = gPushed[papplPrinterGetID(printer)];
    // The lock covers only the version comparison; PAPPL is called after it is released.
    if (p.any && p.version == s.version) return;
    p.any = true;
    p.version = s.version;
  }
  // The adapter's reasons are set and every other adapter reason is cleared; reasons outside
  // kAdapterReasons are left as they were.
  papplPrinterSetReasons(printer, s.reasons, kAdapterReasons & ~s.reasons);
  // When the status has no supplies, the printer keeps the supplies it had.
  if (!s.supplies.empty()) {
    std::vector<pappl_supply_t> supplies = s.supplies;
    papplPrinterSetSupplies(printer, static_cast<int>(supplies.size()), supplies.data());
  }
}

}  // namespace qul::printerapp
