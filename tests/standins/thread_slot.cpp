// A library with one thread-local word, which the loader allocates from
// malloc when a thread first uses it: for tests of what the leak check makes
// of such blocks.
namespace {
thread_local void* slot = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) void** threadSlot() { return &slot; }
