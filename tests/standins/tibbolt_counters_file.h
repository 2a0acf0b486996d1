#pragma once
// The file in which the stand-in counter library keeps its counters,
// $VAULT_ROOT/tibbolt-counters.bin, mapped by every process that loads it
// and read by tests through CountersView. An instance id is its slot
// number; instances are reference-counted by name, so two opens of one
// name share an id and the instance ends with its last close.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tibbolt_standin {

constexpr int kMaxInstances = 128;
constexpr int kCounters = 64;
constexpr std::size_t kNameBytes = 244;

struct InstanceSlot {
  std::atomic<std::int32_t> refs;  // opens not yet closed; 0: no instance
  std::int32_t group;
  std::uint32_t deleted;  // set when orphan deletion took it away
  char name[kNameBytes];
};

struct CountersFile {
  std::atomic<std::uint32_t> createCalls;
  std::atomic<std::uint32_t> deleteCalls;
  std::atomic<std::uint32_t> resetCalls;
  std::atomic<std::uint32_t> orphanCalls;
  std::atomic<std::int64_t> global[kCounters];
  InstanceSlot instances[kMaxInstances];
  std::atomic<std::int64_t> values[kMaxInstances][kCounters];
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free, "counters are shared between processes");

inline std::string countersPath() {
  const char* root = std::getenv("VAULT_ROOT");
  return std::string(root ? root : ".") + "/tibbolt-counters.bin";
}

// Maps the file (creating it zero-filled); null on failure.
inline CountersFile* mapCountersFile() {
  const int fd = ::open(countersPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(sizeof(CountersFile)) && ::ftruncate(fd, sizeof(CountersFile)) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* mapped = ::mmap(nullptr, sizeof(CountersFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<CountersFile*>(mapped);
}

// What a test reads back.
class CountersView {
 public:
  CountersView() : file_(mapCountersFile()) {}
  ~CountersView() {
    if (file_) ::munmap(file_, sizeof(CountersFile));
  }
  CountersView(const CountersView&) = delete;
  CountersView& operator=(const CountersView&) = delete;

  bool valid() const { return file_ != nullptr; }
  // The slot of the open instance of that group and name, or -1.
  int find(std::int32_t group, const std::string& name) const {
    for (int i = 0; i < kMaxInstances; ++i) {
      const InstanceSlot& slot = file_->instances[i];
      if (slot.refs.load() > 0 && slot.group == group && name == slot.name) return i;
    }
    return -1;
  }
  std::int32_t refs(int instance) const { return file_->instances[instance].refs.load(); }
  std::int64_t value(int instance, int counter) const { return file_->values[instance][counter].load(); }
  // The value of `counter` in the open instance of that group and name; 0 when none.
  std::int64_t value(std::int32_t group, const std::string& name, int counter) const {
    const int at = find(group, name);
    return at < 0 ? 0 : value(at, counter);
  }
  std::int64_t global(int counter) const { return file_->global[counter].load(); }
  const CountersFile& file() const { return *file_; }

 private:
  CountersFile* file_;
};

}  // namespace tibbolt_standin
