/*
 * Takes the thread's last error before copying the text could change it.
 */
#include "jobs/lsa_error.h"

#include "platform/last_error.h"

lsa_error::lsa_error(const std::string& text) : lsa_error(text, GetLastError()) {}

lsa_error::lsa_error(const std::string& text, DWORD code) : unexpected_result(static_cast<int>(code)), text_(text) {}
