// A small module that carries resources, loaded by the resource tests.
#include "platform/resource/resource.h"

namespace {
const unsigned char kCurve[4] = {1, 2, 3, 4};
const char kText[] = "hello";
const qul::ResourceEntry kEntries[] = {
    {"CURVES", "First", kCurve, sizeof(kCurve)},
    {"TEXT", "Greeting", kText, sizeof(kText) - 1},
};
}  // namespace

QUL_RESOURCE_DIRECTORY(kEntries);

extern "C" __attribute__((visibility("default"))) int qulResourceTestAnchor() { return 7; }
