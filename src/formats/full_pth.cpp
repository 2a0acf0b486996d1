/*
 * Copies and resets path records. The copy constructor goes through assignment, which takes over
 * the plain fields and then rebuilds the name list entry by entry, so the two objects do not share
 * a list. Init puts a used object back to the values a default-constructed one starts with.
 */
#include "formats/full_pth.h"

#include <cstring>

full_pth::full_pth() = default;

full_pth::full_pth(const full_pth& other) : full_pth() { *this = other; }

void full_pth::copyHeader(const full_pth& other) {
  attributes = other.attributes;
  name_space = other.name_space;
  std::memcpy(bytes, other.bytes, sizeof bytes);
  path_flags = other.path_flags;
  size = other.size;
  second_size = other.second_size;
  access_time = other.access_time;
  std::memcpy(more_words, other.more_words, sizeof more_words);
  creation_time = other.creation_time;
  modification_time = other.modification_time;
}

full_pth& full_pth::operator=(const full_pth& other) {
  copyHeader(other);
  // For an object assigned to itself, names.clear() would empty the very list the loop is about to
  // read, so the names are left alone.
  if (this != &other) {
    // Indexed reading is what walks a spilled source; it changes only the
    // source's window, not its content.
    full_pth& source = const_cast<full_pth&>(other);
    std::uint32_t count = source.names.length();
    names.clear();
    for (std::uint32_t i = 0; i < count; ++i) names.push_back(source.names[i]);
  }
  current = other.current;
  std::memcpy(words, other.words, sizeof words);
  next_block = other.next_block;
  lastFid = other.lastFid;
  return *this;
}

void full_pth::Init() {
  attributes = 0;
  name_space = 0;
  std::memset(bytes, 0, sizeof bytes);
  path_flags = 0;
  std::memset(words, 0, sizeof words);
  next_block = 0;
  size = 0;
  second_size = 0;
  access_time = isotime();
  std::memset(more_words, 0, sizeof more_words);
  creation_time = isotime();
  modification_time = isotime();
  names.clear();
  current = fnsblk();
  lastFid = 0;
}
