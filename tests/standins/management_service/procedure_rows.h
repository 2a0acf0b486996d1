#pragma once
// The stand-in management service's procedures: one row each, saying how
// the call's argument is read and how the result is laid out, with the
// values answered when a test sets none. Typed from the protocol's own
// description, never taken from the client's codecs.
//
// Layouts are in the notation of tests/standins/rpc_standin.h.
// Default values are blank-separated; "~" is the empty text and "$protocol",
// "$major", "$minor", "$build" are the versions the test set, "$packed" the
// program version packed into a word (major in the high half; from major 3
// on minor and build in a byte each, below it minor in the low half).
//
// The special word of a row is a check of the argument the stand-in makes
// before it answers: "password" deciphers the third value under the second
// and answers -1 when it is not the password the test expects; "ntlm"
// passes the token to the connection's GSSAPI acceptor (gss-ntlmssp, the
// users of the stand-in's NTLM_USER_FILE); "signal" signals the operator
// event of the process id in the first value, "Global\QO-OperResult-<pid>",
// once the reply is sent.

#include "tests/standins/rpc_standin.h"

namespace management_standin {

using rpc_standin::ProcedureRow;

// Procedures without a row are recorded and answered "procedure
// unavailable" (accept status 3) unless the test gives a raw result.
inline const ProcedureRow kProcedureRows[] = {
    {0, "", "", ""},                    // no operation
    {1, "", "w w w", "0 $protocol 0"},  // DIVA_GETVER: unused, the protocol version, status
    {2, "", "t w", "~ 0"},              // DIVA_DISCONNECT: the vault's time, status
    // DIVA_SYSINFO: texts, numbers and bytes the vault defines, the packed
    // program version ($packed), the status last.
    {3, "", "s w s >=2:w >=4:s >=4:s w b w >=5:w >=6:b w", "text1 11 text2 65538 text3 text4 $packed 5 22 33 6 0"},
    // DIVA_AUTHORIZE: domain, user name, the password enciphered under the
    // user name, the client type; the status is -1 unless the password is
    // the one the test expects.
    {4, "s s s >=5708:w", "w", "0", "password"},
    // DIVA_REGPROC: the process record, fields by protocol version.
    {14, "w s w w >=12:t >=12:t >=5500:w >=5600:w >=5700:s >=5700:w >=5724:w", "w", "1"},
    // DIVA_STOPPROCESS in its new form (vaults from 5.7.0): process id,
    // thread id, session GUID, stop mode. The old form does not decode.
    {15, "w w >=5700:s w", "w", "1"},
    // DIVA_GETPROCINFO: selector, process id, thread id, session GUID; the
    // list of process records, status.
    {16, ">=13:w w w >=5700:s", "n(w s w w >=12:t >=12:t >=5500:w >=5600:w >=5700:s >=5700:w >=5724:w) w", "~ 0"},
    // DIVA_SETOPREQ: process id, then id, type, text, responses, default
    // index and flags of the request; status. Signals the answer event.
    {17, "w w w s s w >=7:w", "w", "1", "signal"},
    // DIVA_GETOPREQ: process id; the request, status.
    {18, "w", "w w s s w >=7:w w", "0 0 ~ ~ 0 0 0"},
    {19, "w w s", "w", "1"},  // DIVA_SETOPRESULT: process id, number, answer; status
    {20, "w", "s w", "~ 1"},  // DIVA_GETOPRESULT: process id; answer, status
    {31, "w s s", "w", "0"},  // DIVA_SUBMITCMD: number, command line, queue; status
    // DIVA_GETPROGRESS (new form): the query as procedure 16's; file name,
    // status, size, done, status message, total bytes, total files,
    // safeset bytes, status.
    {32, ">=13:w w w >=5700:s", "s w q q s q w q w", "~ 0 0 0 ~ 0 0 0 0"},
    {39, "s s", "w", "0"},                      // DIVA_REMOVECMD: two texts; status
    {42, ">=13:w w w >=5700:s", "s w", "~ 0"},  // DIVA_GETPROCESSLOG (new form): the log, status
    {83, "w", "w", "0"},                        // DIVA_IS_OPER_REQUEST: 1; whether one is pending
    {93, "w", "w n(w s)", "0 ~"},  // DIVA_GET_ERRORS: status, the list of code and text
    // DIVA_COPYOBJECT: the sources (type, id); the target: a server's five
    // texts as sent, three numbers, from 5500 the database server's six
    // texts; the storage maps (class, two names); the new names (type, id,
    // name); the option; the source server's five texts. Status.
    {106,
     "n(w w) s s s s s w w w >=5500:s >=5500:s >=5500:s >=5500:s >=5500:s >=5500:s n(w s s) n(w w s) w s s s s s",
     "w", "1"},
    // DIVA_COPY_PHYS_DATA: the copied objects (type, two ids), the storage
    // maps, the source server, the target as procedure 106's, the flag.
    {107,
     "n(w w w) n(w s s) s s s s s s s s s s w w w >=5500:s >=5500:s >=5500:s >=5500:s >=5500:s >=5500:s w",
     "w", "1"},
    // DIVA_GETPROCPROGRESSINFO: the query as procedure 16's; the list of
    // process records with their progress, status.
    {228, ">=13:w w w >=5700:s", "n(w s w w >=12:t >=12:t >=5500:w >=5600:w s w q q s q w q >=5700:s >=5724:w) w", "~ 0"},
    // DIVA_ADD_POOL_TO_TASK: task, physical size, pool GUID, 0, used size,
    // pool version, three storage locations (no count), flag. Status.
    {243, "s q s w q w s s s w", "w", "1"},
    // DIVA_WIN_AUTHENTICATION: the client's NTLM token, its client type and
    // GUID; the status (1 complete, 0 go on, -1 refused) and the service's
    // token, from a real acceptor. Values a test sets replace the acceptor's
    // one by one.
    {254, "w k >=5708:w >=5712:s", "w w k", "-1 0 ~", "ntlm"},
    // DIVA_GET_QM_JOB_TAG: a text and a list of texts; the tag, status.
    {255, "s n(s)", "s w", "~ 0"},
    // DIVA_GET_QM_JOB_STATUS: text, number, text; the jobs (command, task
    // id, log file), status.
    {256, "s w s", "n(s w s) w", "~ 0"},
#include "tests/standins/management_service/config_procedure_rows.inc"
#include "tests/standins/management_service/object_procedure_rows.inc"
#include "tests/standins/management_service/storage_procedure_rows.inc"
#include "tests/standins/management_service/replication_procedure_rows.inc"
};

}  // namespace management_standin
