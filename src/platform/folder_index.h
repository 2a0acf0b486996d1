#pragma once
// Look-ups of names in folders that may hold very many, without reading the
// folder each time: an index per folder (key -> entry as stored), built
// once and kept current.
//
// Where the kernel reports a folder's changes (inotify), the index follows
// every create, delete and rename in it, whoever made it: this process,
// another one working in the same folder, or a hand edit. It is read again
// only when the reports were lost (the kernel's queue overflowed) or the
// folder was replaced. A forked child starts with no index of its own.
//
// Where it does not (no watch to be had), the index follows the changes the
// process makes itself and is read again when the folder was changed from
// outside, seen from the folder's identity and times. As those times are
// coarse, an index read within the same tick as a change is not trusted
// until it is read again; such an index misses an outside change only when
// it falls between an own change's look at the folder and the change itself
// (and, on file systems without fine-grained times, within the same tick
// after it).

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class FolderIndexes {
 public:
  // The key an entry is found by (its name folded, say); entries given an
  // empty key are not indexed.
  using KeyOf = std::function<std::string(const std::string& entry)>;
  explicit FolderIndexes(KeyOf key_of);
  ~FolderIndexes();
  FolderIndexes(const FolderIndexes&) = delete;
  FolderIndexes& operator=(const FolderIndexes&) = delete;

  // The entry of `dir` with `key`: from the index while current, else after
  // reading the folder. False when there is none or the folder cannot be
  // read; `failed`, when given, gets 0 or the errno of the look or listing
  // that failed.
  bool find(const std::string& dir, const std::string& key, std::string& entry, int* failed = nullptr);
  // From a current index only: false when there is none to trust, else
  // true with `matched` telling whether the key is there.
  // `folder`, when given, is what `dir` named just before a lock was taken
  // that every creator in it takes: a watched index is known current from
  // that and the reports caught up under the lock; another is checked
  // against the folder as it is now.
  bool answer(const std::string& dir, const std::string& key, bool& matched, std::string& entry,
              const struct stat* folder = nullptr);

  // Whether the kernel reports the changes of `dir` to its index now: every
  // change another process makes there will be seen, whatever it is.
  bool watched(const std::string& dir);

  // One entry made, removed or renamed by this process: made just before
  // the change, told just after it succeeded.
  class Change {
   public:
    Change(FolderIndexes& indexes, const std::string& dir, const std::string& entry);
    void added() { record(true, nullptr); }
    void removed() { record(false, nullptr); }
    // This entry was renamed to `target`'s (which may have existed).
    void moved_to(Change& target);
    // Once the entry is made: whether the kernel has reported that no entry
    // of the folder went or was replaced since this change was made ready,
    // so the name still names what was made. False where that is not known.
    bool untouched();

   private:
    void record(bool added, const std::string* added_too);

    FolderIndexes& indexes_;
    std::string dir_;
    std::string entry_;
    bool followed_ = false;  // the kernel reports the change to the index
    int watch_ = -1;
    std::uint64_t departures_ = 0;
    bool current_ = false;  // the index was up to date just before the change
    std::uint64_t generation_ = 0;
  };

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
