// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/sys_linux.h"

namespace zel::platform {

namespace {

// Reads a program's version numbers from an ELF note, and the kernel's name and release from
// uname. readFileVersion narrows the file down in steps: header, section table, section names,
// then the one note section, whose bytes findNote searches. Offsets and sizes taken from the file
// are compared with its real size before they size a buffer or place a read. Reads go through
// readAt, which carries on after a short read and fails at end of file.
bool readAt(int fd, uint64_t offset, void* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = sys::pread(fd, static_cast<char*>(buf) + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Walks the notes of one section for ours; every size comes from the file and is bounded.
bool findNote(const std::vector<unsigned char>& data, FileVersion& out) {
  size_t pos = 0;
  while (pos + 12 <= data.size()) {
    uint32_t nameSize, descSize, type;
    std::memcpy(&nameSize, &data[pos], 4);
    std::memcpy(&descSize, &data[pos + 4], 4);
    std::memcpy(&type, &data[pos + 8], 4);
    // Name and descriptor are each padded to a multiple of 4, while the header holds the unpadded
    // sizes. For a version note at pos 0, nameSize 10 rounds up to 12, so nameEnd is 24, and
    // descSize 8 puts descEnd at 32.
    const size_t nameEnd = pos + 12 + ((static_cast<size_t>(nameSize) + 3) & ~size_t{3});
    const size_t descEnd = nameEnd + ((static_cast<size_t>(descSize) + 3) & ~size_t{3});
    if (nameSize > data.size() || descSize > data.size() || descEnd > data.size()) return false;
    // The 10 counts the zero after the nine letters, and memcmp compares that zero too.
    if (type == kVersionNoteType && nameSize == 10 && descSize == 8 &&
        std::memcmp(&data[pos + 12], "zelQUARNE", 10) == 0) {
      uint16_t v[4];
      std::memcpy(v, &data[nameEnd], sizeof v);
      out = FileVersion{v[0], v[1], v[2], v[3]};
      return true;
    }
    pos = descEnd;
  }
  return false;
}

}  // namespace

bool readFileVersion(const std::string& path, FileVersion& out) noexcept {
  try {
    const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer { int fd; ~Closer() { sys::close(fd); } } closer{fd};
    struct stat st{};
    if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    Elf64_Ehdr eh{};
    if (!readAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
      return false;
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (eh.e_shoff > fileSize || uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > fileSize - eh.e_shoff)
      return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!readAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
      return false;

    const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
    if (strtab.sh_offset > fileSize || strtab.sh_size > fileSize - strtab.sh_offset ||
        strtab.sh_size > (1u << 20))
      return false;
    // The extra zero byte ends the last name even when the table does not, which keeps strcmp
    // inside the buffer.
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (!readAt(fd, strtab.sh_offset, names.data(), strtab.sh_size)) return false;

    static const char kSection[] = ".note.zel.version";
    for (const Elf64_Shdr& s : sections) {
      if (s.sh_type != SHT_NOTE || s.sh_name >= strtab.sh_size) continue;
      if (std::strcmp(&names[s.sh_name], kSection) != 0) continue;
      if (s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset || s.sh_size > 4096)
        return false;
      std::vector<unsigned char> data(s.sh_size);
      if (!readAt(fd, s.sh_offset, data.data(), data.size())) return false;
      // The first section with this name decides; a later one is not tried.
      return findNote(data, out);
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool querySystemVersion(SystemVersion& out) noexcept {
  try {
    struct utsname u{};
    if (sys::uname(&u) != 0) return false;
    out = SystemVersion{};
    out.sysname = u.sysname;
    unsigned a = 0, b = 0, c = 0;
    // Parsing stops at the first part that does not fit: "6.1.0-13" gives 6, 1, 0, while
    // "5.15-rc1" gives n = 2 and so patch 0.
    const int n = std::sscanf(u.release, "%u.%u.%u", &a, &b, &c);
    if (n < 1) return false;
    out.major = a;
    out.minor = n >= 2 ? b : 0;
    out.patch = n >= 3 ? c : 0;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zel::platform
