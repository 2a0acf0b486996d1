// A library that lacks the file-services entry point: loading it as a
// plug-in must fail with the missing-factory error.
extern "C" __attribute__((visibility("default"))) int notAFileServicesPlugin() { return 1; }
