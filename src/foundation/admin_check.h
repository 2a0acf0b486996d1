#pragma once
// Whether the process may do what needs administrator rights: on this
// platform, whether it runs with the effective user id of root.

// Never throws; false on any failure.
bool IsAdminRunning();
// Throws std::exception ("The application is not running under
// administrator privileges.") when IsAdminRunning is false.
void checkAdministrator();
