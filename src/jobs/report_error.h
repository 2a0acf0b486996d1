#pragma once
// The end-of-run report: the outcome of a run, as a VaultUtilities::Error
// and a success flag, goes to the event log, as network alerts to the
// "AlertsTo" recipients and as mail to the "ErrorsTo" recipients, as the
// settings ask. The process text names the program and its parameters,
// separated by "/" ("qopoolop/verify/17"): its first part is the event
// source and the application name. Nothing here raises.
//
// The caller supplies the run's outcome: the execution summary builds the
// error (its module, message 4097 and the report text with the completion
// line) and the success flag from the counters of the run's log.

#include <string>

#include "foundation/error.h"

namespace VaultUtilities {

// When "AlertOnError" is set, a network alert about `error` to each
// "AlertsTo" recipient, whatever the run's outcome.
void AdminAlert(const Error& error, const char* process);

}  // namespace VaultUtilities

// Event entries for the error and its causes; alerts when the run failed
// and "AlertOnError" is set; a report mail when "MailOnFailure" (default 1)
// and the run failed, or "MailOnSuccess" (default 0) and it succeeded.
void ReportError(const VaultUtilities::Error& error, const char* process, bool success);
// The same; a process text of 255 characters or more is cut to its first
// 251 followed by "...".
void ReportError(const VaultUtilities::Error& error, const std::string& process, bool success);

// Event entries for the error, then a mail with `subject` when
// "MailOnFailure" or "MailOnSuccess" (both default 0 here) is set.
void sendByMail(const VaultUtilities::Error& error, const char* process, const char* subject);

// Network alerts go through NetMessageBufferSend of "NETAPI32.DLL", loaded
// through LibrarySearchPath. A machine without the library still gets every
// alert's text in its event log, and the missing library is logged.
