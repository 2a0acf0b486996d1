#pragma once
// Failures of the logging itself go to the event log under the source
// "Vault File Services", as "[pid,tid] <what>, error = <reason>". The
// reason is the exception in flight when there is one and it is a
// std::exception (its text), else the last Windows error. Never raises.

#include <string>

namespace logging_detail {

void reportLoggingFailure(const std::string& what) noexcept;

}  // namespace logging_detail
