#pragma once
// What a run counts and reports: the fixed file and byte counters of a
// backup or maintenance run (Totals, written by tsk_totals), a table of up to
// 16 named 64-bit totals a run fills as it likes (VTotals), and processor
// time in tenths of a second (tsk_markCPU / tsk_calcCPU).

#include <cstdint>
#include <string>

#include "foundation/big_int.h"

struct logopt;

struct Totals {
  std::int64_t examined = 0;          // files and directories examined
  std::int64_t errors = 0;            // processing errors
  std::int64_t skipped = 0;           // files passed over without an error; not printed
  std::int64_t filtered = 0;          // files filtered
  std::int64_t filesProcessed = 0;
  std::int64_t directoriesProcessed = 0;
  std::int64_t deleted = 0;           // files found deleted; not printed
  std::int64_t originalBytes = 0;
  std::int64_t deltizedBytes = 0;
  std::int64_t compressedBytes = 0;
  std::uint32_t streams = 0;          // streams written; not printed
};

// Writes the totals as messages 4116-4123 of `module`; returns 1.
int tsk_totals(int module, logopt* options, const Totals& totals);

// Processor time of the process in milliseconds as a 32-bit count that
// wraps. Stores it in `mark`; 1, or 0 when the clock cannot be read.
int tsk_markCPU(std::uint32_t* mark);
// Replaces the mark by the processor time since it in tenths of a second
// (truncated); 1, or 0 when the clock cannot be read.
int tsk_calcCPU(std::uint32_t* mark);

// Test seam: the clock behind tsk_markCPU / tsk_calcCPU. The function
// returns false when the clock is not available. Null restores the process
// CPU clock.
using ProcessClockFunction = bool (*)(std::uint32_t* milliseconds);
void setProcessClockForTesting(ProcessClockFunction clock);

// Up to 16 named totals. Labels are the caller's constant strings, kept by
// pointer; a null label marks an unused slot. The int results are 1, or -1
// for an index above 15 or an unused slot (for InitTotal: a used one).
class VTotals {
 public:
  static constexpr int kSlots = 16;

  VTotals();

  int InitTotal(int index, const char* label, int showInUnits, const VBigInt& initial);
  int SetTotal(int index, const VBigInt& value);
  VBigInt GetTotal(int index) const;  // 0 for a bad index or an unused slot
  int AddToTotal(int index, const VBigInt& value);
  int SubtractToTotal(int index, const VBigInt& value);
  int IncrementTotal(int index);
  int DecrementTotal(int index);
  int RemoveTotal(int index);

  // One message 4096 of `module` per used slot; returns 1.
  int PrintTotals(int module, logopt* options) const;
  // Mails one line per used slot through the server of "SMTPServer" from the
  // default sender; SendMail::sendMail's result.
  int MailTotals(const std::string& subject, const std::string& recipients) const;

 private:
  bool used(int index) const;
  std::string line(int index) const;

  std::uint32_t showInUnits_[kSlots];
  const char* labels_[kSlots];
  VBigInt values_[kSlots];
};
