/*
 * Reads the product version out of an ELF image by walking its note sections. Both overloads of
 * readProductVersion check libelf first, wrap their input in an Elf handle, one over a file
 * descriptor and one over a copy of the bytes, and hand it to the same search. That search writes
 * `version` only when it finds the note, so a false answer leaves the caller's string as it was.
 */
#include "installer/product_version.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace Corvell {

const char* const kProductVersionNoteOwner = "Vault";

namespace {

bool findNote(Elf* elf, std::string& version) {
  if (!elf || elf_kind(elf) != ELF_K_ELF) return false;
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (!data || !data->d_buf) continue;
    std::size_t offset = 0;
    GElf_Nhdr note;
    std::size_t nameOffset = 0, descOffset = 0;
    // gelf_getnote answers the offset of the following note, or 0 when it can read none, so
    // `offset` has already moved on when the body skips a note.
    while (offset < data->d_size && (offset = gelf_getnote(data, offset, &note, &nameOffset, &descOffset)) != 0) {
      const char* bytes = static_cast<const char*>(data->d_buf);
      // A note's name size counts the closing zero: "Vault" gives 6.
      const std::size_t ownerLength = std::strlen(kProductVersionNoteOwner) + 1;
      if (note.n_type != kProductVersionNoteType || note.n_namesz != ownerLength ||
          std::memcmp(bytes + nameOffset, kProductVersionNoteOwner, ownerLength) != 0) {
        continue;
      }
      const char* text = bytes + descOffset;
      version.assign(text, strnlen(text, note.n_descsz));
      return true;
    }
  }
  return false;
}

bool libraryReady() { return elf_version(EV_CURRENT) != EV_NONE; }

}  // namespace

bool readProductVersion(const std::string& posixPath, std::string& version) {
  if (!libraryReady()) return false;
  const int fd = ::open(posixPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  // A null handle needs no branch here: findNote answers false for it.
  const bool found = findNote(elf, version);
  if (elf) elf_end(elf);
  ::close(fd);
  return found;
}

bool readProductVersion(const char* data, std::size_t size, std::string& version) {
  if (!libraryReady()) return false;
  // elf_memory wants writable bytes, and they must outlive the handle.
  std::vector<char> copy(data, data + size);
  Elf* elf = elf_memory(copy.data(), copy.size());
  const bool found = findNote(elf, version);
  if (elf) elf_end(elf);
  return found;
}

}  // namespace Corvell
