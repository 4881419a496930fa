// A job status window skin: one picture, bitmap 1015, in the skin's colours.
#include "ui/resmod/table.h"

#ifndef QUL_SKIN_HUE
#define QUL_SKIN_HUE 0
#endif

namespace {

using qul::resmod::Colour;
using qul::resmod::kSeeThrough;
using qul::resmod::Picture;
using qul::resmod::Table;

Table& build() {
  static Table t;
  const Colour looks[][2] = {
      {{20, 90, 170}, {150, 200, 240}},   // blue
      {{30, 130, 60}, {170, 230, 160}},   // green
      {{170, 60, 30}, {245, 190, 140}},   // copper
  };
  const Colour* look = looks[QUL_SKIN_HUE % 3];
  Picture p(160, 100, kSeeThrough);
  p.gradient(0, 8, 160, 84, look[0], look[1]);
  p.rect(10, 30, 140, 40, Colour{255, 255, 255});
  p.rect(14, 44, 30 + 30 * QUL_SKIN_HUE, 12, look[0]);   // a progress bar
  p.frame(10, 30, 140, 40, Colour{60, 60, 60});
  t.bitmap(1015, p);
  return t;
}

}  // namespace

QUL_RESOURCE_TABLE(build);
