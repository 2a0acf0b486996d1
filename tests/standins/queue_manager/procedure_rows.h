#pragma once
// The stand-in queue manager's procedures (program 4, version 4): one row
// each, saying how the call's argument is read and how the result is laid
// out (notation of tests/standins/rpc_standin.h), with the values answered
// when a test sets none. Typed from the protocol's own description, never
// taken from the client's filters. The last result word is the status: 5
// success; the stand-in's own code is 1 (no such queue).
//
// Default values are blank-separated; "~" is the empty text, "$job" the id
// of the job just accepted, "$queue" the id of the queue just made and
// "$queues" the queue table.
//
// The special word of a row says what the call does to the stand-in's
// state: "submit" queues a job (status 1 for a queue not in the table),
// "create", "change" and "delete" edit the queue table.

#include "tests/standins/rpc_standin.h"

namespace queue_manager_standin {

using rpc_standin::ProcedureRow;

inline const ProcedureRow kProcedureRows[] = {
    {0, "", "w", "1"},  // disconnect: accepted when positive
    // submitJob: priority, queue id, command, process id, thread id;
    // status, job id.
    {1, "w w s w w", "w q", "5 $job", "submit"},
    {2, "w s b b", "w w", "5 $queue", "create"},  // createQueue: value, name, two flags; status, queue id
    {3, "w w s b b", "w", "5", "change"},         // changeQueueConfig: id, value, name, two flags; status
    {4, "w", "w", "5", "delete"},                 // deleteQueue: id; status
    // changeItem: the item (two 64-bit values, two words, the command,
    // three words); status.
    {5, "q q w w s w w w", "w", "5"},
    {6, "w q", "w", "5"},                                   // deleteItem: selector, job id; status
    {7, "w q", "q q w w s w w w w", "0 0 0 0 ~ 0 0 0 5"},  // getItem: selector, job id; item, status
    {8, "", "n(w w s b b) w", "$queues 5"},                 // listQueues: the queues (id, value, name, flags), status
    // listItems: second value, first value; a page (count, then items
    // without a length of their own), status.
    {9, "w w", "n(q q w w s w w w) w", "~ 5"},
    {10, "n(s) w", "s w", "~ 5"},        // getJobTag: texts, value; tag, status
    {11, "w w s", "n(s w s) w", "~ 5"},  // getJobStatus: two numbers, text; jobs (command, task id, log), status
};

}  // namespace queue_manager_standin
