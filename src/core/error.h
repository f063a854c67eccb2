// Errors are values: an Error holds its full text, the chain of causes it
// wraps, an optional wire error (code, message, data) and an optional stack
// trace. Functions that can fail return Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Every Result and Status must be looked at: declaring the template
// [[nodiscard]] before its definition makes an ignored one a warning.
namespace tl {
template <class T, class E>
class [[nodiscard]] expected;
}  // namespace tl

#include <tl/expected.hpp>

namespace quillmar::core {

// The program's JSON type (core/json.h has the whole of it); declared here
// only, so that every unit that reports errors does not parse the JSON library.
using Json = nlohmann::ordered_json;

// An optional JSON value held behind a pointer; it reads like
// std::optional<Json> but needs only the declaration of Json.
class JsonData {
 public:
  JsonData() = default;
  JsonData(std::nullopt_t) {}
  JsonData(const Json& value);
  JsonData(Json&& value);

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return value_ != nullptr; }
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }
  const Json& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  void reset() { value_.reset(); }

  friend bool operator==(const JsonData& a, const JsonData& b);
  friend bool operator==(const JsonData& a, const std::optional<Json>& b);

 private:
  std::shared_ptr<const Json> value_;  // shared between copies, never changed
};

// A JSON-RPC error object as it travels on the wire.
struct WireError {
  int64_t code = 0;
  std::string message;
  JsonData data;  // raw JSON data, when present
  // Set for the application's own error records (found before plain
  // JSON-RPC error objects when an error is turned into a reply).
  bool application = false;
};

class Error {
 public:
  Error() = default;  // the "no error" value; ok() is true

  // A new error with the given text.
  static Error New(std::string text);
  // A sentinel: a named error compared by identity through Is().
  static Error Sentinel(std::string text);
  // An error that carries a wire error; its text is the wire message.
  static Error Wire(WireError wire);
  // An error whose text is "context: " + cause's text and which wraps cause.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with its own text that wraps cause (Go's fmt.Errorf with %w
  // where the text is composed by the caller).
  static Error WrapWithText(const Error& cause, std::string text);
  // Several errors joined, their texts one per line (Go's errors.Join).
  static Error Join(const std::vector<Error>& errs);
  // An errno failure in Go's form: "op path: text".
  static Error Errno(std::string_view op, std::string_view path, int err);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  const std::string& text() const;
  // The text followed by the stack trace when one is attached.
  std::string detailed() const;

  // True when this error or any error it wraps is target (by identity).
  bool Is(const Error& target) const;
  // The first wire error in the chain.
  std::optional<WireError> AsWire() const;
  // The wire error of this node only (not of causes).
  const std::optional<WireError>& wire() const;

  bool HasStack() const;
  const std::string& stack() const;
  // Returns an error with the same text and chain and the given stack.
  Error WithStack(std::string stack) const;

  // Direct causes (one for a wrap, several for a join).
  std::vector<Error> causes() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error::New(std::move(text))); }

// Go's syscall error texts: strerror with a lower-case first letter.
std::string ErrnoText(int err);

// Defines the accessor of a sentinel error: one value for the process,
// recognised by identity (Error::Is), never by its text. Like every sentinel
// it is never destroyed: tasks still running while the process exits may
// hold or copy it after static destructors have run.
//   QUILLMAR_SENTINEL(ErrNoRows, "sql: no rows in result set")
#define QUILLMAR_SENTINEL(Name, text)                                                                                \
  const ::quillmar::core::Error& Name() {                                                                            \
    static const ::quillmar::core::Error& e = *new ::quillmar::core::Error(::quillmar::core::Error::Sentinel(text)); \
    return e;                                                                                                        \
  }

// The current stack trace as text, one frame a line.
std::string CurrentStack(int skip = 1);

}  // namespace quillmar::core
