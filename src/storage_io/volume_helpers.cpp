/*
 * Path and text helpers: an existence check that goes through the file services, a hash with
 * multiplier 31, and case and blank handling.
 */
#include "storage_io/volume_helpers.h"

#include <cctype>

#include "storage_io/file_services.h"

bool qo_FileExists(void*, const char* path) {
  if (!path) return false;
  std::string copy(path);
  if (!copy.empty() && copy.back() == '\\') copy.pop_back();
  // Exactly 1 counts as present; another nonzero BOOL would answer false.
  return FileServices().__PathFileExists(copy.c_str()) == 1;
}

namespace VaultUtilities {

std::uint32_t getHashCode(const char* text, std::uint32_t length) {
  std::uint32_t hash = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    // The step through signed char gives the same hash whether plain char is signed or not. "ab"
    // gives 97 * 31 + 98 = 3105.
    hash = hash * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
  }
  return hash;
}

std::string upperCaseCopy(const std::string& text) {
  std::string upper(text);
  // toupper is undefined for negative values other than EOF, hence the unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string stripLeadingBlanks(std::string& text) {
  const std::string::size_type first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  return text;
}

std::string stripTrailingBlanks(std::string& text) {
  const std::string::size_type last = text.find_last_not_of(' ');
  if (last != std::string::npos) text.erase(last + 1);
  return text;
}

}  // namespace VaultUtilities
