// Fuzzes the reader of the database instance's installation journal (an
// install's or a removal's), which a later install or uninstall obeys: any
// bytes give a journal or a std::runtime_error; every step read names a
// path one way only (or none), and the journal's text reads back as the
// same journal.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "installer/install_journal.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Corvell::InstallJournal journal;
  try {
    journal = Corvell::InstallJournal::parse(std::string(reinterpret_cast<const char*>(data), size), "j");
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const Corvell::InstallStep& step : journal.steps) {
    check(step.hasPath() ? Corvell::InstallJournal::canName(step.path) : step.path.empty());
  }
  const std::string text = journal.text();
  check(text == std::string(reinterpret_cast<const char*>(data), size));
  const Corvell::InstallJournal again = Corvell::InstallJournal::parse(text, "j");
  check(again.id == journal.id && again.instance == journal.instance && again.configuration == journal.configuration &&
        again.removedEngineType == journal.removedEngineType && again.steps == journal.steps);
  return 0;
}
