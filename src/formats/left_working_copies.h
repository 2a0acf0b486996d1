#pragma once
// The working copies of a folder's synch files that a task transaction
// left with no log: its writer was cut or killed before the log was
// written, or ended without committing. No log names them, so no playback
// or cleanup ever takes them, and nothing commits them.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Pool {

// The transaction id of `name` when it is a task transaction's working copy
// of "synch.dat" or "synch.mir" (the name followed by the id of eight
// hexadecimal digits), also while a save writes it (".new", ".old").
std::optional<std::uint32_t> synchCopyTransactionId(const std::string& name);

// The name of the marker that the task transaction `id` makes in a folder
// for a moment, to read the time in that file system's stamps
// (ChangeStamp::take): ".transaction-start." followed by the id of eight
// hexadecimal digits. Never a task's file or a transaction's.
std::string startMarkerName(std::uint32_t id);
// The transaction id of `name` when it is such a marker.
std::optional<std::uint32_t> startMarkerTransactionId(const std::string& name);

// Removes, with a warning each, the working copies of the synch files of
// `directory` left by a transaction that is gone, its start marker (which
// a kill or a power cut may leave), a log cut while it was written (its
// ".new", which a log becomes only whole) and a log's trace whose set
// copies are gone (TransactionLog::traceName): only while the folder holds
// no transaction log (one that cannot be looked at counts as there), and
// only copies whose transaction holds no mark on the folder
// (platform::FolderMark under its id: a live transaction of any process
// keeps one from its first working copy on, and its commit takes it before
// it sweeps) and that `named` does not name (the file names, letter case
// aside, that the sweeping transaction's own records name, however their
// writer named them). Where a log's trace and a working copy of the set
// bearing its id are there with no log and no mark, that log was removed
// before its renames were done: nothing is swept, and the refusal naming
// it (TransactionLog::goneText) is returned; empty otherwise. Runs under
// the folder's SyncSetLock, which every set's opening and every commit
// takes, as does every writer of the log. Nothing is raised: what cannot
// be listed or removed is logged and left for the next time, since the
// copies stop nothing.
std::string removeLeftWorkingCopies(const std::string& directory, const std::vector<std::string>& named = {});

// The same in another folder a transaction writes (a pool's): removes, with
// a warning each, the files of `folder` named as one of `originals` (names
// in that folder, letter case aside) followed by eight hexadecimal digits,
// the working copies of earlier transactions of those files, where that
// id holds no mark on the folder, no log's trace bearing it lies in
// `logDirectory` or `folder`, and `named` (as above) does not name the
// file. Only while neither `logDirectory`, where the transactions that
// write there keep their log, nor `folder` (which may hold another set
// beside its pool files) holds a log (one that cannot be looked at counts
// as there): a log may name any copy. Only those names are listed, not
// the whole folder. Nothing is raised, as above.
void removeLeftCopiesOf(const std::string& logDirectory, const std::string& folder,
                        const std::set<std::string>& originals, const std::vector<std::string>& named);

// The names of the files matching `pattern` (a Windows path whose last name
// may hold wildcards), in listing order; none where the folder is not
// there. A listing that fails otherwise raises FileServicesError with its
// error: a folder that cannot be looked at is never one without the files.
std::vector<std::string> namesMatching(const std::string& pattern);

}  // namespace Pool
