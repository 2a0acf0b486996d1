/*
 * Decides by effective user id, so a set-uid root program passes whoever started it.
 */
#include "foundation/admin_check.h"

#include <unistd.h>

#include <stdexcept>

bool IsAdminRunning() { return geteuid() == 0; }

void checkAdministrator() {
  if (!IsAdminRunning()) throw std::runtime_error("The application is not running under administrator privileges.");
}
