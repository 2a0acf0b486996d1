#pragma once
// The COM error information a call left on this thread, as tests read it.

#include <string>

#include "platform/bstr.h"
#include "platform/error_info.h"

namespace vault_test {

// The description, or "<none>" when no error information is set.
inline std::string errorDescription() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return "<none>";
  platform::ScopedBstr text;
  info->GetDescription(text.receive());
  info->Release();
  return text.utf8();
}

// The source, or "<none>".
inline std::string errorSource() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return "<none>";
  platform::ScopedBstr text;
  info->GetSource(text.receive());
  info->Release();
  return text.utf8();
}

}  // namespace vault_test
