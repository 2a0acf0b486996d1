#include "jobs/vault_command_session.h"

#include <atomic>

namespace {

std::atomic<bool> m_bDllRun{false};

}  // namespace

void VaultCommandSession::setDllRun(bool dllRun) { m_bDllRun.store(dllRun, std::memory_order_relaxed); }

bool VaultCommandSession::isDllRun() { return m_bDllRun.load(std::memory_order_relaxed); }
