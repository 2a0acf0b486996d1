#pragma once
// ProcessPerfMonitor: with "PerfmonEnabled" set, one thread logs the
// process's own resource use every "PerfmonTimeout" milliseconds, one line
// of the properties named in "PerfmonParameters":
//   PerfMonitor: ,Name,vaultd,PercentProcessorTime,3,PrivateBytes,104857600,...
// The figures come from /proc under the names of the Windows per-process
// performance data; rates and percentages are over the time since the
// previous sample (since the process started, for the first).

#include <list>
#include <memory>
#include <string>

class ProcessPerfMonitor {
 public:
  // Starts monitoring when "PerfmonEnabled" is not 0. Never raises.
  ProcessPerfMonitor();
  // Stops the thread, waiting up to 10 seconds. Never raises.
  ~ProcessPerfMonitor();
  ProcessPerfMonitor(const ProcessPerfMonitor&) = delete;
  ProcessPerfMonitor& operator=(const ProcessPerfMonitor&) = delete;

  bool isMonitoring() const { return initialized; }

  // The text cut at every "|", empty pieces included; empty text: no names.
  static std::list<std::string> ParseMonitorParameters(const std::string& text);

  // A sample line of process `processId` with the named properties, rates
  // taken since its start; empty when there is no such process.
  static std::string describeProcess(unsigned long processId, const std::list<std::string>& parameters);

  struct Monitor;  // what the monitoring thread shares with the monitor

 private:
  bool InitProcessMonitoring();
  static void MonitorThread(std::shared_ptr<Monitor> monitor);

  bool initialized = false;
  std::shared_ptr<Monitor> monitor;
};
