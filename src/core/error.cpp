/*
 * Builds and searches trees of errors, and turns the current call stack into text. Each factory
 * fills a fresh Node and then holds it as const behind a shared pointer, so copies share it and
 * wrapping puts a new node on top without altering the cause. Searches go depth first, a node
 * before its causes and the causes in order. CurrentStack asks the loader for function names, then
 * looks up the remaining ones in symbol tables, and FrameLine formats the result.
 */
#include "core/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/json.h"
#include "core/symbols.h"

namespace quillmar::core {

JsonData::JsonData(const Json& value) : value_(std::make_shared<const Json>(value)) {}
JsonData::JsonData(Json&& value) : value_(std::make_shared<const Json>(std::move(value))) {}

bool operator==(const JsonData& a, const JsonData& b) {
  // Two absent values are equal, but an absent value differs from a present JSON null.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool operator==(const JsonData& a, const std::optional<Json>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

struct Error::Node {
  // The whole message, including any text taken from causes; printing does not walk the tree.
  std::string text;
  std::vector<Error> causes;
  std::optional<WireError> wire;
  std::string stack;
  bool sentinel = false;
};

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->sentinel = true;
  return Error(std::move(n));
}

Error Error::Wire(WireError wire) {
  auto n = std::make_shared<Node>();
  // The message is copied before wire is moved from on the next line.
  n->text = wire.message;
  n->wire = std::move(wire);
  return Error(std::move(n));
}

// Wrapping "eof" with the context "read" gives "read: eof".
Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return WrapWithText(cause, std::move(text));
}

Error Error::WrapWithText(const Error& cause, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // A cause that is no error is left out, but the result is still an error.
  if (cause) n->causes.push_back(cause);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errs) {
    // Entries that are no error are skipped, and if none remain the result is no error either.
    if (!e) continue;
    if (!n->text.empty()) n->text += "\n";
    n->text += e.text();
    n->causes.push_back(e);
  }
  if (n->causes.empty()) return Error();
  return Error(std::move(n));
}

Error Error::Errno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return New(std::move(text));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

std::string Error::detailed() const {
  if (!node_) return "<nil>";
  // Looks at this node's stack only; stack() also searches the causes.
  if (node_->stack.empty()) return node_->text;
  return node_->text + "\n" + node_->stack;
}

bool Error::Is(const Error& target) const {
  // No error matches only no error. Otherwise nodes are compared by address, so two errors with
  // equal text do not match.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

std::optional<WireError> Error::AsWire() const {
  if (!node_) return std::nullopt;
  if (node_->wire) return node_->wire;
  for (const auto& c : node_->causes)
    if (auto w = c.AsWire()) return w;
  return std::nullopt;
}

const std::optional<WireError>& Error::wire() const {
  static const std::optional<WireError> none;
  return node_ ? node_->wire : none;
}

bool Error::HasStack() const {
  if (!node_) return false;
  if (!node_->stack.empty()) return true;
  for (const auto& c : node_->causes)
    if (c.HasStack()) return true;
  return false;
}

// Returns the outermost stack found. The reference points into a node, so it is valid only while
// some Error keeps that node alive.
const std::string& Error::stack() const {
  if (!node_) return kEmpty;
  if (!node_->stack.empty()) return node_->stack;
  for (const auto& c : node_->causes)
    if (c.HasStack()) return c.stack();
  return kEmpty;
}

Error Error::WithStack(std::string stack) const {
  auto n = std::make_shared<Node>();
  n->text = text();
  // The original becomes the cause, so Is and AsWire still reach it and a shared sentinel is not
  // modified. wire() on the new error is empty.
  if (node_) n->causes.push_back(*this);
  n->stack = std::move(stack);
  return Error(std::move(n));
}

std::vector<Error> Error::causes() const { return node_ ? node_->causes : std::vector<Error>{}; }

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form may return a fixed string and leave buf untouched, so only the returned pointer
  // is used.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

namespace {

// One frame of a trace: the object that holds it and, when found, the
// function.
struct StackFrame {
  uintptr_t addr = 0;
  std::string file;    // as the loader names it; empty when no object holds addr
  uintptr_t bias = 0;  // the object's load bias
  std::string symbol;  // mangled
  // Distance from the start of the function, meaningful only when named is true.
  uintptr_t offset = 0;
  bool named = false;
};

// "file(function+0xOFF) [0xADDR]", the function demangled where it can be;
// "file(+0xOFF) [0xADDR]" with the offset into the object when no function
// is known; "[0xADDR]" when no object is.
std::string FrameLine(const StackFrame& f) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "[%p]", reinterpret_cast<void*>(f.addr));
  if (f.file.empty()) return addr;
  std::string name;
  // Without a function the offset is into the object: address 0x5010 with bias 0x5000 gives 0x10.
  uintptr_t offset = f.addr - f.bias;
  if (f.named) {
    int status = 0;
    char* dem = abi::__cxa_demangle(f.symbol.c_str(), nullptr, nullptr, &status);
    // A name that does not demangle, such as a plain C function's, is shown as it stands.
    name = status == 0 && dem ? dem : f.symbol;
    // The demangler allocates with malloc; freeing null is allowed.
    std::free(dem);
    offset = f.offset;
  }
  char off[32];
  std::snprintf(off, sizeof off, "+%#" PRIxPTR ") ", offset);
  return f.file + "(" + name + off + addr;
}

}  // namespace

// skip counts frames from the innermost, so the default of 1 leaves out this function. At most 64
// addresses are captured and the outermost beyond that are lost.
std::string CurrentStack(int skip) {
  void* addrs[64];
  int n = backtrace(addrs, 64);
  std::vector<StackFrame> frames;
  // Frames the loader cannot name (the program's own functions, which it
  // does not export), by the file whose symbol table names them.
  std::map<std::string, std::vector<size_t>> unnamed;
  for (int i = std::max(skip, 0); i < n; ++i) {
    StackFrame& f = frames.emplace_back();
    f.addr = reinterpret_cast<uintptr_t>(addrs[i]);
    Dl_info info{};
    link_map* map = nullptr;
    // The frame stays in the list and is printed as a bare address.
    if (dladdr1(addrs[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) continue;
    f.file = info.dli_fname ? info.dli_fname : "";
    f.bias = map->l_addr;
    if (info.dli_sname && info.dli_saddr) {
      f.symbol = info.dli_sname;
      f.offset = f.addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
      f.named = true;
    } else {
      // The loader gives the main program an empty name, so its symbols are read through
      // /proc/self/exe. Indexes are stored because frames may move as the vector grows.
      unnamed[map->l_name && map->l_name[0] ? map->l_name : "/proc/self/exe"].push_back(frames.size() - 1);
    }
  }
  for (const auto& [path, which] : unnamed) {
    std::vector<uint64_t> fileAddrs;
    // Removing the load bias turns a run-time address into one the file's symbol table uses.
    // Frames are grouped so that each file is looked up once.
    for (size_t i : which) fileAddrs.push_back(frames[i].addr - frames[i].bias);
    auto found = FileSymbolsAt(path, fileAddrs);
    for (size_t k = 0; k < which.size(); ++k) {
      // Results are matched to frames by position; one not found keeps its object offset.
      if (!found[k]) continue;
      StackFrame& f = frames[which[k]];
      f.symbol = std::move(found[k]->name);
      f.offset = found[k]->offset;
      f.named = true;
    }
  }
  std::string out;
  for (const StackFrame& f : frames) {
    out += "  ";
    out += FrameLine(f);
    out += "\n";
  }
  // Drops the last newline; the check is needed because skip may leave no frames.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace quillmar::core
