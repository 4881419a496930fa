// Initialize and Uninitialize: the exports that bind the library to the server.
#include "client/binding.h"
#include "client/tarnclient.h"

bool Initialize() { return qul::tarn::initializeBinding(); }
void Uninitialize() { qul::tarn::uninitializeBinding(); }
