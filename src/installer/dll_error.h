#pragma once
// DLLError: the list of failure texts an export leaves for the installer,
// who reads them with GetUpgradeError. One process-wide list; each export
// empties it on entry. No lock: the installer calls one export at a time.

#include <cstddef>
#include <string>
#include <vector>

namespace Corvell {

class DLLError {
 public:
  DLLError() = default;
  DLLError(const DLLError&) = delete;
  DLLError& operator=(const DLLError&) = delete;

  // Stores the text at the end and logs it; an empty text is only logged.
  // The next getNext starts again at the first text. Never raises for the log.
  void append(const std::string& text);
  void clear();
  void resetGetNext();
  // The next text into `text`; false past the last one (and the walk starts over).
  bool getNext(std::string& text);
  bool empty() const { return errors_.empty(); }

  const std::vector<std::string>& texts() const { return errors_; }
  // The sum of the texts' lengths.
  std::size_t totalLength() const;

 private:
  std::vector<std::string> errors_;
  std::size_t cursor_ = 0;
  bool atStart_ = true;
};

extern DLLError g_DLLErrors;

}  // namespace Corvell
