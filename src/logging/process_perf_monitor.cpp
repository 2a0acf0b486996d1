/*
 * Logs the resource use of its own process at intervals, and describes any readable process once
 * on request. The constructor starts a thread if the settings ask for it; the thread pairs the new
 * ProcessFacts with the previous ones in a Span, and sampleLine looks up the configured names in
 * kProperties to make the log text. Object and thread share a Monitor: the destructor sets its
 * stop event and waits for the done event, which the thread sets last.
 */
#include "logging/process_perf_monitor.h"

#include <boost/thread/thread.hpp>
#include <cerrno>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/process_facts.h"
#include "platform/sync_objects.h"

using platform::ProcessFacts;

// Held by shared_ptr in both the object and the thread, so the events are closed only when the
// later of the two lets go.
struct ProcessPerfMonitor::Monitor {
  // Manual-reset: once set it stays set, so the thread sees it even if it was busy with a sample
  // at that moment.
  HANDLE stopEvent = nullptr;
  HANDLE doneEvent = nullptr;  // set by the thread as it ends
  boost::thread thread;
  ~Monitor() {
    if (doneEvent) CloseHandle(doneEvent);
    if (stopEvent) CloseHandle(stopEvent);
  }
};

namespace {

constexpr int kLogModule = 2;
constexpr int kInformation = 4097;
constexpr int kError = 4099;
// As a wait time this value means no time limit, so the thread takes no samples and simply waits
// to be stopped.
constexpr unsigned int kNeverSample = 0xFFFFFFFFu;
constexpr DWORD kStopWaitMilliseconds = 10000;
const char kDefaultParameters[] = "Name|PercentProcessorTime|PrivateBytes|VirtualBytes|HandleCount|ThreadCount";

// Two samples of one process; `before` is all zero but for the start when
// there was no sample before.
struct Span {
  // References only: both samples must outlive the Span, which sampleLine keeps to one call.
  const ProcessFacts& now;
  const ProcessFacts& before;
  std::uint64_t ticks() const { return now.elapsedTicks - before.elapsedTicks; }
  std::uint64_t perSecond(std::uint64_t ProcessFacts::*counter) const {
    const std::uint64_t span = ticks();
    // With 100 clock ticks a second, 5000 bytes more over 200 ticks give 5000 * 100 / 200 = 2500 a
    // second. Multiplying first keeps precision, and an empty span gives 0 instead of a division
    // by zero.
    return span ? (now.*counter - before.*counter) * platform::clock_ticks_per_second() / span : 0;
  }
  std::uint64_t percent(std::uint64_t used) const {
    const std::uint64_t span = ticks();
    // Used ticks against elapsed ticks, rounded down. The result is not divided by the number of
    // processors, so 150 ticks used over 100 elapsed give 150.
    return span ? used * 100 / span : 0;
  }
  std::uint64_t user() const { return now.userTicks - before.userTicks; }
  std::uint64_t kernel() const { return now.kernelTicks - before.kernelTicks; }
};

// A property's value as logged; false when the process has no such value.
typedef bool (*Property)(const Span& s, std::string& value);

// Returns true in every case so that table rows can end with it and conditions can be chained in
// front.
bool number(std::uint64_t n, std::string& value) {
  value = std::to_string(n);
  return true;
}
bool ioRate(const Span& s, std::uint64_t ProcessFacts::*counter, std::string& value) {
  // When the I/O figures could not be read the value stays empty, which tells the reader of the
  // log more than a 0 would.
  return s.now.ioKnown && number(s.perSecond(counter), value);
}

// One loggable property: the name as written in the settings and the function that reads it. The
// functions capture nothing, so they fit a plain function pointer.
struct PropertyRow {
  const char* name;
  Property read;
};

// A new property needs only a row here. PageFileBytes and PrivateBytes report the same figure.
// Totals and levels come from the newest sample alone, while percentages and Persec values need
// both.
const PropertyRow kProperties[] = {
    {"Name", [](const Span& s, std::string& v) { return v = s.now.name, true; }},
    {"IDProcess", [](const Span& s, std::string& v) { return number(s.now.processId, v); }},
    {"CreatingProcessID", [](const Span& s, std::string& v) { return number(s.now.parentProcessId, v); }},
    {"ElapsedTime",
     [](const Span& s, std::string& v) { return number(s.now.elapsedTicks / platform::clock_ticks_per_second(), v); }},
    {"HandleCount", [](const Span& s, std::string& v) { return number(s.now.handleCount, v); }},
    {"ThreadCount", [](const Span& s, std::string& v) { return number(s.now.threadCount, v); }},
    {"PercentProcessorTime", [](const Span& s, std::string& v) { return number(s.percent(s.user() + s.kernel()), v); }},
    {"PercentUserTime", [](const Span& s, std::string& v) { return number(s.percent(s.user()), v); }},
    {"PercentPrivilegedTime", [](const Span& s, std::string& v) { return number(s.percent(s.kernel()), v); }},
    {"PrivateBytes", [](const Span& s, std::string& v) { return number(s.now.privateBytes, v); }},
    {"PageFileBytes", [](const Span& s, std::string& v) { return number(s.now.privateBytes, v); }},
    {"VirtualBytes", [](const Span& s, std::string& v) { return number(s.now.virtualBytes, v); }},
    {"VirtualBytesPeak", [](const Span& s, std::string& v) { return number(s.now.virtualBytesPeak, v); }},
    {"WorkingSet", [](const Span& s, std::string& v) { return number(s.now.workingSet, v); }},
    {"WorkingSetPeak", [](const Span& s, std::string& v) { return number(s.now.workingSetPeak, v); }},
    {"WorkingSetPrivate", [](const Span& s, std::string& v) { return number(s.now.workingSetPrivate, v); }},
    {"IOReadBytesPersec", [](const Span& s, std::string& v) { return ioRate(s, &ProcessFacts::readBytes, v); }},
    {"IOWriteBytesPersec", [](const Span& s, std::string& v) { return ioRate(s, &ProcessFacts::writeBytes, v); }},
    {"IOReadOperationsPersec",
     [](const Span& s, std::string& v) { return ioRate(s, &ProcessFacts::readOperations, v); }},
    {"IOWriteOperationsPersec",
     [](const Span& s, std::string& v) { return ioRate(s, &ProcessFacts::writeOperations, v); }},
    {"IODataBytesPersec",
     [](const Span& s, std::string& v) {
       // The two rates are rounded down before they are added, so the sum can be 1 below the rate
       // of the combined bytes.
       return s.now.ioKnown &&
              number(s.perSecond(&ProcessFacts::readBytes) + s.perSecond(&ProcessFacts::writeBytes), v);
     }},
    {"IODataOperationsPersec",
     [](const Span& s, std::string& v) {
       return s.now.ioKnown &&
              number(s.perSecond(&ProcessFacts::readOperations) + s.perSecond(&ProcessFacts::writeOperations), v);
     }},
};

// Makes a line such as "PerfMonitor: ,Name,vault,ThreadCount,4". The order follows the parameters,
// not the table.
std::string sampleLine(const ProcessFacts& now, const ProcessFacts& before, const std::list<std::string>& parameters) {
  const Span span{now, before};
  std::string line = "PerfMonitor: ";
  for (const std::string& name : parameters) {
    line += "," + name + ",";
    for (const PropertyRow& row : kProperties) {
      std::string value;
      // Names must match exactly, letter case included. An unknown name, or a value the process
      // does not have, leaves the name in the line with nothing after it, so the columns keep
      // their places.
      if (name == row.name && row.read(span, value)) line += value;
    }
  }
  return line;
}

// The sample before the first: the process's start.
ProcessFacts startOf(const ProcessFacts& facts) {
  // With zero elapsed ticks and zero counters, differences against this sample cover the whole
  // life of the process: 300 processor ticks in 1200 elapsed ticks give 25 percent.
  ProcessFacts start;
  start.processId = facts.processId;
  return start;
}

void logError(int module, const std::string& text) { log_show(nullptr, module, kError, text); }

}  // namespace

std::list<std::string> ProcessPerfMonitor::ParseMonitorParameters(const std::string& text) {
  std::list<std::string> names;
  // Without this check an empty text would give one empty name, since the loop adds the last piece
  // even when it is empty.
  if (text.empty()) return names;
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type bar = text.find('|', from);
    // Empty pieces are kept: "A||B" gives "A", "" and "B", and "A|" gives "A" and "".
    names.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) return names;
    from = bar + 1;
  }
}

std::string ProcessPerfMonitor::describeProcess(unsigned long processId, const std::list<std::string>& parameters) {
  ProcessFacts facts;
  // An empty string means the process could not be read.
  if (!platform::read_process_facts(static_cast<DWORD>(processId), facts)) return std::string();
  return sampleLine(facts, startOf(facts), parameters);
}

ProcessPerfMonitor::ProcessPerfMonitor() {
  // A failure to start is logged and leaves the object without a thread; the program goes on
  // unmonitored.
  try {
    unsigned int enabled = 0;
    // Off unless the setting is there and not zero.
    sys_getconfignum("PerfmonEnabled", &enabled, 0);
    if (enabled) initialized = InitProcessMonitoring();
  } catch (const std::exception& e) {
    logError(kLogModule, VaultUtilities::formatMessage("PerfMonitor: initialization failed: %s", e.what()));
  } catch (...) {
    logError(kLogModule, "PerfMonitor: initialization failed");
  }
}

// Returns true only with a running thread. The other ways out log a reason and leave monitor null,
// which tells the destructor that there is nothing to stop.
bool ProcessPerfMonitor::InitProcessMonitoring() {
  // /proc stands where the Windows management service did: it must show
  // this process before a thread is started to read it.
  ProcessFacts facts;
  if (!platform::read_process_facts(GetCurrentProcessId(), facts)) {
    logError(kLogModule, VaultUtilities::formatMessage("PerfMonitor: Could not connect. Error code = 0x%x",
                                                       platform::win_error_from_errno(errno)));
    return false;
  }
  auto state = std::make_shared<Monitor>();
  state->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  state->doneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // On this return the last share of state goes, and its destructor closes whichever event was
  // made.
  if (!state->stopEvent || !state->doneEvent) {
    logError(kLogModule,
             VaultUtilities::formatMessage("PerfMonitor: Could not create monitoring thread event. Error code = 0x%x",
                                           GetLastError()));
    return false;
  }
  try {
    // The thread gets its own share of the state and no pointer to this object, so it can outlive
    // the object.
    state->thread = boost::thread(&ProcessPerfMonitor::MonitorThread, state);
  } catch (const boost::thread_resource_error& e) {
    logError(kLogModule, VaultUtilities::formatMessage(
                             "PerfMonitor: Could not start monitoring thread. Error code = 0x%x", e.code().value()));
    return false;
  }
  // Stored only now that the thread runs, so a non-null monitor means there is a thread to stop.
  monitor = state;
  return true;
}

void ProcessPerfMonitor::MonitorThread(std::shared_ptr<Monitor> monitor) {
  try {
    if (!monitor) throw std::invalid_argument("Invalid parameter");
    const DWORD processId = GetCurrentProcessId();
    // In milliseconds, one minute unless the setting says otherwise.
    unsigned int interval = 60000;
    sys_getconfignum("PerfmonTimeout", &interval, 60000);
    std::string text;
    sys_getconfigstr("PerfmonParameters", text, kDefaultParameters);
    // Read once: a change to the parameters takes effect with the next monitor, unlike a change to
    // the interval.
    const std::list<std::string> parameters = ParseMonitorParameters(text);
    if (interval != kNeverSample) {
      log_show(
          nullptr, kLogModule, kInformation,
          VaultUtilities::formatMessage("PerfMonitor: Starting process %d monitoring for the following parameters: %s",
                                        static_cast<int>(processId), text.c_str()));
    }
    ProcessFacts before;
    bool first = true;
    // The wait is both the pause between samples and the check for a stop. A time-out means
    // sample; a set stop event or a failed wait ends the loop. The first sample comes after one
    // full interval.
    while (WaitForSingleObject(monitor->stopEvent, interval) == WAIT_TIMEOUT) {
      ProcessFacts now;
      if (!platform::read_process_facts(processId, now)) {
        logError(kLogModule, VaultUtilities::formatMessage(
                                 "PerfMonitor: Query for process performance data failed. Error code = 0x%x",
                                 platform::win_error_from_errno(errno)));
        // One failed read ends the monitoring for good; the done event below is still set.
        break;
      }
      // There is no previous sample yet, so the first line shows averages since the process
      // started.
      if (first) before = startOf(now);
      first = false;
      log_show(nullptr, kLogModule, kInformation, sampleLine(now, before, parameters));
      // The next line then covers only the time since this sample.
      before = now;
      // Asked again after each sample, with the current interval as the default, so a missing
      // setting changes nothing. A new value applies from the next wait, not the one under way.
      sys_getconfignum("PerfmonTimeout", &interval, interval);
    }
  } catch (const std::exception& e) {
    logError(kLogModule, VaultUtilities::formatMessage("PerfMonitor: monitoring failed: %s", e.what()));
  } catch (...) {
    logError(kLogModule, "PerfMonitor: monitoring failed");
  }
  // Reached after a stop, a failed read or an exception alike; without it the destructor would
  // wait its full time. The null check matters because a null monitor is one of the errors caught
  // above.
  if (monitor) SetEvent(monitor->doneEvent);
}

ProcessPerfMonitor::~ProcessPerfMonitor() {
  if (!monitor) return;
  try {
    SetEvent(monitor->stopEvent);
    // The done event gives the wait a limit, which a plain join would not have. Once it is set the
    // thread has almost nothing left to do, so the join is short.
    if (WaitForSingleObject(monitor->doneEvent, kStopWaitMilliseconds) == WAIT_OBJECT_0) {
      monitor->thread.join();
    } else {
      logError(kLogModule, "Timeout while waiting for the Monitoring thread completion. Terminating.");
      // A thread cannot be ended from outside on Linux: it keeps its share
      // of the state and ends at its next look at the stop event.
      monitor->thread.detach();
    }
  } catch (const std::exception& e) {
    logError(1, VaultUtilities::formatMessage("Error in ProcessPerfMonitor::~ProcessPerfMonitor: %s", e.what()));
  } catch (...) {
    logError(1, "Unknown error in ProcessPerfMonitor::~ProcessPerfMonitor");
  }
  // Gives up this object's share. After a detach the thread still holds its own, so the events it
  // has yet to use stay open.
  monitor.reset();
}
