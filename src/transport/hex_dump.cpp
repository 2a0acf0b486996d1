/*
 * Turns a private copy of some bytes into a text table that is built on first use and kept, so
 * printing and logging give the same text.
 */
#include "transport/hex_dump.h"

#include <cstdio>
#include <cstring>

#include "logging/log_show.h"

// A negative length counts as zero and gives an empty copy.
HexDump::HexDump(const char* data, int length)
    : m_length(length > 0 ? length : 0), m_data(data, data + (length > 0 ? length : 0)) {}

const std::string& HexDump::format() {
  if (!m_text.empty()) return m_text;
  char line[128];
  std::snprintf(line, sizeof line, "Hex dump (len = %d) ->\n", m_length);
  m_text = line;
  // Rounds up to whole rows: 17 bytes give 32 cells, 0 bytes give none.
  const int rounded = (m_length + 15) / 16 * 16;
  std::string hex;
  char chars[17] = {};
  for (int i = 0; i < rounded; ++i) {
    const bool inside = i < m_length;
    // Cells past the end show 00, with '@' in the character part, so the padding of the last row
    // can be told from real zero bytes.
    const unsigned char byte = inside ? static_cast<unsigned char>(m_data[static_cast<std::size_t>(i)]) : 0;
    char cell[4];
    std::snprintf(cell, sizeof cell, " %02x", byte);
    hex += cell;
    chars[i % 16] = inside ? static_cast<char>(byte) : '@';
    if (i % 16 == 15) {
      // The character part is a C string: a zero byte ends it.
      std::snprintf(line, sizeof line, "%06d\t%s\t|%s|\n", i - 15, hex.c_str(), chars);
      m_text += line;
      hex.clear();
    }
  }
  m_text += "<-\n";
  return m_text;
}

void HexDump::print() { std::fprintf(stderr, "%s", format().c_str()); }

void HexDump::log() { log_show(79, 4096, "%s", format().c_str()); }
