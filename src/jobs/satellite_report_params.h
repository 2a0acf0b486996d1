#pragma once
// The parameters of the satellite replication status report, kept in a
// parameter file (ReplConfigFile) as the report program's command words.

#include <cstdint>
#include <list>
#include <string>

namespace DataObjects {

class SatelliteReportParams {
 public:
  enum Method : std::int32_t {
    IndexComparison = 1,
    CrcComparison = 2,
    DataComparison = 3,
    NoMethod = 4,
    LateSatellites = 259,  // the late-satellites report
  };

  SatelliteReportParams() = default;
  SatelliteReportParams(const SatelliteReportParams&) = default;
  SatelliteReportParams& operator=(const SatelliteReportParams&) = default;
  virtual ~SatelliteReportParams() = default;

  // Writes the file afresh.
  void save(const std::string& name);
  // Reads a status report's file; a late report's cannot be read. With
  // `remove`, an unscheduled report's file is deleted after reading.
  void load(const std::string& name, bool remove);

  std::int32_t reserved = 0;  // copied, never saved or loaded
  std::string email;
  std::list<std::string> arguments;  // further words, kept in order
  std::int32_t method = NoMethod;
  std::int32_t daysOrLastSafeset = 0;  // days for the late report; else 1 is the last safeset only
  bool scheduled = false;
};

}  // namespace DataObjects
