// JSON-RPC 2.0 message records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quillmar::rpc {

using Json = core::Json;

// A message id: an unsigned 64-bit number or a text.
struct RequestID {
  bool isString = false;
  uint64_t num = 0;
  std::string str;

  static RequestID Number(uint64_t n) { return RequestID{false, n, {}}; }
  static RequestID String(std::string s) { return RequestID{true, 0, std::move(s)}; }
  // Decimal digits for a number; the quoted text for a text.
  std::string Key() const;
  Json ToJson() const;
  bool operator==(const RequestID& o) const { return isString == o.isString && num == o.num && str == o.str; }
};

// A decoded incoming message.
struct Message {
  enum class Kind { Request, Notification, Response } kind = Kind::Request;
  std::string method;
  bool hasParams = false;
  Json params;  // null when absent
  // Requests and notifications whose params alone could not be read (nested
  // too deep): the text of the request's -32602; params is then null.
  std::string paramsError;
  RequestID id;
  // The length of the body the message came in.
  size_t bytes = 0;
  // Responses only.
  Json result;
  std::optional<core::WireError> error;
};

// Decodes one body; a failure ends the connection. Strings are read with
// invalid UTF-8 and lone surrogates as U+FFFD, numbers beyond a double as
// infinities; a message nested deeper than core::kMaxJsonDepth fails, unless
// the excess lies inside its "params" (see Message::paramsError).
// lenient: a response with neither result nor error answers null, as peers
// that drop a null result write it.
core::Result<Message> DecodeMessage(std::string_view body, bool lenient = false);

// The text of a request whose params were refused for their nesting.
inline constexpr const char* kParamsTooDeep = "exceeded max depth\ninvalid request params";


// Encodes a wire error object.
Json WireErrorToJson(const core::WireError& e);
// Decodes one (lenient: a missing message is empty).
core::WireError WireErrorFromJson(const Json& j);

// Text of a wire error as the JSON-RPC layer prints it.
std::string WireErrorText(const core::WireError& e);

}  // namespace quillmar::rpc
