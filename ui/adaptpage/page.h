// The adapter page and its editors (inside the plug-in; the tests reach them here).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ui/adaptpage/adaptpage.h"
#include "ui/widgets/messages.h"
#include "ui/widgets/widgets.h"

namespace qul::adaptpage {

// Control numbers of the page and its editors.
enum : int {
  IDC_ADAPTERS = 7010,
  IDC_CLOSE = 7011,
  IDC_HELP = 7012,
  IDC_SEARCH = 7013,
  IDC_PROPERTIES = 7014,
  IDC_SUBNETS = 7015,
  IDC_EXTRA = 7016,
  IDC_TITLE = 7017,
  IDC_SEARCHING = 7018,
  IDC_BACKGROUND = 7019,
  IDC_LOGO = 7020,
  IDC_ADDRESS = 7030,
  IDC_RESTORE = 7031,
  IDC_OK = 7032,
  IDC_CANCEL = 7033,
  IDC_EDITOR_HELP = 7034,
  IDC_SUBNET_LIST = 7040,
  IDC_REMOVE = 7041,
  IDC_OPTION_SUBNET = 7042,
  IDC_OPTION_ADDRESS = 7043,
  IDC_SUBNET_FIELD = 7044,
  IDC_ADDRESS_FIELD = 7045,
  IDC_STATUS_TEXT = 7050,
};

// Dotted decimal text of four address parts; false when a part is blank, not a
// number or above 255.
bool JoinAddress(const std::array<std::string, 4>& parts, std::string* text);
// The parts of a dotted text, each read as a decimal number ("" for a part that is missing).
std::array<std::string, 4> SplitAddress(const std::string& text);
// Whether a text is a dotted decimal address (four numbers 0..255).
bool IsDottedAddress(const std::string& text);
// A text field of `size` bytes, read up to its first zero or its end.
std::string FieldText(const char* field, std::size_t size);

class Page {
 public:
  Page(ModuleBase resources, CUHostCallback callback, bool extraAction);
  ~Page();

  void SetData(PRINTERPORTINFO* adapters, int adapterCount, char (*subnets)[16], int subnetCount);
  void Show();
  void Refresh();
  bool PreTranslate(int key, bool alt);
  int UpdateStatus(int code);
  ui::Dialog& Window() { return page_; }
  ui::Dialog* StatusBox() { return status_.get(); }
  bool IsSearching() const { return searching_; }
  bool IsOpen() const { return page_.IsWindow(); }
  // The accelerator letters in the order Close, Help, Search, Properties, Subnets, Extra.
  const std::string& Accelerators() const { return accelerators_; }

  // Button handlers.
  void OnClose();
  void OnHelp();
  void OnSearch();
  void OnProperties();
  void OnSubnets();
  void OnExtra();

 private:
  std::string Text(unsigned id) const;
  void Build();
  void Fill();
  int Message(unsigned textId, DWORD type = MB_OK);
  void EditAddress(const PRINTERPORTINFO& record);
  void EditSubnets();

  ModuleBase res_;
  CUHostCallback callback_;
  bool extraAction_;
  PRINTERPORTINFO* hostAdapters_ = nullptr;   // the host's array (the extra action names its record)
  std::vector<PRINTERPORTINFO> adapters_;     // copies of the host's records
  std::vector<std::string> subnets_;
  ui::Dialog page_;
  std::unique_ptr<ui::Dialog> status_;
  std::string accelerators_;
  bool searching_ = false;
};

// The page CUInit made (null before it and after CUTerminate).
Page* CurrentPage();

}  // namespace qul::adaptpage
