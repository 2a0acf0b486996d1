#pragma once
// Small helpers of the file layer shared by several subsystems.

// Whether `path` exists, asked through the file services (so it holds for
// UNC and cloud paths too); one trailing backslash is ignored ("C:\" asks
// about "C:"). The first argument is not used.
bool qo_FileExists(void* unused, const char* path);
