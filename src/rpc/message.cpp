/*
 * Turns a JSON-RPC body into a Message and converts ids and error objects between records and
 * JSON. DecodeMessage parses the body, then goes by its members: one with "method" is a request or
 * notification, one without is a response. Both paths share DecodeID, and an error object goes
 * through WireErrorFromJson. No state is kept between calls.
 */
#include "rpc/message.h"

#include "core/gofmt.h"
#include "core/json.h"

namespace quillmar::rpc {

using core::Fail;

// Quoting keeps the two id forms apart: the number 7 gives 7, the text 7 gives "7" with its
// quotes.
std::string RequestID::Key() const { return isString ? core::GoQuote(str) : std::to_string(num); }

Json RequestID::ToJson() const { return isString ? Json(str) : Json(num); }

Json WireErrorToJson(const core::WireError& e) {
  Json j = {{"code", e.code}, {"message", e.message}};
  if (e.data) j["data"] = *e.data;
  return j;
}

core::WireError WireErrorFromJson(const Json& j) {
  core::WireError e;
  if (j.is_object()) {
    // A member of the wrong type is passed over like a missing one, so the field keeps its default
    // and decoding cannot fail.
    if (auto it = j.find("code"); it != j.end() && it->is_number()) e.code = it->get<int64_t>();
    if (auto it = j.find("message"); it != j.end() && it->is_string()) e.message = it->get<std::string>();
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) e.data = *it;
  }
  return e;
}

std::string WireErrorText(const core::WireError& e) {
  return "jsonrpc2: code " + std::to_string(e.code) + " message: " + e.message;
}

namespace {
core::Result<RequestID> DecodeID(const Json& j) {
  // Only an unsigned integer passes as a number: -1 or 1.5 falls through to the failure, as does
  // null.
  if (j.is_number_unsigned()) return RequestID::Number(j.get<uint64_t>());
  if (j.is_string()) return RequestID::String(j.get<std::string>());
  return Fail("jsonrpc2: ID must be number or string");
}
}  // namespace

core::Result<Message> DecodeMessage(std::string_view body, bool lenient) {
  // The envelope is read whole; only "params" may be refused on its own, so a
  // request nested too deep there is still answered (its -32602) while any
  // other excess leaves a message that cannot be read at all.
  core::JsonDecodeOptions opts;
  opts.mayRefuseMember = [](std::string_view key) { return key == "params"; };
  core::JsonDecoded decoded = core::DecodeJsonText(body, opts);
  if (!decoded.ok) return Fail(decoded.error);
  Json& j = decoded.value;
  if (!j.is_object())
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type jsonrpc2.anyMessage");
  Message m;
  if (auto it = j.find("method"); it != j.end()) {
    if (!it->is_string()) return Fail("json: cannot unmarshal method: not a string");
    m.method = std::move(it->get_ref<std::string&>());
    if (auto p = j.find("params"); p != j.end()) {
      m.hasParams = true;
      m.params = std::move(*p);
    } else if (!decoded.tooDeep.empty()) {
      m.hasParams = true;
      m.paramsError = kParamsTooDeep;
    }
    auto id = j.find("id");
    // A null id counts as none here, while in a response it reaches DecodeID and fails.
    if (id == j.end() || id->is_null()) {
      m.kind = Message::Kind::Notification;
    } else {
      auto rid = DecodeID(*id);
      if (!rid) return Fail(rid.error());
      m.id = *rid;
      m.kind = Message::Kind::Request;
    }
    return m;
  }
  // A null "error" counts as absent, but a null "result" counts as present, so
  // {"id":1,"result":null} is a valid response even when not lenient.
  bool hasResult = j.contains("result"), hasError = j.contains("error") && !j["error"].is_null();
  if (!hasResult && !hasError && !lenient)
    return Fail("jsonrpc2: unable to determine message type (request or response)");
  m.kind = Message::Kind::Response;
  auto id = j.find("id");
  if (id == j.end()) return Fail("jsonrpc2: response has no id");
  auto rid = DecodeID(*id);
  if (!rid) return Fail(rid.error());
  m.id = *rid;
  // When both are present the error wins and the result is dropped.
  if (hasError) {
    m.error = WireErrorFromJson(j["error"]);
  } else if (hasResult) {
    m.result = std::move(j["result"]);
  }
  return m;
}

}  // namespace quillmar::rpc
