/*
 * Formats and emits the tracer's entries. The constructor reads the GUILOG switch once. Each
 * OutputData overload returns at once when tracing is off; otherwise Begin puts a time stamp in
 * m_buffer and the overload appends one typed line or a record dump. AppendInk and AppendAlign
 * write into the same buffer, so one record can nest inside another's entry. Flush then sends the
 * buffer to the log file and/or a message box and clears it, so these steps must run in that order
 * within one call.
 */
#include "ui/guikit/spy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/hostroot/hostroot.h"
#include "ui/guikit/registry.h"
#include "ui/widgets/messages.h"

namespace qul {

namespace {

// With "c:\" in front and "gui.log" after, this forms c:\qntrgui.log.
constexpr char kModelPrefix[] = "qntr";
// Indexed by tm_mon, 0 being January.
constexpr char kMonths[12][10] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

// Typed values; each ends the line.
std::string asInt(long long v, const char* tag) { return std::string(tag) + std::to_string(v) + "\n"; }
// The DWORD goes through a signed 32-bit cast, so 4294967295 prints as "(DWORD)-1" and 0xFFFFFFFE
// as "(DWORD)-2".
std::string asDword(std::uint32_t v) { return asInt(static_cast<std::int32_t>(v), "(DWORD)"); }
std::string asLong(long v) { return asInt(v, "(long)"); }
std::string asIntTag(std::int32_t v) { return asInt(v, "(int)"); }
// A text of at most `limit` characters (a record's field need not end in a zero).
std::string asText(const char* text, std::size_t limit) {
  if (text == nullptr) return "(char)NULL\n";
  // strnlen stops at `limit`, so a 16-byte field filled with no zero prints its 16 characters and
  // reads no further.
  return "(char)" + std::string(text, strnlen(text, limit)) + "\n";
}
// Each byte is written as unpadded lowercase hex plus two spaces: {0x0A, 0xFF, 0x03} gives
// "(LPBYTE)a  ff  3  ". A count of zero or less leaves only the tag.
std::string asBytes(const BYTE* bytes, int count) {
  if (bytes == nullptr) return "(LPBYTE)NULL\n";
  std::string out = "(LPBYTE)";
  char hex[8];
  for (int i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof(hex), "%x  ", bytes[i]);
    out += hex;
  }
  return out + "\n";
}
// Opens a record dump with a line such as "(LPINKINFO)".
std::string header(const char* type) { return std::string("(LP") + type + ")\n"; }
// A proxy text comes from a caller without a size; it is read up to this many characters.
constexpr std::size_t kLongestText = 4096;

}  // namespace

// The path is kept in Windows form here; Flush maps it to a host path when it opens the file.
CSpy::CSpy() : m_logPath(std::string("c:\\") + kModelPrefix + "gui.log") { ReadSwitch(); }

CSpy::~CSpy() {
  if (m_fd >= 0) ::close(m_fd);
}

// Any failure leaves all three switches false: an unopenable key returns early, and a missing or
// non-DWORD value makes ReadDword throw.
void CSpy::ReadSwitch() {
  CRegistry reg;
  DWORD value = 0;
  try {
    if (!reg.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUILLON", 0, KEY_ALL_ACCESS)) return;
    value = ReadDword(reg, "GUILOG");
  } catch (const CRegistryException&) {
    return;   // tracing stays off
  }
  // Only 1, 2 and 3 mean anything; 0, 4 or any other value turns both outputs off.
  m_logToFile = value == 1 || value == 3;
  m_showBox = value == 2 || value == 3;
  m_active = m_logToFile || m_showBox;
}

std::tm CSpy::Now() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void CSpy::ShowBox(const std::string& entry) { UiMessageBox(entry, "GUI debug", MB_OK); }

// The buffer is assigned, not appended to, so each entry starts with its own stamp and carries
// nothing from an earlier one.
void CSpy::Begin() {
  const std::tm t = Now();
  char stamp[192];   // room for any values the compiler cannot rule out
  // An out-of-range month is printed as January rather than indexing past the table.
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  // For 09:05:07 on day 4, tm_mon 2 and tm_year 126, the stamp is "09:05:07 <March 04, 2026>  ",
  // the year being tm_year + 1900.
  std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d <%s %02d, %d>  ", t.tm_hour, t.tm_min, t.tm_sec,
                kMonths[month], t.tm_mday, t.tm_year + 1900);
  m_buffer = stamp;
}

void CSpy::Flush() {
  if (m_logToFile) {
    // The file is opened by the first entry that needs it and then kept open. After a failed open
    // the descriptor stays negative, so the next entry tries again.
    if (m_fd < 0) {
      const std::string path = hostroot::fromWindowsPath(m_logPath).string();
      // O_APPEND adds to what earlier runs wrote instead of truncating it.
      m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (m_fd < 0) std::fprintf(stderr, "%s: %s (tried again at the next entry)\n", path.c_str(), std::strerror(errno));
    }
    if (m_fd >= 0) {
      std::size_t done = 0;
      // Loops because write may take only part of the entry. An interrupted call is repeated; any
      // other error or a zero count drops the rest of this entry.
      while (done < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
  }
  // The box is shown whether or not the file write worked, and the buffer is cleared either way.
  if (m_showBox) ShowBox(m_buffer);
  m_buffer.clear();
}

void CSpy::OutputData(int value) {
  if (!m_active) return;
  Begin();
  m_buffer += asIntTag(value);
  Flush();
}

void CSpy::OutputData(DWORD value) {
  if (!m_active) return;
  Begin();
  m_buffer += asDword(value);
  Flush();
}

void CSpy::OutputData(long value) {
  if (!m_active) return;
  Begin();
  m_buffer += asLong(value);
  Flush();
}

void CSpy::OutputData(const std::string& text) {
  if (!m_active) return;
  Begin();
  m_buffer += "(char)" + text + "\n";
  Flush();
}

void CSpy::OutputData(const char* text) {
  if (!m_active) return;
  Begin();
  m_buffer += asText(text, kLongestText);
  Flush();
}

void CSpy::OutputData(const BYTE* bytes, int count) {
  if (!m_active) return;
  Begin();
  m_buffer += asBytes(bytes, count);
  Flush();
}

// Appends without Begin or Flush so that the STATUSINFO dump can nest an ink record in its own
// entry; a null record gives the header and NULL.
void CSpy::AppendInk(const INKINFO* i) {
  m_buffer += header("INKINFO");
  if (i == nullptr) {
    m_buffer += "NULL\n";
    return;
  }
  m_buffer += "\tInkStyle" + asDword(static_cast<std::uint32_t>(i->InkStyle));
  const std::int32_t levels[7] = {i->InkPercent1, i->InkPercent2, i->InkPercent3, i->InkPercent4,
                                  i->InkPercent5, i->InkPercent6, i->InkPercent7};
  // The seven percentages print as (long) and the other fields through asDword, so -1 prints as -1
  // either way.
  for (int n = 0; n < 7; ++n) m_buffer += "\tInkPercent" + std::to_string(n + 1) + asLong(levels[n]);
  const struct {
    const char* name;
    std::int32_t value;
  } rest[] = {{"iChangedCartCount1", i->iChangedCartCount1}, {"iChangedCartCount2", i->iChangedCartCount2},
              {"iLogCartID1", i->iLogCartID1},               {"iLogCartID2", i->iLogCartID2},
              {"iPhysCartID1", i->iPhysCartID1},             {"iPhysCartID2", i->iPhysCartID2},
              {"iSavedCartID1", i->iSavedCartID1},           {"iSavedCartID2", i->iSavedCartID2},
              {"iRes7", i->iRes7},                           {"iRes8", i->iRes8},
              {"iRes9", i->iRes9},                           {"iRes10", i->iRes10}};
  for (const auto& f : rest) m_buffer += std::string("\t") + f.name + asDword(static_cast<std::uint32_t>(f.value));
}

void CSpy::AppendAlign(const ALIGNINFO* a) {
  m_buffer += header("ALIGNINFO");
  if (a == nullptr) {
    m_buffer += "NULL\n";
    return;
  }
  m_buffer += "\tiAlignmentType" + asIntTag(a->iAlignmentType);
  // Of the 17 values, the first 16 are labelled iAlign1 to iAlign16, each on a tabbed line.
  for (int n = 0; n < 16; ++n) m_buffer += "\tiAlign" + std::to_string(n + 1) + asIntTag(a->iAlign[n]);
  // The last label has always been written this way; readers of old logs expect it.
  m_buffer += "viAlign17" + asIntTag(a->iAlign[16]);
}

void CSpy::OutputData(const INKINFO* info) {
  if (!m_active) return;
  Begin();
  AppendInk(info);
  Flush();
}

void CSpy::OutputData(const ALIGNINFO* info) {
  if (!m_active) return;
  Begin();
  AppendAlign(info);
  Flush();
}

void CSpy::OutputData(const STATUSINFO* s) {
  if (!m_active) return;
  Begin();
  m_buffer += header("STATUSINFO");
  if (s == nullptr) {
    m_buffer += "NULL\n";
  } else {
    m_buffer += "\tiStatus" + asIntTag(s->iStatus);
    const STATUSERROR* e = s->lpStatusError;
    // A null lpStatusError is printed as a null byte list instead of being dereferenced.
    m_buffer += "\tlpStatusError->lpAlertStatusBytes" +
                (e != nullptr ? asBytes(e->lpAlertStatusBytes, e->iCount) : asBytes(nullptr, 0));
    m_buffer += "\tiMedia" + asIntTag(s->iMedia);
    // The nested dump's header follows this label on the same line, giving "\tlpInk(LPINKINFO)".
    m_buffer += "\tlpInk";
    AppendInk(s->lpInk);
    m_buffer += "\tlpAlign";
    AppendAlign(s->lpAlign);
  }
  Flush();
}

void CSpy::OutputData(const PORTINFO* p) {
  if (!m_active) return;
  Begin();
  m_buffer += header("PORTINFO");
  if (p == nullptr) {
    m_buffer += "NULL\n";
  } else {
    m_buffer += "\tiPortType" + asIntTag(p->iPortType);
    m_buffer += "\tiBidiLevel" + asIntTag(p->iBidiLevel);
    m_buffer += "\tiRes" + asIntTag(p->iRes);
  }
  Flush();
}

void CSpy::OutputData(const LCDEVMODE* d) {
  if (!m_active) return;
  Begin();
  m_buffer += header("LCDEVMODE");
  if (d == nullptr) {
    m_buffer += "NULL\n";
    // This overload returns early, so it has to Flush here itself.
    Flush();
    return;
  }
  m_buffer += "\tdmPrinterFriendlyName" + asText(d->dmPrinterFriendlyName, sizeof(d->dmPrinterFriendlyName));
  const struct {
    const char* name;
    std::uint32_t value;
  } fields[] = {
      {"dmReturnState", d->dmReturnState},
      {"dmOrientation", d->dmOrientation},
      {"dmPageOrder", d->dmPageOrder},
      {"dmPaperSize", d->dmPaperSize},
      {"dmCustomPaperLength", d->dmCustomPaperLength},
      {"dmCustomPaperWidth", d->dmCustomPaperWidth},
      {"dmCustomPaperUnits", d->dmCustomPaperUnits},
      {"dmCopies", d->dmCopies},
      {"dmDefaultSource", d->dmDefaultSource},
      {"dmPrintQuality", d->dmPrintQuality},
      {"dmColor", d->dmColor},
      {"dmDuplex", d->dmDuplex},
      {"dmCollate", d->dmCollate},
      {"dmMediaType", d->dmMediaType},
      {"dmPrintInstructionSheet", d->dmPrintInstructionSheet},
      {"dmColorMode", d->dmColorMode},
      {"dmHalftoning", d->dmHalftoning},
      {"dmMirror", d->dmMirror},
      {"dmJFOption", d->dmJFOption},
      {"dmAutoMedia", d->dmAutoMedia},
      {"dmMediaType1", d->dmMediaType1},
      {"dmMediaType2", d->dmMediaType2},
      {"dmUpdateMediaType2", d->dmUpdateMediaType2},
      {"dmPosterRows", d->dmPosterRows},
      {"dmPosterColumns", d->dmPosterColumns},
      {"dmPosterCropMarks", d->dmPosterCropMarks},
      {"dmPosterOverlap", d->dmPosterOverlap},
      {"dmNupPages", d->dmNupPages},
      {"dmNupPageBorders", d->dmNupPageBorders},
      {"dmBookletSheetsPerBundle", d->dmBookletSheetsPerBundle},
      {"dmBookletUnscaledPaperSize", d->dmBookletUnscaledPaperSize},
      {"dmBookletScaledPaperSize", d->dmBookletScaledPaperSize},
      {"dmBookletBookScaled", d->dmBookletBookScaled},
      {"dmBookletFoldMarks", d->dmBookletFoldMarks},
      {"dmWebSmoothing", d->dmWebSmoothing},
      {"dmFitToPaperSize", d->dmFitToPaperSize},
      {"dmSequenceBeginRight", d->dmSequenceBeginRight},
      {"dmSequenceBeginBottom", d->dmSequenceBeginBottom},
      {"dmSequenceVertical", d->dmSequenceVertical},
      {"dmSaveCollate", d->dmSaveCollate},
      {"dmSavePageOrder", d->dmSavePageOrder},
      {"dmSaveCopies", d->dmSaveCopies},
      {"dmSavePrintQuality", d->dmSavePrintQuality},
      {"dmSaveOrientation", d->dmSaveOrientation},
      {"dmSaveMediaType", d->dmSaveMediaType},
      {"dmSavePaperSize1", d->dmSavePaperSize1},
  };
  // One tabbed DWORD line per field, in table order.
  for (const auto& f : fields) m_buffer += std::string("\t") + f.name + asDword(f.value);
  Flush();
}

void CSpy::OutputData(const UPDPROXYINFO* u) {
  if (!m_active) return;
  Begin();
  m_buffer += header("UPDPROXYINFO");
  if (u == nullptr) {
    m_buffer += "NULL\n";
  } else {
    // lpProxy is a bare pointer with no size, so kLongestText bounds how far it is read.
    m_buffer += "\tlpProxy" + asText(u->lpProxy, kLongestText);
    m_buffer += "\tiPort" + asIntTag(u->iPort);
  }
  Flush();
}

void CSpy::OutputData(const SUBNETINFO* s) {
  if (!m_active) return;
  Begin();
  m_buffer += header("SUBNETINFO");
  if (s == nullptr) {
    m_buffer += "NULL\n";
  } else {
    // A subnet that fills all 16 bytes with no zero prints exactly those 16 characters.
    m_buffer += "\tSubnet[16]" + asText(s->Subnet, sizeof(s->Subnet));
  }
  Flush();
}

void CSpy::OutputData(const PRINTERPORTINFO* p) {
  if (!m_active) return;
  Begin();
  m_buffer += header("PRINTERPORTINFO");
  if (p == nullptr) {
    m_buffer += "NULL\n";
  } else {
    // A PortName of 32 non-zero characters stops at 32 instead of running into the next field.
    m_buffer += "\tPortName[32]" + asText(p->PortName, sizeof(p->PortName));
    m_buffer += "\tIPAddress[16]" + asText(p->IPAddress, sizeof(p->IPAddress));
    m_buffer += "\tModel[32]" + asText(p->Model, sizeof(p->Model));
    m_buffer += "\tMACAddress[32]" + asText(p->MACAddress, sizeof(p->MACAddress));
    m_buffer += "\tPortHandle" + asDword(p->PortHandle);
    m_buffer += "\tPrinter_installed" + asIntTag(p->Printer_installed);
    m_buffer += "\tPrinter_configured" + asIntTag(p->Printer_configured);
  }
  Flush();
}

}  // namespace qul
