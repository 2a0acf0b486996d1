#pragma once
// The undo record of a batch of renames onto existing targets (the batch
// renames of FileBase and IndexFileBase): for each entry the name its old
// target was parked under and, once done, how to move the new file back.
// Rolling back goes newest first: the new file back to its source, then
// the parked target back to its name; each move gets a bounded number of
// attempts with the retry rules' wait between them, so a lost volume ends
// the roll-back instead of spinning for ever. Used by one thread.

#include <exception>
#include <functional>
#include <string>
#include <vector>

class RenameRollBack {
 public:
  static constexpr int kAttempts = 5;

  // The next entry: `target`'s old content now lies at `parked` (empty:
  // the target did not exist).
  void parked(const std::string& target, const std::string& parked);
  // The newest entry's source now lies at its target; `moveBack` returns it
  // to `source` (true when it did).
  void moved(const std::function<bool()>& moveBack, const std::string& source);
  // Undoes every entry. When some move still fails after its attempts,
  // raises Error with `cause`'s text and the files left where they are;
  // otherwise returns and the caller passes `cause` on.
  void run(const std::exception& cause, const std::function<void(const std::string&)>& trace = {});
  // After success: deletes the parked old targets.
  void discardParked();

 private:
  struct Entry {
    std::string target;
    std::string parked;
    std::string source;
    std::function<bool()> moveBack;  // empty until the move was done
  };
  static bool attempt(const std::function<bool()>& move);

  std::vector<Entry> entries_;
};
