/*
 * Keeps failure texts in the order they were appended and hands them out through a cursor that
 * append, clear and resetGetNext all send back to the first text.
 */
#include "installer/dll_error.h"

#include "installer/loggable.h"

namespace Corvell {

DLLError g_DLLErrors;

void DLLError::append(const std::string& text) {
  try {
    if (text.empty()) {
      logger().printLog("Reporting error : empty description");
      return;
    }
    errors_.push_back(text);
    cursor_ = 0;
    atStart_ = false;
    logger().printMessage("Reporting error : %s", text.c_str());
  } catch (...) {
    // A log that cannot be written must not lose the text nor leave the export.
  }
}

void DLLError::clear() {
  errors_.clear();
  cursor_ = 0;
  atStart_ = true;
}

void DLLError::resetGetNext() {
  cursor_ = 0;
  atStart_ = false;
}

bool DLLError::getNext(std::string& text) {
  if (atStart_) {
    cursor_ = 0;
    atStart_ = false;
  }
  // With two texts stored the calls give true, true, false; that false sets atStart_, so a fourth
  // call gives the first text again.
  if (cursor_ >= errors_.size()) {
    atStart_ = true;
    return false;
  }
  text = errors_[cursor_++];
  return true;
}

std::size_t DLLError::totalLength() const {
  std::size_t total = 0;
  for (const std::string& text : errors_) total += text.size();
  return total;
}

}  // namespace Corvell
