/*
 * Builds small ELF images in memory, writes them to a temporary folder and asks FileSymbolsAt
 * which function holds each address. TinyElf lays out a valid image and records where its parts
 * start; tests then use it whole, cut it short or overwrite single fields through Put. Describe
 * turns an answer into text, with "-" for no symbol, so expectations stay plain strings. The last
 * test takes the other route, from a real call stack of the test program through CurrentStack.
 */
#include "core/symbols.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/error.h"
#include "support/files.h"

using namespace quillmar::core;

namespace {

// One symbol to place in the table. The defaults make a global function that counts as defined;
// section index 0 is SHN_UNDEF and marks a symbol this file only imports.
struct Sym {
  std::string name;
  uint64_t value;
  uint64_t size;
  unsigned char bind = STB_GLOBAL;
  unsigned char type = STT_FUNC;
  uint16_t shndx = 1;
};

// Overwrites the bytes of out at the given offset with the raw bytes of v. The string must already
// reach at + sizeof v, as nothing here grows it, and T decides how many bytes change, so callers
// pass a value of the field's exact width.
template <typename T>
void Put(std::string& out, size_t at, const T& v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

// A minimal 64-bit ELF file: header, three section headers (none, symbol
// table, string table), the table and the strings. Each field is written
// where the format puts it so tests can damage one at a time.
struct TinyElf {
  std::string bytes;
  // Offsets of the section headers, symbol table and strings, kept so tests can aim cuts and
  // damage at them.
  size_t shoff = 0, symOff = 0, strOff = 0;

  explicit TinyElf(const std::vector<Sym>& syms) {
    // Offset 0 in a string table is the empty name, so real names start at 1: with "outer" first,
    // its st_name is 1 and the next name gets 7.
    std::string strings(1, '\0');
    // Entry 0 of an ELF symbol table is the reserved null symbol. The first symbol passed in is
    // therefore entry 1, at symOff + sizeof(Elf64_Sym).
    std::vector<Elf64_Sym> table(1);
    for (const auto& s : syms) {
      Elf64_Sym e{};
      e.st_name = static_cast<uint32_t>(strings.size());
      strings += s.name + '\0';
      e.st_info = static_cast<unsigned char>(ELF64_ST_INFO(s.bind, s.type));
      e.st_shndx = s.shndx;
      e.st_value = s.value;
      e.st_size = s.size;
      table.push_back(e);
    }
    // For one symbol named "outer" the headers take 64 + 3 * 64 = 256 bytes, so symOff is 256; two
    // 24-byte entries put strOff at 304, and 7 bytes of strings end the file at 311.
    shoff = sizeof(Elf64_Ehdr);
    symOff = shoff + 3 * sizeof(Elf64_Shdr);
    strOff = symOff + table.size() * sizeof(Elf64_Sym);
    // Sized before any Put, which needs the room. The zero fill also serves as section header 0,
    // which is not written separately.
    bytes.assign(strOff + strings.size(), '\0');

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    // The structs are copied as they lie in memory, so the file has to declare the byte order of
    // the machine running the test.
    eh.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_shoff = shoff;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    Put(bytes, 0, eh);

    Elf64_Shdr symtab{};
    symtab.sh_type = SHT_SYMTAB;
    symtab.sh_offset = symOff;
    symtab.sh_size = table.size() * sizeof(Elf64_Sym);
    symtab.sh_entsize = sizeof(Elf64_Sym);
    // Index of the section header holding the names, here the string table written below.
    symtab.sh_link = 2;
    Put(bytes, shoff + sizeof(Elf64_Shdr), symtab);
    Elf64_Shdr strtab{};
    strtab.sh_type = SHT_STRTAB;
    strtab.sh_offset = strOff;
    strtab.sh_size = strings.size();
    Put(bytes, shoff + 2 * sizeof(Elf64_Shdr), strtab);

    for (size_t i = 0; i < table.size(); ++i) Put(bytes, symOff + i * sizeof(Elf64_Sym), table[i]);
    std::memcpy(bytes.data() + strOff, strings.data(), strings.size());
  }
  // File offset of one field in a section header: 0 is the null header, 1 the symbol table, 2 the
  // strings.
  size_t SectionField(int section, size_t fieldOffset) const {
    return shoff + section * sizeof(Elf64_Shdr) + fieldOffset;
  }
};

std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  auto path = dir / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is handed to a reader. An existing file of that name is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

std::string Describe(const std::optional<FileSymbol>& s) { return s ? s->name + "+" + std::to_string(s->offset) : "-"; }

}  // namespace

// Ranges are half open: outer covers 0x1000 up to but not including 0x1100, so 0x10ff gives
// "outer+255" and 0x1100 gives nothing. A symbol of size 0 matches just its own address, which is
// why stub answers at 0x1400 and not at 0x1401.
TEST(FileSymbols, NamesTheFunctionHoldingEachAddress) {
  TinyElf elf({{"outer", 0x1000, 0x100},
               {"outer_alias", 0x1000, 0x10, STB_LOCAL},  // same code: the global name wins
               {"inner", 0x1200, 0x10, STB_LOCAL},
               {"table", 0x1300, 0x10, STB_GLOBAL, STT_OBJECT},      // data, not code
               {"imported", 0x1500, 0x10, STB_GLOBAL, STT_FUNC, 0},  // defined elsewhere
               {"stub", 0x1400, 0}});
  auto dir = testsupport::MakeTempDir("symbols-test");
  std::string path = WriteFile(dir, "tiny", elf.bytes);
  struct Case {
    uint64_t addr;
    std::string want;
  };
  // Out of order on purpose: answers follow the order asked.
  std::vector<Case> cases = {
      {0x1208, "inner+8"}, {0x1005, "outer+5"}, {0x10ff, "outer+255"}, {0x1100, "-"}, {0x1305, "-"},
      {0x1400, "stub+0"},  {0x1401, "-"},       {0x1505, "-"},         {0, "-"},      {~uint64_t{0}, "-"}};
  std::vector<uint64_t> addrs;
  for (const auto& c : cases) addrs.push_back(c.addr);
  auto got = FileSymbolsAt(path, addrs);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Describe(got[i]), cases[i].want) << std::hex << cases[i].addr;
  std::filesystem::remove_all(dir);
}

TEST(FileSymbols, DamagedOrForeignFilesNameNothing) {
  TinyElf good({{"outer", 0x1000, 0x100}});
  auto dir = testsupport::MakeTempDir("symbols-test");
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
  };
  // Patches a copy, so each case starts from the same good image and carries one kind of damage.
  auto damaged = [&](size_t at, auto value) {
    std::string b = good.bytes;
    Put(b, at, value);
    return b;
  };
  std::vector<Case> cases = {
      {"empty file", [] { return std::string(); }},
      {"text", [] { return std::string("#!/bin/sh\necho hello\n"); }},
      {"header only", [&] { return good.bytes.substr(0, sizeof(Elf64_Ehdr)); }},
      {"cut inside the symbol table", [&] { return good.bytes.substr(0, good.symOff + sizeof(Elf64_Sym) + 4); }},
      {"cut inside the strings", [&] { return good.bytes.substr(0, good.strOff + 2); }},
      {"32-bit class", [&] { return damaged(EI_CLASS, static_cast<unsigned char>(ELFCLASS32)); }},
      {"section table past the end", [&] { return damaged(offsetof(Elf64_Ehdr, e_shoff), uint64_t{1} << 40); }},
      {"huge section count",
       [&] {
         // A count of 0 in the header tells ELF readers to take the real count from sh_size of
         // section 0, which the next line makes so large that count times header size overflows 64
         // bits.
         std::string b = damaged(offsetof(Elf64_Ehdr, e_shnum), uint16_t{0});
         Put(b, good.SectionField(0, offsetof(Elf64_Shdr, sh_size)), ~uint64_t{0} / 2);
         return b;
       }},
      {"symbol table past the end",
       [&] { return damaged(good.SectionField(1, offsetof(Elf64_Shdr, sh_offset)), uint64_t{1} << 40); }},
      {"wrong symbol size",
       [&] { return damaged(good.SectionField(1, offsetof(Elf64_Shdr, sh_entsize)), uint64_t{16}); }},
      {"string table link out of range",
       [&] { return damaged(good.SectionField(1, offsetof(Elf64_Shdr, sh_link)), uint32_t{7}); }},
      {"name past the strings",
       [&] { return damaged(good.symOff + sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_name), uint32_t{1000}); }},
      {"name without an end",
       [&] {
         std::string b = good.bytes;
         b.back() = 'x';  // the last string loses its terminating NUL
         return b;
       }},
  };
  for (const auto& c : cases) {
    std::string path = WriteFile(dir, "f", c.bytes());
    // 0x1005 lies inside outer, so an undamaged file would answer "outer+5" and an empty answer
    // comes from the damage.
    auto got = FileSymbolsAt(path, {0x1005});
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_FALSE(got[0]) << c.name << ": " << Describe(got[0]);
  }
  EXPECT_FALSE(FileSymbolsAt((dir / "missing").string(), {0x1005})[0]);
  EXPECT_FALSE(FileSymbolsAt(dir.string(), {0x1005})[0]);  // a folder
  // A blocking open of a FIFO for reading waits for a writer, so a lookup that did this would hang
  // here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(FileSymbolsAt((dir / "fifo").string(), {0x1005})[0]);  // returns without a writer
  EXPECT_EQ(Describe(FileSymbolsAt(WriteFile(dir, "g", good.bytes), {0x1005})[0]), "outer+5");  // the control
  std::filesystem::remove_all(dir);
}

namespace {
// Internal linkage: in no dynamic symbol table, only in the file's own.
[[gnu::noinline]] std::string StackFromAHiddenFunction() {
  std::string s = CurrentStack(1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}
}  // namespace

TEST(FileSymbols, StackTracesNameTheProgramsOwnFunctions) {
  std::string stack = StackFromAHiddenFunction();
  EXPECT_NE(stack.find("((anonymous namespace)::StackFromAHiddenFunction()+0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find("(main+0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find("libc.so.6("), std::string::npos) << stack;  // frames in libraries keep their file
  for (size_t pos = 0; pos < stack.size();) {
    // A last line without a newline ends at the end of the text: find returns npos and min brings
    // it back to the size.
    size_t end = std::min(stack.find('\n', pos), stack.size());
    std::string line = stack.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    EXPECT_NE(line.find(" [0x"), std::string::npos) << line;
    pos = end + 1;
  }
}
