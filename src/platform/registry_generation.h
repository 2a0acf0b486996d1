#pragma once
// The change generation of a registry store: a 64-bit counter that every
// change made through these calls (value written or deleted, key created or
// deleted, file loaded) raises once the change is in place. A reader that
// notes the generation before it looks at the files may keep what it found
// for as long as the generation stays the same, without looking again.
//
// The counter lives in the first bytes of "<store>/.generation", mapped
// shared by every process on the machine (a name with a leading '.' is never
// a key or value of the store). Keeping it in the store rather than in a
// named object ties it to exactly this VAULT_ROOT, lets it live as long as
// the store, and never lets it go back to a number a reader already saw.
// An account that may write the file may also cut it short, which takes
// the mapped page away: every access to it is guarded (guarded_read.h), a
// fault reads as a number no reading ever gave (so nothing found is
// trusted) and the file is opened again at the next call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace platform {

class RegistryGeneration {
 public:
  // The generation of the store in `store_dir` ($VAULT_ROOT/registry), made
  // when missing. Null when it can neither be opened nor made, or is no
  // plain file of its own (a link, a file with another name elsewhere):
  // readers then look at the files every time. Objects are shared within the process;
  // one whose file was replaced (the store removed and made again by hand)
  // is opened again at the next call for the same store.
  static std::shared_ptr<RegistryGeneration> of(const std::string& store_dir);

  ~RegistryGeneration();
  RegistryGeneration(const RegistryGeneration&) = delete;
  RegistryGeneration& operator=(const RegistryGeneration&) = delete;

  std::uint64_t current() const;
  // After a change; a no-op in a process that may only read the file.
  void bump();
  // Whether the file was found cut short (its page faulted).
  bool faulted() const { return faulted_.load(std::memory_order_relaxed); }

  // How long what was found may be trusted while the generation stays: the
  // bound on how late changes that bypass these calls (files edited by
  // hand) are seen. One second unless set.
  static std::int64_t trust_ms() { return trust_ms_.load(std::memory_order_relaxed); }
  static void set_trust_ms(std::int64_t ms) { trust_ms_.store(ms, std::memory_order_relaxed); }
  // A cheap monotonic clock in milliseconds (a few milliseconds' resolution).
  static std::int64_t now_ms();

 private:
  RegistryGeneration() = default;
  bool still_the_file(int store) const;

  static std::atomic<std::int64_t> trust_ms_;

  void* map_ = nullptr;
  std::atomic<std::uint64_t>* counter_ = nullptr;
  bool writable_ = false;
  mutable std::atomic<bool> faulted_{false};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace platform
