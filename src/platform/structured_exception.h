#pragma once
// Windows structured exceptions over Linux fatal signals. A fault (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) is described as the
// Windows exception it stands for and handed, on the faulting thread, to
// that thread's translator when it has one, else to the process's
// unhandled-exception filter.
//
// Unlike Windows, the fault never turns into a C++ exception and the thread
// never carries on: the stack under a fault is not in a state to unwind, so
// once the translator or filter has returned the process ends by the signal
// (default action). Translators and filters run inside the signal handler:
// they may only make async-signal-safe calls.

#include <cstdint>

#include "platform/win_types.h"

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025u;
constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu;
constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092u;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FDu;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003u;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004u;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;  // abort()

constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  void* ExceptionAddress;  // the faulting instruction, null when unknown
  // What Linux reported: the signal, its si_code and si_addr.
  int Signal;
  int SignalCode;
  void* FaultAddress;
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  void* ContextRecord;  // the signal handler's ucontext_t
};

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* pointers);
typedef void (*_se_translator_function)(unsigned int code, EXCEPTION_POINTERS* pointers);

// Sets the process's filter (null: none) and returns the previous one.
// Installs the fatal-signal handlers on first use and gives the calling
// thread a signal stack.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Sets the calling thread's translator (null: none) and returns the
// previous one. Installs the fatal-signal handlers on first use and gives
// the thread a signal stack, so a stack overflow still reaches it.
_se_translator_function _set_se_translator(_se_translator_function translator);

namespace platform {

// The Windows exception code for a signal and its si_code; a SIGSEGV at the
// stack pointer's page is a stack overflow. `context` may be null.
DWORD exception_code_for_signal(int signal, int code, const void* fault_address, const void* context);

// "SIGSEGV", ...; "signal" for one without a name here. Async-signal-safe.
const char* signal_name(int signal);

// The instruction and stack pointers of a signal handler's context (0 when
// the context is null or the machine is not known here).
std::uintptr_t context_instruction_pointer(const void* context);
std::uintptr_t context_stack_pointer(const void* context);

// Gives the calling thread an alternate signal stack unless it has one.
void ensure_signal_stack();

// Installs the fatal-signal handlers (idempotent).
void install_fatal_signal_handlers();

}  // namespace platform
