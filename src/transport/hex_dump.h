#pragma once
// HexDump: a diagnostic picture of bytes, sixteen to a line with their
// offset, hexadecimal values and characters.

#include <string>
#include <vector>

class HexDump {
 public:
  HexDump(const char* data, int length);
  virtual ~HexDump() = default;

  // Builds the text (once) and returns it.
  const std::string& format();
  // Writes the text to standard error.
  void print();
  // Logs the text as message 4096 of module 79.
  void log();

 private:
  int m_length;
  std::vector<char> m_data;
  std::string m_text;
};
