#pragma once
// Operator requests: a job asks a person (a retry, a network share, a user
// name and password) and waits for the answer. The question goes to the
// console when the process has one a person can answer at, otherwise to the
// local vault service, which shows it to an operator and signals
// "Global\QO-OperResult-<pid>" when the answer is there. A process may
// install its own way to the operator instead (tests script one).
// Declared here for the share connections; jobs/oper_request.cpp defines it.

#include <cstddef>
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
// the index of the chosen response, or -1 when the service's answer is
// none of them. A cancelled request raises std::runtime_error "Operator
// request cancelled due to stop request"; a service that cannot be reached
// or answered raises its own text. The answer is at most 127 characters.
int sys_operRequest(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                    char* response, unsigned flags);
// The same into a buffer of `responseSize` bytes (the answer ends with a
// zero byte inside it; at most 127 characters from the console).
int sys_operRequest(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                    char* response, std::size_t responseSize, unsigned flags);

typedef std::function<int(sys_opereq_type type, const char* text, const char* responses, unsigned defaultResponse,
                          char* response, unsigned flags)>
    OperatorRequestHandler;

// Installs how requests reach the operator (empty: the console or the
// service) and returns the one it replaces.
OperatorRequestHandler setOperatorRequestHandler(const OperatorRequestHandler& handler);
