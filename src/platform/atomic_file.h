#pragma once
// Files replaced as one step. A reader, another writer or a crash (of the
// process or the machine) sees the old content or the new, never a mix, an
// empty file or a cut one; every failure, flushes included, is returned.
// All calls go through platform/file_io.h.

#include <sys/types.h>

#include <string>

namespace platform {

// A name in the folder of `target` (a POSIX or a Windows path) that no other
// writer, thread or process, uses: ".<name>.tmp.<pid>.<tid>.<n>". Hidden,
// and telling whose it is, so a dead writer's leftovers can be found.
std::string temporary_beside(const std::string& target);

// The process that made `name` (a file name without folder) with
// temporary_beside, or 0 when it is not such a name.
pid_t temporary_writer(const std::string& name);
// Whether `name` is such a temporary and its writer is gone: nobody will
// finish or remove it.
bool left_by_dead_writer(const std::string& name);

// Renames `from` over `to` (or, without `replace`, fails with EEXIST when
// `to` exists) and flushes the folder of each, and `to` itself where folder
// flushes reach no disk (FlushReach). When a flush fails the rename
// is undone (`to` holds what it held, `from` is back) and false returned
// with errno set: the new name is not claimed unless it is durable.
bool rename_durably(const std::string& from, const std::string& to, bool replace = true);

// Makes `content` the content of `target` (POSIX path): a private temporary
// beside it, written, flushed, closed, renamed over it, the folder flushed.
// False with errno set; the old content then stays and no temporary is left.
bool replace_file(const std::string& target, const std::string& content, mode_t mode = 0660);
// The same for the entry `name` of the folder open at `folder` (one the
// caller reached by descriptors, where a path could be led elsewhere); the
// temporary takes `owner` and `group` (unless -1) and `mode` before it
// takes the name. A folder that cannot be flushed fails the call, the new
// content in place.
bool replace_file_at(int folder, const std::string& name, const std::string& content, mode_t mode,
                     uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));

// The same as replace_file for the entry `name` of the folder open at
// `folder` (one reached by descriptors): the temporary is made there
// without following a link, and the rename is taken back where a flush
// fails, as rename_durably does.
bool replace_file_in(int folder, const std::string& name, const std::string& content, mode_t mode = 0660);

// Removes the file `path` (POSIX path; one already gone is fine) and
// flushes its folder, so that the removal is durable when it answers.
// False with errno set.
bool remove_durably(const std::string& path);

}  // namespace platform
