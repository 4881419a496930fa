// The plug-in's exports. Each one runs with the page's resource module as the
// current one and restores the host's afterwards.
#include <exception>
#include <memory>

#include "platform/library/library.h"
#include "ui/adaptpage/adaptpage.h"
#include "ui/adaptpage/page.h"
#include "ui/widgets/messages.h"
#include "ui/widgets/resources.h"

namespace qul::adaptpage {

// The page and its resource module: one of each per process, as the host loads the plug-in once.
HMODULE gResourceLibrary = nullptr;
std::unique_ptr<Page> gPage;

Page* CurrentPage() { return gPage.get(); }

namespace {

constexpr int WM_KEYDOWN = 0x0100;
constexpr int WM_SYSKEYDOWN = 0x0104;
constexpr int VK_RETURN = 0x0D;

ModuleBase pageResources() { return resourceBaseOf(gResourceLibrary); }

class ModuleState {
 public:
  ModuleState() : previous_(AfxGetResourceHandle()) {
    if (ModuleBase own = pageResources()) AfxSetResourceHandle(own);
  }
  ~ModuleState() { AfxSetResourceHandle(previous_); }

 private:
  ModuleBase previous_;
};

int clampCount(int count, const void* array) { return array == nullptr || count < 0 ? 0 : count; }

}  // namespace

}  // namespace qul::adaptpage

using namespace qul;
using namespace qul::adaptpage;

int CUInit(PRINTERPORTINFO* adapters, int adapterCount, char (*subnets)[16], int subnetCount, int extraAction,
           CUHostCallback callback) {
  if (gResourceLibrary == nullptr) {
    gResourceLibrary = LoadLibrary("qntrcur.dll");
    if (gResourceLibrary == nullptr) UiMessageBox("qntrcur.dll", "ERROR", MB_OK | MB_ICONERROR);
  }
  ModuleState state;
  ui::InitToolkit();
  gPage.reset();
  gPage = std::make_unique<Page>(pageResources(), callback, extraAction != 0);
  gPage->SetData(adapters, clampCount(adapterCount, adapters), subnets, clampCount(subnetCount, subnets));
  gPage->Show();
  return 1;
}

int CURefresh(PRINTERPORTINFO* adapters, int adapterCount, char (*subnets)[16], int subnetCount) {
  ModuleState state;
  if (gPage) {
    gPage->SetData(adapters, clampCount(adapterCount, adapters), subnets, clampCount(subnetCount, subnets));
    gPage->Refresh();
  }
  return 1;
}

void CUTerminate() {
  {
    ModuleState state;
    gPage.reset();
  }
  if (gResourceLibrary != nullptr) {
    FreeLibrary(gResourceLibrary);
    gResourceLibrary = nullptr;
  }
}

int CUFilterDllMsg(const MSG* message) {
  try {
    ModuleState state;
    if (message == nullptr || !gPage || !gPage->IsOpen()) return 0;
    if (message->message == WM_SYSKEYDOWN) {
      return gPage->PreTranslate(static_cast<int>(message->wParam), true) ? 1 : 0;
    }
    if (message->message == WM_KEYDOWN && message->wParam == VK_RETURN) {
      return gPage->PreTranslate(ui::Dialog::kKeyReturn, false) ? 1 : 0;
    }
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

int CUUpdateStatus(int code) {
  ModuleState state;
  if (!gPage) {
    // Without a page there is no status box to open or close; the warning still shows.
    if (code == 2) {
      UiMessageBox(LoadResString(pageResources(), 14), LoadResString(pageResources(), 15), MB_OK | MB_ICONWARNING);
    }
    return code >= 0 && code <= 2 ? 1 : 0;
  }
  return gPage->UpdateStatus(code);
}
