#include "jobs/oper_request.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex handlerMutex;

OperatorRequestHandler& installedHandler() {
  static OperatorRequestHandler handler;
  return handler;
}

}  // namespace

OperatorRequestHandler setOperatorRequestHandler(const OperatorRequestHandler& handler) {
  std::lock_guard<std::mutex> lock(handlerMutex);
  OperatorRequestHandler previous = installedHandler();
  installedHandler() = handler;
  return previous;
}

int sys_operRequest(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                    char* response, unsigned flags) {
  OperatorRequestHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler = installedHandler();
  }
  if (!handler) throw std::runtime_error("Sending of operator request is not available for current process");
  return handler(type, text, responses, defaultResponse, response, flags);
}
