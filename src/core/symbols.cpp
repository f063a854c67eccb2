#include "core/symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace quillmar::core {

namespace {

// A read-only mapping of a whole file, unmapped when it goes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Copies the record at offset into out when the file holds all of it (the
  // file's own offsets need not be aligned for the record).
  template <typename T>
  bool Read(uint64_t offset, T& out) const {
    if (offset > size_ || size_ - offset < sizeof(T)) return false;
    std::memcpy(&out, data_ + offset, sizeof(T));
    return true;
  }
  // True when [offset, offset + length) lies inside the file.
  bool Holds(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

bool IsThisMachinesElf64(const Elf64_Ehdr& eh) {
  constexpr unsigned char kOwnOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  return std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
         eh.e_ident[EI_DATA] == kOwnOrder && eh.e_shentsize == sizeof(Elf64_Shdr);
}

}  // namespace

std::vector<std::optional<FileSymbol>> FileSymbolsAt(const std::string& path, const std::vector<uint64_t>& addrs) {
  std::vector<std::optional<FileSymbol>> out(addrs.size());
  if (addrs.empty()) return out;
  MappedFile file(path);
  Elf64_Ehdr eh{};
  if (!file.Read(0, eh) || !IsThisMachinesElf64(eh) || eh.e_shoff == 0) return out;

  // More sections than the header's field holds: the count is in section 0.
  uint64_t sections = eh.e_shnum;
  if (sections == 0) {
    Elf64_Shdr first{};
    if (!file.Read(eh.e_shoff, first)) return out;
    sections = first.sh_size;
  }
  if (sections > (uint64_t{1} << 32) || !file.Holds(eh.e_shoff, sections * sizeof(Elf64_Shdr))) return out;
  auto section = [&](uint64_t i, Elf64_Shdr& sh) { return file.Read(eh.e_shoff + i * sizeof(Elf64_Shdr), sh); };

  Elf64_Shdr symtab{}, strtab{};
  bool found = false;
  for (uint64_t i = 0; i < sections && !found; ++i) {
    if (!section(i, symtab)) return out;
    found = symtab.sh_type == SHT_SYMTAB;
  }
  if (!found || symtab.sh_entsize != sizeof(Elf64_Sym) || !file.Holds(symtab.sh_offset, symtab.sh_size) ||
      symtab.sh_link >= sections || !section(symtab.sh_link, strtab) || strtab.sh_type != SHT_STRTAB ||
      !file.Holds(strtab.sh_offset, strtab.sh_size)) {
    return out;
  }

  // Addresses in order, so each symbol finds the ones it covers by a search.
  std::vector<size_t> order(addrs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addrs[a] < addrs[b]; });
  auto byAddr = [&](size_t i, uint64_t v) { return addrs[i] < v; };

  // Per address: the covering symbol's index; a global name wins over a
  // local alias of the same code.
  struct Match {
    uint64_t symbol = 0;
    bool global = false;
  };
  std::vector<std::optional<Match>> best(addrs.size());
  uint64_t count = symtab.sh_size / sizeof(Elf64_Sym);
  for (uint64_t s = 1; s < count; ++s) {
    Elf64_Sym sym{};
    file.Read(symtab.sh_offset + s * sizeof(Elf64_Sym), sym);
    int type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
    uint64_t end = sym.st_value + std::max<uint64_t>(sym.st_size, 1);
    if (end < sym.st_value) continue;
    bool global = ELF64_ST_BIND(sym.st_info) != STB_LOCAL;
    for (auto it = std::lower_bound(order.begin(), order.end(), sym.st_value, byAddr);
         it != order.end() && addrs[*it] < end; ++it) {
      auto& b = best[*it];
      if (!b || (global && !b->global)) b = Match{s, global};
    }
  }

  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!best[i]) continue;
    Elf64_Sym sym{};
    file.Read(symtab.sh_offset + best[i]->symbol * sizeof(Elf64_Sym), sym);
    if (sym.st_name >= strtab.sh_size) continue;
    const char* name = file.data() + strtab.sh_offset + sym.st_name;
    size_t room = strtab.sh_size - sym.st_name;
    const void* nul = std::memchr(name, '\0', room);
    if (!nul) continue;
    out[i] = FileSymbol{std::string(name, static_cast<const char*>(nul)), addrs[i] - sym.st_value};
  }
  return out;
}

}  // namespace quillmar::core
