// The tools' colour pipeline: RGB pixels of a document in, the halftoner's
// input bytes for a print mode out.
//
//   document RGB (8 or 16 bits; its embedded ICC profile, else sRGB)
//     -> LittleCMS: to CIELAB and through a printer profile built here from
//        the ink model (driver/colour/ink_model.h), with grey-component
//        replacement: black takes over as much of the grey part of a colour as
//        it can while the colour stays the same, so neutrals print with black
//        and no colour cast. Colours the inks cannot reach go to the nearest
//        printable colour (CIEDE2000) of nearly the same hue; greys stay grey.
//        The profile's table has nodes on the grey axis, and it keeps the
//        colours as shares of what the black beside them leaves, so that
//        what it interpolates between nodes is printable too
//        (folded feeds with black: beside black the colours have so little
//        room that dark colours near grey print either without black or
//        with nearly all of it; a second conversion without black takes
//        the colours it prints nearer, chosen per pixel)
//     -> per ink, the measured tone response inverted (linearisation), so
//        that the covered share of paper is what the separation asked for
//     -> the bytes the halftoner variant expects (see InkFeed).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/colour/ink_model.h"
#include "driver/page/image.h"
#include "driver/colour/tone_curves.h"

namespace qul::driver {

// How the halftoner variant of a mode takes its bytes and which inks print.
enum class InkFeed {
  // One byte per pixel: black (the black-only variants).
  BlackOnly,
  // C, M, Y, K per pixel; the variant prints C - K, M - K, Y - K and K.
  FourInk,
  // A six-ink variant feeding a mode without light inks: its light cyan and
  // light magenta planes print with the dark inks. The variant takes K out of
  // the dark curves but not out of the light ones, so C and M are chosen per
  // pixel (for the black of that pixel) so that dark plus light dots give the
  // wanted amount of the ink; Y is chosen through the yellow curve.
  SixInkFolded,
  // A six-ink variant of which only black prints (C = M = Y = 0).
  SixInkBlack,
  // A six-ink variant with real light inks (photo cartridge): the variant
  // splits C and M into dark and light ink by its curves and takes K out of
  // the dark ones and out of Y; its black channel prints `blackInk`. Up its
  // curves the light ink rises first and then gives way to the dark ink, so
  // a higher C or M can print lighter than a lower one; C and M are chosen
  // per pixel, for the black of that pixel, along the bytes that print ever
  // darker, and Y so that it is still there after the variant takes K out.
  SixInk,
};

// Black amounts at which the folded feeds' cyan and magenta are measured: the
// variant takes black out of their dark dots, so their response depends on
// the black beside them. Responses at level i > 0 are stored under the feed's
// name followed by "@k" and the amount.
// The response changes fastest under little black, so the levels lie closer there.
constexpr std::array<int, 12> kFoldedBlackLevels = {0, 8, 16, 32, 48, 64, 96, 128, 160, 192, 224, 255};
std::string foldedToneKey(const std::string& toneKey, int level);

struct ModeInks {
  InkFeed feed = InkFeed::FourInk;
  bool black = true;            // the mode prints black (else C, M, Y make it)
  int blackInk = kInkBlack;     // what the variant's black channel prints
  // The engine may print the black dots with the three colours instead (at
  // 300 dpi with colour and black, in every band that holds colour), which
  // prints darker than black ink. Whether it does depends on what else the
  // band holds, so greys black can print alone are printed with black alone:
  // then they give no band colour of their own.
  bool blackMayMove = false;
  // For rows the engine is known to print so: the greys printed with black
  // alone are planned for composite black (with its own measured response);
  // other colours are still planned for black ink.
  bool compositeBlack = false;
  std::string toneKey;          // names the measured responses of this feed
  // Folded six-ink feeds: share of paper a dark amount covers per amount
  // (2 where the variant prints half dots that the mode prints as whole ones).
  double darkGain = 1.0;
  // Six-ink feeds: the variant's split curves (dark C, light C, dark M, light M, Y).
  std::array<std::array<uint8_t, 256>, 5> curves{};
  // Per channel of the variant (C, M, Y, K and, for six inks, light C and
  // light M) and amount: which amplified copy of the halftoner's threshold
  // noise the channel draws from (0: the plain noise). Two channels on the
  // same amplified copy put most of their dots together.
  std::array<std::array<uint16_t, 256>, 6> noiseCopy{};
};

class ColourPipeline {
 public:
  ColourPipeline();
  ~ColourPipeline();
  ColourPipeline(const ColourPipeline&) = delete;
  ColourPipeline& operator=(const ColourPipeline&) = delete;

  // Builds the conversion for a mode and a document's embedded profile
  // (empty: sRGB). False with a message when the profile cannot be used.
  bool build(const ModeInks& mode, const ToneCurves& tones, const std::vector<uint8_t>& profile, bool greyProfile,
             std::string& error);
  bool build(const ModeInks& mode, const RgbImage& document, std::string& error) {
    return build(mode, ToneCurves::builtIn(), document.iccProfile, document.greyProfile, error);
  }
  // Builds the conversion of `alike`'s mode planned for composite black
  // (mode.compositeBlack; everything else as alike was built). Only greys
  // separate differently, so the printer profile's other nodes and the
  // conversion without black are taken over from alike, which must outlive
  // this pipeline.
  bool buildAlike(const ColourPipeline& alike, const ModeInks& mode, std::string& error);

  // Bytes the halftoner takes per pixel: 1 (black only) or 4 (C, M, Y, K).
  int bytesPerPixel() const { return mode_.feed == InkFeed::BlackOnly ? 1 : 4; }
  // Converts pixels x0 .. x0 + n - 1 of row y of the document.
  void convertRow(const RgbImage& image, int y, int x0, int n, uint8_t* out);
  // Converts n pixels of 8-bit RGB, through their 16-bit samples when given.
  void convertPixels(const uint8_t* rgb8, const uint16_t* rgb16, int n, uint8_t* out);
  // Converts 8-bit RGB pixels (no embedded profile taken into account beyond
  // the one the pipeline was built with).
  void convert(const uint8_t* rgb, int n, uint8_t* out);

  // Only the feed of a mode, without a profile: enough for feedAmounts().
  void prepareFeed(const ModeInks& mode);
  // The most cyan (0) or magenta (1) a folded feed covers beside a black amount.
  double foldedMost(int channel, double kAmount) const;
  // The halftoner bytes that print ink amounts c, m, y, k (0..255, after
  // linearisation; the black-only feeds take k). A colour byte is moved by
  // one to four where two inks would otherwise share an amount or an
  // amplified copy of the halftoner's noise (see keepAmountsApart).
  void feedAmounts(int c, int m, int y, int k, uint8_t* out) const;

  // The separation alone: device coverages (0..1) for one sRGB colour, in the
  // order C, M, Y, K (missing inks 0). For tests and the calibration.
  std::array<double, 4> separate(const uint8_t rgb[3]);

  // The forward model of the built mode: what device values (as passed to
  // the printer profile, 0..1) print, in linear sRGB.
  Rgb predict(const double* device) const;
  // What black alone at device value k prints: as black ink, or for a
  // composite-black mode as the composite the engine makes of the same dots.
  Rgb predictBlackAlone(double k) const;
  int deviceChannels() const { return channels_; }
  // Coverage of device channel c's ink at an amount, and the amount of black
  // that prints a black coverage (both through the measured responses).
  double coverageAt(int channel, double amount) const;
  // The most each colour may cover beside black k (device value 0..1).
  void colourMost(double k, double hi[3]) const;
  // The most black covers (its device value beyond it prints no more).
  double blackMost() const;
  // Whether the printer profile stores the colours as shares of that most
  // (the feeds whose colours black limits) rather than as coverages.
  bool colourShares() const;
  double blackAmount(double coverage) const;

 private:
  int channelInk(int channel) const;
  // The amounts the variant draws from the bytes C, M, Y, K (C, M, Y, K and,
  // for the six-ink variants, light C and light M); returns how many.
  int variantAmounts(const uint8_t* bytes, int* amounts) const;
  void keepAmountsApart(uint8_t* out) const;
  void finish(const uint16_t* device, int n, uint8_t* out) const;
  void buildFeedTables();
  // Folded feeds with black: beside black the variant leaves the colours
  // little room, so a dark colour near grey prints either with no black or
  // with nearly all black, and the printer profile's table, which
  // interpolates between its points, cannot follow the jump between the
  // two. A second conversion without black serves the colours it prints
  // better: the choice is made per pixel (by a table over 8-bit RGB), never
  // between table points.
  bool buildColourOnly(const ToneCurves& tones, const std::vector<uint8_t>& profile, bool greyProfile, void* source,
                       std::string& error);
  bool colourOnlyFor(const uint8_t* rgb) const {
    if (!colourOnly_) return false;
    if (rgb[0] == rgb[1] && rgb[1] == rgb[2] && greysOnAxis_) return false;  // greys stay on black
    return useColourOnly_[(rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | (rgb[2] >> 3)] != 0;
  }
  void convertColourOnly(const uint8_t* rgb8, const uint16_t* rgb16, int n, uint8_t* out);
  void convertPart(const void* rgb, bool wide, int n, uint8_t* out);
  std::shared_ptr<ColourPipeline> colourOnly_;
  std::vector<uint8_t> useColourOnly_;  // per 32 x 32 x 32 cell of 8-bit RGB
  bool greysOnAxis_ = true;             // equal R, G and B is a grey of the document
  std::vector<uint8_t> gather8_;
  std::vector<uint16_t> gather16_;
  std::vector<uint8_t> gatherOut_;
  std::vector<int> gatherAt_;

  ModeInks mode_;
  int channels_ = 4;
  std::array<std::array<uint8_t, 4096>, 4> linearise_{};   // coverage -> amount per channel
  std::array<ToneResponse, kPrintInks + 1> response_{};   // amount -> coverage per ink (and composite black)
  std::array<ToneResponse, kPrintInks + 1> rising_{};     // the same, made non-decreasing
  std::array<std::array<uint8_t, 256>, 3> peakBelow_{};   // per colour: the amount up to a that covers most
  std::vector<uint8_t> cyanFeed_, magentaFeed_;          // amount -> C or M
  // Folded feeds: coverage -> amount of cyan and magenta per black amount
  // (the inverse of the response interpolated between the measured black
  // levels), and the most each covers at each level.
  std::array<std::vector<std::array<uint8_t, 4096>>, 2> lineariseAtBlack_;
  std::array<std::array<double, kFoldedBlackLevels.size()>, 2> mostAtBlack_{};
  std::array<std::array<uint16_t, 4096>, 3> most_{};  // colourMost per 12-bit black, x 65535
  int foldedAmount(int channel, int coverage12, int k) const;
  std::vector<uint8_t> yellowFeed_;                      // [k * 256 + amount] -> Y
  // Photo feeds: per black byte and per share (kPhotoSteps + 1 steps) of the
  // darkest the ink's dark and light dots reach beside that black, the byte
  // of C (0) or M (1) to feed, and the dark and light amounts the variant
  // then prints (the amounts interpolated between the bytes, for the
  // prediction, which must change smoothly).
  static constexpr int kPhotoSteps = 1024;
  struct PhotoPath {
    std::vector<uint8_t> byte;
    std::vector<float> dark, light;
  };
  std::array<PhotoPath, 2> photo_;
  std::vector<uint8_t> photoYellow_;  // [k * (kPhotoSteps + 1) + share step] -> Y
  void buildPhotoPaths();
  void photoAmounts(int channel, double share, double k, double& dark, double& light) const;
  std::vector<uint16_t> scratch16_;
  bool buildWith(const ModeInks& mode, const ToneCurves& tones, const std::vector<uint8_t>& profile, bool greyProfile,
                 const ColourPipeline* alike, std::string& error);
  // What the pipeline was built from (for buildAlike).
  const ToneCurves* tones_ = nullptr;
  std::vector<uint8_t> profile_;
  bool greyProfile_ = false;
  std::vector<uint16_t> nodes_;  // the printer profile's table, node after node
  void* transform8_ = nullptr;   // cmsHTRANSFORM for 8-bit input
  void* transform16_ = nullptr;  // for 16-bit input
};

}  // namespace qul::driver
