// How ink looks on paper: the model that the stream viewer's preview paints
// with and that the colour pipeline separates for.
//
// Paper is white (reflectance 1 in every channel). A solid layer of an ink
// lets through, per linear-light sRGB channel, the fraction given below (its
// reflectance on paper). Inks lie on top of each other like filters, so a spot
// with several inks reflects the product of their fractions; a second drop of
// the same ink on a spot multiplies once more (more drops add nothing more:
// the paper takes no more ink). Light that enters the paper between dots
// spreads sideways under the dots beside it before it leaves, so bare paper
// between dots looks darker than it is (the Yule-Nielsen effect): a printed
// area reflects the mean of the n-th root of its spots' reflectances, raised
// to the n-th power, with n = kPaperSpread. The eye then mixes such areas in
// linear light. Without the spread a solid whose dots leave a few per cent of
// the paper bare (all the one-drop modes do) would look pale and grey: 8 per
// cent bare paper lifts a cyan solid's red from 0 to 79 of 255.
//
// A drop covers one device pixel up to 600 dpi. At 1200 dpi and above a drop
// of the colour cartridge covers two positions along the row and a drop of
// the black or the photo cartridge four (full ink is one drop per two, or
// four, positions there).
#pragma once

#include <array>
#include <cstdint>

namespace qul::driver {

// The inks of the cartridges: the colour cartridge (cyan, magenta, yellow),
// the black cartridge and the photo cartridge (light cyan, light magenta and a
// grey). The order is the stream viewer's.
enum PrintInk {
  kInkCyan,
  kInkMagenta,
  kInkYellow,
  kInkBlack,
  kInkLightCyan,
  kInkLightMagenta,
  kInkPhotoGrey,
  kPrintInks
};

using Rgb = std::array<double, 3>;

// Not an ink of its own: what a black dot prints as where the engine moves
// black into the colours (cyan, magenta and yellow on one spot). The ink
// functions below take it where they take an ink.
constexpr int kInkCompositeBlack = kPrintInks;

// Linear-light reflectance of a solid layer of the ink on paper.
const Rgb& solidReflectance(int ink);
// The sRGB colour of the solid, 0..255 (what the figures above come from).
std::array<int, 3> solidSrgb(int ink);
const char* printInkName(int ink);

// The Yule-Nielsen factor of plain paper (1 would be no spread of light;
// plain paper under inkjet ink lies between about 1.5 and 2.5). The streamview
// help text names the value.
constexpr double kPaperSpread = 1.6;
// A reflectance to the space in which spots of one area mix, and back.
double toSpotMix(double reflectance);
double fromSpotMix(double mixed);

// Most drops of one ink on one spot that still darken it.
constexpr int kMaxDropsPerSpot = 2;

// Positions along the row that one drop of the ink covers at a resolution
// class (0 and 1: one; 2 and above: two for cyan, magenta and yellow, four for
// the others).
int dropFootprint(int resolutionClass, int ink);

// sRGB transfer function.
double srgbToLinear(double encoded01);
double linearToSrgb(double linear01);
// 0..255 sRGB to linear, by table.
double decodeSrgb8(uint8_t v);
// Linear to 0..255 sRGB, rounded and clamped.
uint8_t encodeSrgb8(double linear);

// Reflectance of a mix of inks given their covered fractions (0..1 each), as
// if the inks fell independently of each other, with the paper's spread of
// light; used by the colour pipeline to predict what a set of coverages prints.
Rgb mixReflectance(const double* coverage, const int* inks, int count);

// The covered fraction of a single ink of which an area reflects
// `reflectance` in the channel where the ink absorbs most (1 = a solid layer),
// with the paper's spread of light.
double coverageFromReflectance(int ink, double reflectance);
// That channel.
int strongestChannel(int ink);

}  // namespace qul::driver
