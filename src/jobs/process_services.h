#pragma once
// Process-level services of the vault's jobs and tools. Here: the task's
// hierarchy text for messages about a task.

#include <string>

// The task's display hierarchy ("customer/location/computer/task") as the
// vault database composes it; database errors pass to the caller.
std::string getTaskHierarchy(int taskId);
std::string getTaskHierarchy(const std::string& taskGuid);
