#pragma once
// Reading a small file that a later run obeys (a journal, a plan): it is
// opened without blocking (a FIFO) and without following a link, and read
// only when it is a regular file of this account's own that others cannot
// change, of a bounded size.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The content of the file at `path` (a POSIX path), or none when there is
// no file. Refuses with std::runtime_error, whose text is the reason ("it
// is a link", "it is not a file", "it is not this account's own", "it is
// too large" or the system's words): a link, anything but a regular file,
// a file of another account or with any of the `closed` mode bits (022:
// others may write; 077: others may read), one larger than `limit`, and a
// read that fails. Reads go through platform/file_io.h.
std::optional<std::string> read_owned_file(const std::string& path, std::size_t limit, mode_t closed);
// The same, whoever owns the file and whatever its mode: for a file that may
// lie on a share, whose owner and mode the share decides.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit);
// The same for the entry `name` of the folder open at `folder`: a file of a
// folder that the caller reached by descriptors and checked.
std::optional<std::string> read_regular_file_at(int folder, const std::string& name, std::size_t limit);

}  // namespace platform
