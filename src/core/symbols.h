// Function names for code addresses, read from an ELF file's own symbol
// table (.symtab). The program exports no dynamic symbols of its own, so the
// dynamic loader cannot name its functions; the full table in the file can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::core {

struct FileSymbol {
  std::string name;     // as stored: mangled for C++ functions
  uint64_t offset = 0;  // of the address from the function's start
};

// For each address (a virtual address as the file lays it out, i.e. the
// run-time address less the object's load bias): the function that holds it,
// or nothing. A file that cannot be read, is not a 64-bit ELF file of this
// machine's byte order, or has no symbol table names nothing. The file is
// mapped for the call only; nothing stays in memory.
std::vector<std::optional<FileSymbol>> FileSymbolsAt(const std::string& path, const std::vector<uint64_t>& addrs);

}  // namespace quillmar::core
