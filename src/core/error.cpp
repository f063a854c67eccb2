#include "core/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cctype>
#include <cstring>

#include "core/json.h"

namespace quillmar::core {

JsonData::JsonData(const Json& value) : value_(std::make_shared<const Json>(value)) {}
JsonData::JsonData(Json&& value) : value_(std::make_shared<const Json>(std::move(value))) {}

bool operator==(const JsonData& a, const JsonData& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool operator==(const JsonData& a, const std::optional<Json>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

struct Error::Node {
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
  n->text = wire.message;
  n->wire = std::move(wire);
  return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return WrapWithText(cause, std::move(text));
}

Error Error::WrapWithText(const Error& cause, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  if (cause) n->causes.push_back(cause);
  return Error(std::move(n));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Node>();
  for (const auto& e : errs) {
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
  if (node_->stack.empty()) return node_->text;
  return node_->text + "\n" + node_->stack;
}

bool Error::Is(const Error& target) const {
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
  if (node_) n->causes.push_back(*this);
  n->stack = std::move(stack);
  return Error(std::move(n));
}

std::vector<Error> Error::causes() const { return node_ ? node_->causes : std::vector<Error>{}; }

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // Demangle "binary(mangled+0x12) [0x...]" where possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        line = line.substr(0, open + 1) + dem + line.substr(plus);
      }
      std::free(dem);
    }
    out += "  ";
    out += line;
    out += "\n";
  }
  std::free(syms);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace quillmar::core
