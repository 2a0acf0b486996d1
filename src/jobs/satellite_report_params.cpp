/*
 * Turns the settings of a satellite report into command words in a parameter file and reads them
 * back. save() writes the report word first and then only the options that are set; load() insists
 * on the status report word and matches the rest without regard to case. Both use one table for
 * the diff-method words.
 */
#include "jobs/satellite_report_params.h"

#include <strings.h>

#include <stdexcept>
#include <vector>

#include "jobs/repl_config_file.h"

namespace DataObjects {

namespace {

constexpr const char* kStatusReport = "gensatreport";
constexpr const char* kLateReport = "late";
constexpr const char* kDays = "-days=";
constexpr const char* kLastSafeset = "-lastsafeset";
constexpr const char* kEmailTo = "emailto=";
constexpr const char* kScheduled = "Scheduled=YES";

// The diff-method words by method.
struct MethodWord {
  std::int32_t method;
  const char* word;
};
constexpr MethodWord kMethodWords[] = {
    {SatelliteReportParams::IndexComparison, "-diffmethod=idx"},
    {SatelliteReportParams::CrcComparison, "-diffmethod=crc"},
    {SatelliteReportParams::DataComparison, "-diffmethod=data"},
};

bool same(const std::string& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }

bool startsWith(const std::string& text, const char* word) {
  return strncasecmp(text.c_str(), word, std::char_traits<char>::length(word)) == 0;
}

// A file whose parameters are added in turn.
class ReportFile : public ReplConfigFile {
 public:
  // Gives save() a public way to AddEntry.
  void add(const std::string& text) { AddEntry(text); }
};

}  // namespace

void SatelliteReportParams::save(const std::string& name) {
  ReportFile file;
  file.create(name);
  if (method == LateSatellites) {
    file.add(kLateReport);
    file.add(kDays + std::to_string(daysOrLastSafeset));
  } else {
    file.add(kStatusReport);
    if (daysOrLastSafeset == 1) file.add(kLastSafeset);
  }
  if (scheduled) file.add(kScheduled);
  for (const MethodWord& entry : kMethodWords) {
    // NoMethod (4) and LateSatellites (259) match no row, so neither writes a method word.
    if (entry.method == method) file.add(entry.word);
  }
  if (!email.empty()) file.add(kEmailTo + email);
  for (const std::string& argument : arguments) file.add(argument);
  file.close();
}

void SatelliteReportParams::load(const std::string& name, bool remove) {
  ReplConfigFile file;
  file.open(name, false);
  const std::vector<std::string> params = file.getParams();
  // Checked before any field is changed, so a rejected file leaves the object as it was.
  if (params.empty() || !same(params[0], kStatusReport)) {
    throw std::runtime_error("Invalid configuration file for Satellite replication status report");
  }
  // Only this flag is reset. Email, method and last-safeset keep their old values when the file
  // lacks them, and arguments are appended, so load into a fresh object.
  scheduled = false;
  for (std::size_t i = 1; i < params.size(); ++i) {
    const std::string& param = params[i];
    if (same(param, kLastSafeset)) {
      daysOrLastSafeset = 1;
      continue;
    }
    bool isMethod = false;
    for (const MethodWord& entry : kMethodWords) {
      if (!same(param, entry.word)) continue;
      method = entry.method;
      isMethod = true;
      break;
    }
    if (isMethod) continue;
    if (startsWith(param, kEmailTo)) {
      email = param.substr(std::char_traits<char>::length(kEmailTo));
    } else if (same(param, kScheduled)) {
      scheduled = true;
    } else {
      // Unrecognised words are kept, not rejected; "-diffmethod=none" ends up here.
      arguments.push_back(param);
    }
  }
  file.close();
  // Reached only after a complete read, so a failed load deletes nothing.
  if (remove && !scheduled) file.remove();
}

}  // namespace DataObjects
