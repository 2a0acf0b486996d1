#pragma once
// The files of one task folder, "C:\Sync\T", as tests of task file changes
// name them: by Windows path for the code under test, by POSIX path to look.
// NoPlaybackJobs keeps a set refused for an unfinished transaction from
// submitting its playback job to a queue manager that is not there.

#include <string>

#include "jobs/job_submission.h"
#include "storage_io/file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {
namespace task_folder {

constexpr const char kDir[] = "C:\\Sync\\T";

inline std::string posix(const std::string& name) { return root() + "/drives/c/Sync/T/" + name; }
inline std::string path(const std::string& name) { return std::string(kDir) + "\\" + name; }
inline void put(const std::string& name, const std::string& bytes) { write_file(posix(name), bytes); }
inline std::string text(const std::string& name) { return file_contents(posix(name)); }
inline bool exists(const std::string& name) { return FileBase::exists(path(name)); }

}  // namespace task_folder

class NoPlaybackJobs {
 public:
  NoPlaybackJobs()
      : saved_(setJobSubmitter([](const char*, const char*, SubmitPriority, int, const char* const*) { return 0; })) {}
  ~NoPlaybackJobs() { setJobSubmitter(saved_); }
  NoPlaybackJobs(const NoPlaybackJobs&) = delete;
  NoPlaybackJobs& operator=(const NoPlaybackJobs&) = delete;

 private:
  JobSubmitter saved_;
};

}  // namespace vault_test
