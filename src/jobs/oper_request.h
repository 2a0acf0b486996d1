#pragma once
// Operator requests: a job asks a person (a retry, a network share, a user
// name and password) and waits for the answer. How a request reaches the
// operator (the console or the local vault service) is installed by the
// process; until then every request fails with "Sending of operator request
// is not available for current process". Tests install a scripted operator.

#include <functional>

enum sys_opereq_type {
  SYS_OPEREQ_RESPONSE = 1,  // "Operator response required:"
  SYS_OPEREQ_NOTE = 2,
  SYS_OPEREQ_WARNING = 3,
  SYS_OPEREQ_ERROR = 4,
};

// Flags: 1 any answer as typed, 2 typed hidden, 4 any answer (service), 8 for the service only.
// `responses` are the valid answers separated by commas ("Yes,No"), may be
// null. The answer is copied into `response` (when given); the result is
// the index of the chosen response. A cancelled request raises
// std::runtime_error "Operator request cancelled due to stop request".
int sys_operRequest(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                    char* response, unsigned flags);

typedef std::function<int(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                          char* response, unsigned flags)>
    OperatorRequestHandler;

// Installs how requests reach the operator (empty: none) and returns the one it replaces.
OperatorRequestHandler setOperatorRequestHandler(const OperatorRequestHandler& handler);
