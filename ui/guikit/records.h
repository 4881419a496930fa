// The records the utility components hand each other (all integers 32-bit).
#pragma once

#include <cstdint>

#include "ui/guikit/inkinfo.h"

namespace qul {

struct STATUSERROR {
  const std::uint8_t* lpAlertStatusBytes;
  std::int32_t iCount;
};

struct ALIGNINFO {
  std::int32_t iAlignmentType;
  std::int32_t iAlign[17];   // iAlign1 .. iAlign17
};
// 4 bytes of type plus 17 × 4 bytes of values is 72, with no padding.
static_assert(sizeof(ALIGNINFO) == 72);

// Holds pointers besides its integers, so its size follows the pointer width and is not asserted.
struct STATUSINFO {
  std::int32_t iStatus;
  const STATUSERROR* lpStatusError;
  std::int32_t iMedia;
  const INKINFO* lpInk;
  const ALIGNINFO* lpAlign;
};

struct PORTINFO {
  std::int32_t iPortType;
  std::int32_t iBidiLevel;
  std::int32_t iRes;
};

struct UPDPROXYINFO {
  const char* lpProxy;
  std::int32_t iPort;
};

struct SUBNETINFO {
  // 16 characters fit a dotted IPv4 string of up to 15 characters plus its zero, as does IPAddress
  // below.
  char Subnet[16];
};

struct PRINTERPORTINFO {
  char PortName[32];
  char IPAddress[16];
  char Model[32];
  char MACAddress[32];
  std::uint32_t PortHandle;
  std::int32_t Printer_installed;
  std::int32_t Printer_configured;
};
// 32 + 16 + 32 + 32 bytes of text plus three 4-byte integers is 124.
static_assert(sizeof(PRINTERPORTINFO) == 124);

struct LCDEVMODE {
  char dmPrinterFriendlyName[256];
  std::uint32_t dmReturnState;
  std::uint32_t dmOrientation;
  std::uint32_t dmPageOrder;
  std::uint32_t dmPaperSize;
  std::uint32_t dmCustomPaperLength;
  std::uint32_t dmCustomPaperWidth;
  std::uint32_t dmCustomPaperUnits;
  std::uint32_t dmCopies;
  std::uint32_t dmDefaultSource;
  std::uint32_t dmPrintQuality;
  std::uint32_t dmColor;
  std::uint32_t dmDuplex;
  std::uint32_t dmCollate;
  std::uint32_t dmMediaType;
  std::uint32_t dmPrintInstructionSheet;
  std::uint32_t dmColorMode;
  std::uint32_t dmHalftoning;
  std::uint32_t dmMirror;
  std::uint32_t dmJFOption;
  std::uint32_t dmAutoMedia;
  std::uint32_t dmMediaType1;
  std::uint32_t dmMediaType2;
  std::uint32_t dmUpdateMediaType2;
  std::uint32_t dmPosterRows;
  std::uint32_t dmPosterColumns;
  std::uint32_t dmPosterCropMarks;
  std::uint8_t dmReserved[64];   // the driver's own, not traced
  std::uint32_t dmPosterOverlap;
  std::uint32_t dmNupPages;
  std::uint32_t dmNupPageBorders;
  std::uint32_t dmBookletSheetsPerBundle;
  std::uint32_t dmBookletUnscaledPaperSize;
  std::uint32_t dmBookletScaledPaperSize;
  std::uint32_t dmBookletBookScaled;
  std::uint32_t dmBookletFoldMarks;
  std::uint32_t dmWebSmoothing;
  std::uint32_t dmFitToPaperSize;
  std::uint32_t dmSequenceBeginRight;
  std::uint32_t dmSequenceBeginBottom;
  std::uint32_t dmSequenceVertical;
  std::uint32_t dmSaveCollate;
  std::uint32_t dmSavePageOrder;
  std::uint32_t dmSaveCopies;
  std::uint32_t dmSavePrintQuality;
  std::uint32_t dmSaveOrientation;
  std::uint32_t dmSaveMediaType;
  std::uint32_t dmSavePaperSize1;
};
// 256 bytes of name plus 26 fields of 4 bytes is 360, and the 64 reserved bytes bring
// dmPosterOverlap to 424. Nineteen more fields reach dmSavePaperSize1 at 500, and its 4 bytes make
// 504.
static_assert(sizeof(LCDEVMODE) == 504);
static_assert(__builtin_offsetof(LCDEVMODE, dmPosterOverlap) == 424);
static_assert(__builtin_offsetof(LCDEVMODE, dmSavePaperSize1) == 500);

}  // namespace qul
