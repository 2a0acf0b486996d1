#pragma once
// VaultCommandSession: the session of one maintenance or administration
// command. So far only the process-wide session mode that the progress
// records and logs read before any session exists.

class VaultCommandSession {
 public:
  // True when command sessions run on threads of a host process, false
  // (the default) when each command is a program of its own. Set once by
  // the host before it builds sessions.
  static void setDllRun(bool dllRun);
  static bool isDllRun();
};
