/*
 * Formats a run's counters as catalog messages or mail text and measures processor time between
 * two calls. `tsk_totals` prints a fixed set of rows, while `VTotals` keeps a table in which the
 * label pointer alone decides whether a slot is in use. Printing and mailing share one line
 * format. The processor time functions read through one replaceable clock pointer, and
 * `tsk_markCPU` has to run before `tsk_calcCPU` on the same variable.
 */
#include "vault_protocol/totals.h"

#include <time.h>

#include "foundation/settings.h"
#include "logging/message_catalog.h"
#include "transport/send_mail.h"

namespace {

constexpr int kInformation = 4096;

bool processCpuClock(std::uint32_t* milliseconds) {
  timespec now{};
  // Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2345. The sum is formed in 64
  // bits, and only the result is narrowed.
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return false;
  const std::uint64_t ms =
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  *milliseconds = static_cast<std::uint32_t>(ms);  // wraps as a 32-bit count
  return true;
}

ProcessClockFunction g_clock = processCpuClock;

std::string plain(const VBigInt& value, int width) { return value.Format(0, 0, width, 0, 0); }
std::string scaled(const VBigInt& value) { return value.Format(0x10, 1, 0, 1, 1); }

}  // namespace

// The pointer is shared by the whole process, so a replaced clock stays in force until this is
// called again.
void setProcessClockForTesting(ProcessClockFunction clock) { g_clock = clock ? clock : processCpuClock; }

int tsk_markCPU(std::uint32_t* mark) {
  std::uint32_t now = 0;
  if (!g_clock(&now)) return 0;
  *mark = now;
  return 1;
}

// `mark` is both input and output. After the call it holds tenths, not a clock reading, so another
// measurement needs a new `tsk_markCPU` first. When the clock fails the mark is left as it was.
int tsk_calcCPU(std::uint32_t* mark) {
  std::uint32_t now = 0;
  if (!g_clock(&now)) return 0;
  // Unsigned difference survives one wrap of the count; x 10 / 1000 taken
  // as / 100 so a long run does not overflow.
  *mark = (now - *mark) / 100u;
  return 1;
}

int tsk_totals(int module, logopt* options, const Totals& totals) {
  struct Row {
    int id;
    std::int64_t value;
  };
  // Array order is output order, and it does not follow the ids: errors (4118) come before
  // filtered files (4117).
  const Row counts[] = {{4116, totals.examined},
                        {4118, totals.errors},
                        {4117, totals.filtered},
                        {4119, totals.directoriesProcessed},
                        {4120, totals.filesProcessed}};
  for (const Row& row : counts) {
    const std::string text = plain(VBigInt(static_cast<long long>(row.value)), 7);
    msg_show(options, module, row.id, text.c_str(), nullptr);
  }
  const Row bytes[] = {
      {4121, totals.originalBytes}, {4122, totals.deltizedBytes}, {4123, totals.compressedBytes}};
  for (const Row& row : bytes) {
    const VBigInt value(static_cast<long long>(row.value));
    const std::string text = plain(value, 15) + " (" + scaled(value) + ")";
    msg_show(options, module, row.id, text.c_str(), nullptr);
  }
  return 1;
}

// The label and unit arrays have no initializers of their own; without this loop `used` would read
// indeterminate pointers.
VTotals::VTotals() {
  for (int i = 0; i < kSlots; ++i) {
    showInUnits_[i] = 0;
    labels_[i] = nullptr;
  }
}

// The range test must come first, as it keeps a bad index from reaching the array.
bool VTotals::used(int index) const { return index >= 0 && index < kSlots && labels_[index] != nullptr; }

// A slot in use is refused and keeps its value. The label must not be null, or the slot would
// still count as unused after a result of 1.
int VTotals::InitTotal(int index, const char* label, int showInUnits, const VBigInt& initial) {
  if (index < 0 || index >= kSlots || labels_[index] != nullptr) return -1;
  labels_[index] = label;
  showInUnits_[index] = static_cast<std::uint32_t>(showInUnits);
  values_[index] = initial;
  return 1;
}

int VTotals::SetTotal(int index, const VBigInt& value) {
  if (!used(index)) return -1;
  values_[index] = value;
  return 1;
}

VBigInt VTotals::GetTotal(int index) const { return used(index) ? values_[index] : VBigInt(); }

int VTotals::AddToTotal(int index, const VBigInt& value) {
  if (!used(index)) return -1;
  values_[index] += value;
  return 1;
}

int VTotals::SubtractToTotal(int index, const VBigInt& value) {
  if (!used(index)) return -1;
  values_[index] -= value;
  return 1;
}

int VTotals::IncrementTotal(int index) { return AddToTotal(index, VBigInt(1u)); }

int VTotals::DecrementTotal(int index) { return SubtractToTotal(index, VBigInt(1u)); }

// Only the label is cleared. The old value stays in the array but cannot be reached, and
// `InitTotal` overwrites it.
int VTotals::RemoveTotal(int index) {
  if (!used(index)) return -1;
  labels_[index] = nullptr;
  return 1;
}

// Call this for used slots only, as both callers do: a null label cannot be made into a string.
std::string VTotals::line(int index) const {
  std::string text = std::string(labels_[index]) + plain(values_[index], 15);
  if (showInUnits_[index]) text += " (" + scaled(values_[index]) + ")";
  return text;
}

int VTotals::PrintTotals(int module, logopt* options) const {
  for (int i = 0; i < kSlots; ++i) {
    if (used(i)) msg_show(options, module, kInformation, line(i).c_str(), nullptr);
  }
  return 1;
}

// With no used slot the body is empty, and the mail call is still made.
int VTotals::MailTotals(const std::string& subject, const std::string& recipients) const {
  std::string server;
  sys_getconfigstr("SMTPServer", server, "");
  std::string body;
  for (int i = 0; i < kSlots; ++i) {
    if (used(i)) body += line(i) + "\n";
  }
  return SendMail::sendMail(server, "", recipients, subject, body);
}
