// A library for the loader's tests: one export, found by name.
extern "C" __attribute__((visibility("default"))) int probeValue() { return 4711; }
