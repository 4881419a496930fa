// What the shared library does when the process ends: a component still bound
// (a caller that never called Uninitialize) is released.
#include "client/binding.h"

namespace {
__attribute__((destructor)) void processDetach() { qul::tarn::cleanUp(); }
}  // namespace
