// Union records: a value that holds nothing or exactly one value of one of
// its variants. Written as the held variant's own JSON (null when empty);
// read by trying each variant in declaration order and keeping the first that
// reads without error. A read that matches no variant fails with an
// UnmarshalError: "unmarshal failed to match one of [A B]".
//
//   struct Or_ServerCapabilities_hoverProvider : Or<HoverOptions, bool> {
//     using Or::Or;
//   };
//
// A union that is itself a variant of another union names itself in that
// union's failure text through `static constexpr const char* kVariantName`.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/record.h"

namespace quillmar::lsp {

// The failure of a union read that matches no variant.
struct UnmarshalError {
  std::string msg;
  const std::string& Error() const { return msg; }
};

// The name of a variant in a union's failure text.
template <class V>
std::string VariantName() {
  if constexpr (std::is_same_v<V, bool>) return "bool";
  else if constexpr (std::is_same_v<V, std::string>) return "string";
  else if constexpr (std::is_floating_point_v<V>) return sizeof(V) == 4 ? "float32" : "float64";
  else if constexpr (std::is_integral_v<V>)
    return (std::is_signed_v<V> ? "int" : "uint") + std::to_string(sizeof(V) * 8);
  else if constexpr (requires { V::kVariantName; }) return V::kVariantName;
  else return core::RecordName<V>();
}

template <class... Vs>
class Or {
 public:
  using Value = std::variant<std::monostate, Vs...>;

  Or() = default;
  // Holds v; only the variants themselves are accepted (no conversions, so a
  // text is never taken for a boolean).
  template <class V, class = std::enable_if_t<(std::is_same_v<std::decay_t<V>, Vs> || ...)>>
  Or(V&& v) : value_(std::in_place_type<std::decay_t<V>>, std::forward<V>(v)) {}

  bool IsEmpty() const { return value_.index() == 0; }
  const Value& value() const { return value_; }
  template <class V>
  bool Holds() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* Get() const {
    return std::get_if<V>(&value_);
  }
  void Reset() { value_ = std::monostate{}; }

  void ToJson(core::Json& out) const {
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) out = nullptr;
          else core::Codec<V>::Encode(v, out);
        },
        value_);
  }

  void FromJson(const core::Json& in, core::DecodeContext& dc) {
    if (in.is_null()) {
      value_ = std::monostate{};
      return;
    }
    if ((TryRead<Vs>(in) || ...)) return;
    dc.Fail(core::Error::New(NoMatch().Error()));
  }

  static core::Json JsonSchema(core::SchemaRegistry& reg) {
    return core::Json{{"anyOf", core::Json::array({core::Codec<Vs>::Schema(reg)...})}};
  }

  // The failure of a read that matches no variant.
  static UnmarshalError NoMatch() {
    std::string names;
    ((names += (names.empty() ? "" : " ") + VariantName<Vs>()), ...);
    return UnmarshalError{"unmarshal failed to match one of [" + names + "]"};
  }

 private:
  template <class V>
  bool TryRead(const core::Json& in) {
    V v{};
    core::DecodeContext dc;
    core::Codec<V>::Decode(in, v, dc);
    if (dc.err()) return false;
    value_.template emplace<V>(std::move(v));
    return true;
  }

  Value value_;
};

}  // namespace quillmar::lsp
