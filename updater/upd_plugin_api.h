/* The interface between drvupdater and its UI plug-in ("<prefix>upd" shared
 * library). The plug-in exports the eight functions below with C linkage;
 * drvupdater treats it as missing when any of them is absent. */
#ifndef QUL_UPDATER_UPD_PLUGIN_API_H
#define QUL_UPDATER_UPD_PLUGIN_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Passed with callback code 1: the proxy the user entered. */
typedef struct UPDPROXYINFO {
  const char* lpProxy; /* proxy host */
  int32_t iPort;       /* proxy port */
} UPDPROXYINFO;

/* One message of the updater's message pump. This host has no window
 * messages: every pump pass hands the plug-in one idle message (WM_NULL), so
 * the plug-in gets the main thread regularly while the update runs. */
typedef struct UPDMSG {
  void* hwnd;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t time;
} UPDMSG;

#define UPD_WM_NULL 0u

/* Callback codes. */
#define UPD_CALLBACK_PROXY 1  /* info points to the proxy the user entered */
#define UPD_CALLBACK_CANCEL 2 /* the user cancelled or closed the end screen */

/* Dialog numbers. */
#define UPD_DIALOG_RETRY 1
#define UPD_DIALOG_INTRO 4
#define UPD_DIALOG_INTRO2 5

/* Progress steps. */
#define UPD_STEP_NO_NEW_FILES 1
#define UPD_STEP_DOWNLOADING 2
#define UPD_STEP_VERSION_FILE 3
#define UPD_STEP_INITIALISING 4
#define UPD_STEP_FAILURE 5

typedef int (*UPDCALLBACK)(int code, UPDPROXYINFO* info);

typedef int (*PFN_UpdInit)(UPDCALLBACK callback);
typedef int (*PFN_UpdDisplayDialog)(int dialog);
typedef int (*PFN_UpdUpdateProgress)(int percent, const char* text, int step, int estimateSeconds);
typedef int (*PFN_UpdTerminateProgress)(void);
typedef int (*PFN_UpdFilterDllMsg)(UPDMSG* msg);
typedef int (*PFN_UpdTerminate)(void);
typedef int (*PFN_UpdGetStringSize)(int id);
typedef int (*PFN_UpdLoadString)(int id, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
