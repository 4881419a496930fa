// The ink display of the printer utility: how many tanks to show, what each
// tank stands for and which bitmap of its series shows its level. Two
// generations: CGUIInkDisplay / CGUIInkTank (current) and InkDisplay / InkTank
// (older, kept for the programs built against it).
//
// The display keeps a pointer to the caller's INKINFO; it never copies it and
// never writes it.
#pragma once

#include <functional>
#include <string>

#include "ui/guikit/inkinfo.h"
#include "ui/widgets/dc.h"

namespace qul {

class CGUIInkTank {
 public:
  static constexpr int kDropCountBase = 800;

  CGUIInkTank();
  virtual ~CGUIInkTank() = default;

  void SetBmpType(int bmpType);
  // Selects the bitmap series for what the tank shows.
  void SetColor(int inkColor);
  void SetInkPercent(int percent);
  void SetInkLevel(int percent);
  void SetDropCount(int drops);
  // Selects the bitmap for the level and repaints.
  void DrawInkLevel();
  std::string GetContainerLabel() const { return label_; }
  // No page estimate is made.
  int CalculatePagesRemaining() const { return 0; }

  // Where the tank sits in its parent, whether it is shown, and who repaints it.
  void SetPosition(int x, int y) { x_ = x; y_ = y; }
  void Show(bool shown) { shown_ = shown; }
  bool IsShown() const { return shown_; }
  void SetRepaint(std::function<void()> repaint) { repaint_ = std::move(repaint); }
  // Draws the selected bitmap (transparent green left out) and the label below it.
  void Draw(CDC* dc) const;

  int GetBmpType() const { return bmpType_; }
  int GetColor() const { return inkColor_; }
  int GetInkPercent() const { return percent_; }
  int GetFirstBitmap() const { return first_; }
  int GetLastBitmap() const { return last_; }
  int GetSelectedBitmap() const { return selected_; }

  // The bitmap a level selects in the series first..last (last - first = 8).
  static int BitmapForLevel(int level, int first, int last);

 protected:
  // The series of an ink colour for a bitmap type; false leaves it unchanged.
  virtual bool SeriesFor(int inkColor, int bmpType, int* first, int* last) const;
  virtual int SelectBitmap(int level) const { return BitmapForLevel(level, first_, last_); }

 private:
  void Reselect();

  int bmpType_ = BMP_LARGE;
  int inkColor_ = INK_UNKNOWN;
  int percent_ = -1;
  int first_ = 381;
  int last_ = 389;
  int selected_ = 380;
  std::string label_;
  int x_ = 0;
  int y_ = 0;
  bool shown_ = true;
  std::function<void()> repaint_;
};

class CGUIInkDisplay {
 public:
  CGUIInkDisplay() = default;
  virtual ~CGUIInkDisplay() = default;

  void InitializeInkTanks(CGUIInkTank* tank1, int bmpType1);
  void InitializeInkTanks(CGUIInkTank* tank1, int bmpType1, CGUIInkTank* tank2, int bmpType2);
  void InitializeInkTanks(CGUIInkTank* tank1, int bmpType1, CGUIInkTank* tank2, int bmpType2,
                          CGUIInkTank* tank3, int bmpType3, CGUIInkTank* tank4, int bmpType4);
  void UpdateInkLevels(const INKINFO* info);
  void SetInkInfo(const INKINFO* info) { info_ = info; }
  // Sets tank `index` (0 = tank 1) directly; other indexes are ignored.
  void UpdateInkTank(int inkColor, int percent, int index);
  void SetBmpType(int bmpType);
  void DrawTanks(CDC* dc) const;
  int GetTankCount() const { return count_; }

  int GetCartID(int type, int position) const;

  static int IsItBlack(int code);
  static int IsItCMY(int code);
  static int IsItKCM(int code);
  static int IsItHighYield(int code);
  static int IsItLowYield(int code);
  static int IsItMissing(int code);
  static int IsItInvalid(int code);
  static int IsItValid(int code);
  int IsItBlack(int type, int position) const { return IsItBlack(GetCartID(type, position)); }
  int IsItCMY(int type, int position) const { return IsItCMY(GetCartID(type, position)); }
  int IsItKCM(int type, int position) const { return IsItKCM(GetCartID(type, position)); }
  int IsItHighYield(int type, int position) const { return IsItHighYield(GetCartID(type, position)); }
  int IsItLowYield(int type, int position) const { return IsItLowYield(GetCartID(type, position)); }
  int IsItMissing(int type, int position) const { return IsItMissing(GetCartID(type, position)); }
  int IsItInvalid(int type, int position) const { return IsItInvalid(GetCartID(type, position)); }
  int IsItValid(int type, int position) const { return IsItValid(GetCartID(type, position)); }
  int AreAnyMissing(int type) const;
  int AreAnyKCM(int type) const;
  int IsChangeBitSet(int position) const;
  int AnyChangeBitSet() const;
  static int WhatIsIt(int code);
  int WhatIsIt(int type, int position) const { return WhatIsIt(GetCartID(type, position)); }

  // The combined levels of the colour and the photo cartridge.
  static int ColorLevel(const INKINFO& info);
  static int PhotoLevel(const INKINFO& info);

 protected:
  // What tank `tank` shows for cartridge code `code`, and at which level.
  virtual void ShowCartridge(CGUIInkTank* tank, int code) const;
  const INKINFO* Info() const { return info_; }

 private:
  void FillTanks();

  CGUIInkTank* tanks_[4] = {nullptr, nullptr, nullptr, nullptr};
  const INKINFO* info_ = nullptr;
  int count_ = 0;
};

// The older tank: other colours leave the series unchanged, and the level maps
// to the series by rounding.
class InkTank : public CGUIInkTank {
 public:
  static int BitmapForLevel(int level, int first, int last);

 protected:
  bool SeriesFor(int inkColor, int bmpType, int* first, int* last) const override;
  int SelectBitmap(int level) const override {
    return BitmapForLevel(level, GetFirstBitmap(), GetLastBitmap());
  }
};

// The older display: any code it does not know is a black cartridge, and an
// empty neighbouring position shows the unknown level.
class InkDisplay : public CGUIInkDisplay {
 public:
  void InitializeInkTanks(InkTank* tank1, int bmpType1) {
    CGUIInkDisplay::InitializeInkTanks(tank1, bmpType1);
  }
  void InitializeInkTanks(InkTank* tank1, int bmpType1, InkTank* tank2, int bmpType2) {
    CGUIInkDisplay::InitializeInkTanks(tank1, bmpType1, tank2, bmpType2);
  }
  void InitializeInkTanks(InkTank* tank1, int bmpType1, InkTank* tank2, int bmpType2, InkTank* tank3,
                          int bmpType3, InkTank* tank4, int bmpType4) {
    CGUIInkDisplay::InitializeInkTanks(tank1, bmpType1, tank2, bmpType2, tank3, bmpType3, tank4, bmpType4);
  }
  static int Classify(int code);

 protected:
  void ShowCartridge(CGUIInkTank* tank, int code) const override;
};

}  // namespace qul
