// The network adapter page: a plug-in page of the printer utility. The host
// loads it, calls the CU exports and answers through one callback.
//
// The callback's two values carry a record's address for codes 1, 4 and 5, so
// they are pointer-sized here.
#pragma once

#include <cstdint>

#include "platform/message/message.h"
#include "ui/guikit/records.h"

extern "C" {

typedef int (*CUHostCallback)(std::uint32_t code, std::uintptr_t value1, std::uintptr_t value2);

// What the page asks of the host.
enum CUCallbackCode : std::uint32_t {
  CU_SET_ADDRESS = 1,   // value1: a PRINTERPORTINFO copy holding the new IPAddress
  CU_REFRESH = 2,       // value2: 1 before the subnet editor and after an address change, 2 search
  CU_CLOSED = 3,
  CU_SET_SUBNETS = 4,   // value1: count x 16 bytes of subnet texts, value2: count
  CU_EXTRA = 5,         // value1: the selected PRINTERPORTINFO; result 0 = failed
};

__attribute__((visibility("default"))) int CUInit(qul::PRINTERPORTINFO* adapters, int adapterCount,
                                                  char (*subnets)[16], int subnetCount, int extraAction,
                                                  CUHostCallback callback);
__attribute__((visibility("default"))) int CURefresh(qul::PRINTERPORTINFO* adapters, int adapterCount,
                                                     char (*subnets)[16], int subnetCount);
__attribute__((visibility("default"))) void CUTerminate();
__attribute__((visibility("default"))) int CUFilterDllMsg(const qul::MSG* message);
__attribute__((visibility("default"))) int CUUpdateStatus(int code);

}
