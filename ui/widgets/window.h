// The toolkit side of a Dialog (internal to the widget layer).
#pragma once

#include <memory>
#include <string>

#include "ui/widgets/widgets.h"

namespace qul::ui {

class DialogWindow {
 public:
  // The real window of `dialog`, built from its controls; null without a toolkit.
  static std::unique_ptr<DialogWindow> make(Dialog& dialog, bool modal);
  virtual ~DialogWindow() = default;
  virtual void push(int id, const Control& control) = 0;
  virtual void showModeless() = 0;
  // Runs the modal loop; `started` is called from inside it.
  virtual int runModal(std::function<void()> started) = 0;
  virtual void endModal(int code) = 0;
  virtual void setFocus(int id) = 0;
  virtual void refresh(int id) = 0;
  virtual bool capture(const std::string& pngPath, std::string* why) = 0;
};

}  // namespace qul::ui
