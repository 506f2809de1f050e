/*
 * Loads a 32-bit ARM executable from disk and answers questions about its symbols by name or
 * address. read_elf takes the whole file into memory through read_bounded, then copies each header
 * out with get, which refuses anything past the end. Loadable segments and named symbols go into
 * the ElfFile; the symbols end up sorted by address, and holding depends on that order. Failures
 * return false with a reason in `error`. `out` is untouched until the ELF header is accepted, but
 * a bad segment later leaves it partly filled.
 */
#include "elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <fstream>
#include <iterator>
#include <memory>

namespace sim::image {

namespace {

// Demangles a C++ name and drops its parameters, so overloads end up with the same name:
// _ZN3sim3fooEi becomes sim::foo. A name that does not demangle is used as it stands.
std::string readable_name(const char *raw) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> d(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  std::string s = (status == 0 && d) ? d.get() : raw;
  // Must come before the cut at the first parenthesis, which would otherwise shorten
  // sim::(anonymous namespace)::f(int) to sim::.
  for (const std::string anon = "(anonymous namespace)::"; s.find(anon) != std::string::npos;)
    s.erase(s.find(anon), anon.size());
  if (auto p = s.find('('); p != std::string::npos && p > 0) s.resize(p);
  return s;
}

template <class T>
bool get(const std::vector<std::uint8_t> &f, std::size_t off, T &out) {
  // The offset is tested first so that the subtraction cannot wrap. The copy by memcpy lets a
  // header sit at any alignment.
  if (off > f.size() || f.size() - off < sizeof(T)) return false;
  std::memcpy(&out, f.data() + off, sizeof(T));
  return true;
}

}  // namespace

const ElfSymbol *ElfFile::find(const std::string &name) const {
  // Several symbols can share a name; after read_elf's sort this returns the one at the lowest
  // address.
  for (const auto &s : symbols)
    if (s.name == name) return &s;
  return nullptr;
}

const ElfSymbol *ElfFile::holding(std::uint32_t a, bool function) const {
  const ElfSymbol *best = nullptr;
  for (const auto &s : symbols) {
    if (s.function != function) continue;
    // Thumb functions carry bit 0 set in their address. One at 0x08000101 of size 0x20 holds
    // 0x08000100 to 0x0800011F. A size of 0 counts as one byte, and where ranges overlap the last
    // match, the highest start, wins.
    const std::uint32_t start = function ? (s.addr & ~1u) : s.addr;
    if (a >= start && a < start + std::max<std::uint32_t>(s.size, 1)) best = &s;
  }
  return best;
}

namespace {

// The whole of a regular file of at most kMaxElfBytes. Opened without
// blocking, so a FIFO or a device is refused at once rather than waited on
// or read for ever.
bool read_bounded(const std::string &path, std::vector<std::uint8_t> &f, std::string &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a folder, not an ELF file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file (an ELF file is one)";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxElfBytes) {
    error = path + " is larger than " + std::to_string(kMaxElfBytes >> 20) + " MiB: no image for this board is";
    return false;
  }
  // Read to the end, but never past the bound should the file grow meanwhile.
  f.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  // The buffer is one byte larger than the file, so an unchanged file never fills it: 100 bytes go
  // into 101, and the next read returns 0 and ends the loop.
  while (got < f.size()) {
    const ssize_t n = ::read(fd, f.data() + got, f.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxElfBytes) {
      error = path + " is larger than " + std::to_string(kMaxElfBytes >> 20) + " MiB: no image for this board is";
      return false;
    }
    // Reached only when the file grew after fstat. The cap of one byte over the limit lets the
    // test above notice an oversized file.
    if (got == f.size()) f.resize(std::min<std::size_t>(f.size() * 2, kMaxElfBytes + 1));
  }
  f.resize(got);
  return true;
}

}  // namespace

bool read_elf(const std::string &path, ElfFile &out, std::string &error) {
  std::vector<std::uint8_t> f;
  if (!read_bounded(path, f, error)) return false;
  Elf32_Ehdr eh{};
  if (!get(f, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    error = path + " is not an ELF file";
    return false;
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM ||
      eh.e_type != ET_EXEC) {
    error = path + " is not a 32-bit little-endian ARM executable";
    return false;
  }
  out = ElfFile{};
  out.entry = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph{};
    if (!get(f, eh.e_phoff + std::size_t{i} * eh.e_phentsize, ph)) {
      error = path + ": truncated program headers";
      return false;
    }
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    // The offset is compared before the subtraction, which could otherwise wrap and let a bad
    // segment through.
    if (ph.p_filesz > ph.p_memsz || ph.p_offset > f.size() || f.size() - ph.p_offset < ph.p_filesz) {
      error = path + ": a segment lies outside the file";
      return false;
    }
    ElfSegment s;
    // The two addresses differ for initialised data, which is stored in flash but used in RAM.
    // mem_size may exceed the stored bytes, as with .bss.
    s.load_addr = ph.p_paddr;
    s.run_addr = ph.p_vaddr;
    s.mem_size = ph.p_memsz;
    s.bytes.assign(f.begin() + ph.p_offset, f.begin() + ph.p_offset + ph.p_filesz);
    out.segments.push_back(std::move(s));
  }
  // Symbols, when the file has them (stripped images load without).
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh{};
    if (!get(f, eh.e_shoff + std::size_t{i} * eh.e_shentsize, sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf32_Shdr strtab{};
    // sh_link is the index of the string table that holds this symbol table's names.
    if (!get(f, eh.e_shoff + std::size_t{sh.sh_link} * eh.e_shentsize, strtab)) continue;
    for (std::size_t k = 0; k + 1 <= sh.sh_size / sizeof(Elf32_Sym); ++k) {
      Elf32_Sym sym{};
      if (!get(f, sh.sh_offset + k * sizeof(Elf32_Sym), sym)) break;
      const int type = ELF32_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || sym.st_name == 0) continue;
      const std::size_t name_at = strtab.sh_offset + sym.st_name;
      if (name_at >= f.size()) continue;
      const char *raw = reinterpret_cast<const char *>(f.data() + name_at);
      // The terminating zero must lie inside the file before the name is read as a C string.
      if (std::memchr(raw, 0, f.size() - name_at) == nullptr || raw[0] == '$') continue;  // mapping symbols
      out.symbols.push_back(ElfSymbol{readable_name(raw), sym.st_value, sym.st_size, type == STT_FUNC});
    }
  }
  std::sort(out.symbols.begin(), out.symbols.end(),
            [](const ElfSymbol &a, const ElfSymbol &b) { return a.addr < b.addr; });
  // A function of assembly without a size runs to the next function (the
  // last one at most 4 KB).
  for (std::size_t i = 0; i < out.symbols.size(); ++i) {
    ElfSymbol &s = out.symbols[i];
    // Relies on the sort above. With starts at 0x08000101 and 0x08000141 the first gets 64 bytes;
    // functions at the same address are passed over, since they would give 0.
    if (!s.function || s.size) continue;
    s.size = 4096;
    for (std::size_t k = i + 1; k < out.symbols.size(); ++k)
      if (out.symbols[k].function && (out.symbols[k].addr & ~1u) > (s.addr & ~1u)) {
        s.size = std::min<std::uint32_t>((out.symbols[k].addr & ~1u) - (s.addr & ~1u), 4096);
        break;
      }
  }
  return true;
}

}  // namespace sim::image
