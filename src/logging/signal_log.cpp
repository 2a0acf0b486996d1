/*
 * Composes one log line in a SignalSafeText<1024> and writes it to standard error once it is
 * complete.
 */
#include "foundation/signal_log.h"

#include <unistd.h>

#include "logging/message_catalog.h"
#include "platform/signal_safe_text.h"

void log_signalLine(int module, int id, const char* text) {
  static const char kLetters[] = "IWEF";
  // Ids 4097 to 4100 give I, W, E and F, others I; 4099 becomes letter E and number 3.
  const int generic = id - 4097;
  const char letter = generic >= 0 && generic < 4 ? kLetters[generic] : 'I';
  platform::SignalSafeText<1024> line;
  line.text(msg_mod2str(module)).character('-').character(letter).character('-');
  line.unsignedDecimal(static_cast<unsigned>(id - 4096), 4).character(' ').text(text).character('\n');
  line.writeTo(STDERR_FILENO);
}
