#pragma once
// VSynchSet: the synchronisation entries of one task, keyed by safeset
// number, kept in the task's "synch.dat" and its mirror "synch.mir".

#include <cstdint>
#include <string>

class VSynchSet {
 public:
  static const char* const MAIN_FILE_NAME;    // "synch.dat"
  static const char* const MIRROR_FILE_NAME;  // "synch.mir"

  // Whether the directory's synchronisation files are in the old stream
  // format, decided by the first of main and mirror that exists (false when
  // neither does). An unknown signature or a file shorter than one raises
  // std::runtime_error.
  static bool olderFileFormat(const std::string& directory);
};
