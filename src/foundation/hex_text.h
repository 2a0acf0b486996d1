#pragma once
// Bytes as hexadecimal text and back. The pool library compiles in its own
// copy of these (with the MD5 routine), so they stay in a file of their own.

#include <string>
#include <vector>

// Two characters per byte, high nibble first, "0123456789ABCDEF".
void hexEncode(const std::vector<unsigned char>& bytes, std::string& text);
// Pairs of characters to bytes; lower case is accepted, any other character
// counts as 0 and a last unpaired character is ignored.
void hexDecode(const std::string& text, std::vector<unsigned char>& bytes);
