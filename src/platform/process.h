#pragma once
// Starting and watching processes. A program is started with posix_spawn
// from an argument vector, never through a shell; a Windows command line is
// split by the Windows rules first (command_line.h). A process handle is a
// pidfd: it can be waited for beside events and mutexes, and the exit code
// of a child stays readable until its last handle closes. Children whose
// handles are all closed while they run are reaped by later calls here.
//
// Exit codes are those of Linux: 0 to 255 for a normal end; a process ended
// by a signal reports 128 + the signal, or the code TerminateProcess gave.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/win_types.h"

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOA {
  DWORD cb;
  char* lpReserved;
  char* lpDesktop;
  char* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;   // with STARTF_USESTDHANDLES: handles whose layer gives a descriptor
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // the main thread: waits and exit code as for the process
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// `application` (may be null) names the program; otherwise the first
// argument of `command_line` does. A Windows path is mapped under
// $VAULT_ROOT; a bare name is looked up in the program's own directory and
// then in PATH; "name.exe" is found as "name" too. `environment` is an ANSI
// block ("A=1\0B=2\0\0") or null for the caller's; `current_directory` a
// Windows or POSIX path or null. Handles are not inherited unless asked.
BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES* process_attributes,
                    SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    void* environment, const char* current_directory, STARTUPINFOA* startup_info,
                    PROCESS_INFORMATION* information);

// A handle of a running process (any process, not only children); null with
// ERROR_INVALID_PARAMETER when there is no such process.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit, DWORD process_id);
// STILL_ACTIVE while it runs. For a process that is not our child the code
// is known only while it is a zombie; 0 otherwise.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;

// A handle of a running thread of any process, by its system-wide id; null
// with ERROR_INVALID_PARAMETER when there is no such thread. The handle is
// signalled once the thread has ended and can be waited for beside events
// (a thread pidfd where the kernel offers one, else the thread's liveness
// looked at within the wait's short slices).
HANDLE OpenThread(DWORD desired_access, BOOL inherit, DWORD thread_id);
// STILL_ACTIVE while the thread runs, 0 once it has ended (Linux keeps no
// exit code per thread).
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
// The process a thread handle's thread belongs to; 0 for another handle.
DWORD GetProcessIdOfThread(HANDLE thread);

namespace platform {

// The caller's process and thread ids in one call, for the locks' hot paths.
struct CurrentIds {
  DWORD process;
  DWORD thread;  // 0 until first read
};

namespace detail {
// Kept per thread; a fork's child reads them again for its one thread.
// Initial-exec: the library is linked, not loaded late, and the general
// model's look-up call would be most of the cost of a lock.
extern __thread CurrentIds t_current_ids __attribute__((tls_model("initial-exec")));
const CurrentIds& read_current_ids();
}  // namespace detail

inline const CurrentIds& current_ids() {
  return detail::t_current_ids.thread != 0 ? detail::t_current_ids : detail::read_current_ids();
}

// Starts `argv` (argv[0] the program, resolved as above) in `directory`
// (empty: the caller's). Returns the process handle, or null with the last
// error set (ERROR_FILE_NOT_FOUND for a program that is not found).
HANDLE start_process(const std::vector<std::string>& argv, const std::string& directory = std::string(),
                     DWORD* process_id = nullptr);

// Splits a Windows command line and starts it.
HANDLE start_command_line(const std::string& command_line, const std::string& directory = std::string(),
                          DWORD* process_id = nullptr);

// Runs `argv` (argv[0] an absolute path; no shell), gives it `input` on its
// standard input, keeps its standard output in `output` when asked (else
// it goes to /dev/null, as its errors always do) and waits for its end:
// its exit code, or -1 when it could not run or a signal ended it. For the
// system's tools: `input` carries what must never be an argument.
int run_program(const std::vector<std::string>& argv, const std::string& input = std::string(),
                std::string* output = nullptr);

// Hands over a child of ours whose end cannot be taken now (a tracer holds
// it): it is reaped by a later call here once its end can be taken.
void reap_later(pid_t child);
// Reaps the children handed over whose end can be taken now.
void reap_left_children();

// The POSIX path of a program name as CreateProcess finds it; false with
// ERROR_FILE_NOT_FOUND.
bool find_program(const std::string& name, std::string& path);

// Whether the process is running (a zombie counts as ended). A process
// that may not be signalled or whose /proc entry is hidden, or is not of
// this process's PID namespace, counts as alive.
bool is_process_alive(DWORD process_id);

// Whether thread `thread_id` of process `process_id` is running: ended when
// tgkill answers ESRCH (also for a thread of another process) or /proc shows
// it Z or X; a refused check (EPERM, hidden /proc, a /proc of another PID
// namespace) counts as alive.
bool is_thread_alive(DWORD process_id, DWORD thread_id);

// Whether /proc shows this process's own PID namespace ("self" names
// getpid()): only then do its numbered entries describe the tasks that kill
// and tgkill reach. A namespace made without a /proc of its own sees its
// parent's, where the same numbers are other tasks.
bool proc_shows_own_namespace();

// Who holds something that processes share (a lock word's owner, a slot of
// a holder table), as another process can tell it from a later task with its
// ids: the ids as the holder's own PID namespace numbers them, that
// namespace beside the time namespace its start is counted in, and its start.
struct TaskStamp {
  std::uint32_t process = 0;
  std::uint32_t thread = 0;      // 0: the process as a whole
  std::uint64_t namespaces = 0;  // PID namespace's inode << 32 | time namespace's; 0 unknown
  std::uint64_t start = 0;       // clock ticks since boot; 0 unknown
};

// The caller's namespaces as a stamp records them; 0 where /proc cannot say.
std::uint64_t own_namespaces();

namespace detail {
// Kept per thread as the ids are, for the locks' hot paths.
extern __thread TaskStamp t_stamp __attribute__((tls_model("initial-exec")));
const TaskStamp& read_own_thread_stamp();
}  // namespace detail

// The calling thread's stamp (read once per thread, again in a fork's child).
inline const TaskStamp& own_thread_stamp() {
  const CurrentIds& me = current_ids();
  const TaskStamp& kept = detail::t_stamp;
  return kept.thread == me.thread && kept.process == me.process ? kept : detail::read_own_thread_stamp();
}
// The calling process's (thread 0, its own start).
TaskStamp own_process_stamp();

// Whether the task a stamp names is known to have ended: only a stamp of the
// caller's own namespaces is judged, and only as gone where tgkill (kill for a
// process) finds no such task, or /proc of this namespace shows it ended (Z
// or X, as is_process_alive; a process whose first thread alone ended shows
// so too) or a task of that id that started at another time (a later one).
// Any other (another namespace, unknown ones, /proc hidden or of another
// namespace, a refused look) is not known gone, and is waited for.
bool known_gone(const TaskStamp& stamp);
// Forgets what own_namespaces and own_thread_stamp read (a fork's child).
void forget_own_stamps();

// A pidfd of thread `thread_id` (readable once it has ended), -1 with errno
// where the kernel has none or there is no such thread.
int open_thread_pidfd(DWORD thread_id);

// Test seam: whether OpenThread may use thread pidfds (true by default);
// false makes every new thread handle watch the thread's liveness instead.
// Returns the previous choice.
bool use_thread_pidfds(bool use);

}  // namespace platform
