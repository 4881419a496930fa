// A library for the tests without registration entry points.
extern "C" __attribute__((visibility("default"))) int bareAnswer() { return 7; }
