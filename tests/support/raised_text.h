#pragma once
// The text of the exception a call raises, for tests that compare failure
// texts; empty when the call raises nothing.

#include <exception>
#include <string>

namespace vault_test {

template <typename Call>
std::string raisedText(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vault_test
