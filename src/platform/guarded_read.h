#pragma once
// Loads and adds on a word of a shared file mapping that another account may
// shrink under us: past the file's end the page is gone and the access
// faults (SIGBUS). These calls catch that fault on the calling thread and
// answer false, at the cost of a few instructions and no system call.
//
// The process's SIGBUS handler passes every other fault on to whatever
// handled SIGBUS before it; the structured-exception handlers, installed
// later, ask resume_guarded_access first.

#include <signal.h>

#include <atomic>
#include <cstdint>

namespace platform {

// Makes sure the fault is caught (once per process); call before mapping.
void guard_mapped_words();

// `word`'s value, acquired; false where the page faulted.
bool guarded_load(const std::atomic<std::uint64_t>* word, std::uint64_t& value);

// Adds one to `word`; false where the page faulted.
bool guarded_increment(std::atomic<std::uint64_t>* word);

// From inside a SIGBUS handler: where the fault came from a guarded access
// of this thread, does not return (the access answers false).
void resume_guarded_access(int signal, const siginfo_t* info, void* context);

}  // namespace platform
