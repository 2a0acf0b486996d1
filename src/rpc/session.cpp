#include "rpc/session.h"

namespace {

// One release step of the destructor: what it raises is dropped, so the
// steps after it still run.
template <typename Step>
void ignoringErrors(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

_Session::~_Session() {
  ignoringErrors([this] { shared1.reset(); });
  ignoringErrors([this] { shared2.reset(); });
  ignoringErrors([this] { array.reset(); });
  ignoringErrors([this] {
    svcxprt* t = transport;
    transport = nullptr;
    if (t != nullptr) svc_destroy(t);
  });
}
