/*
 * Supplies the non-template steps behind the typed entries of registry.h: reading params, building
 * params failures and turning a handler's error into the one sent. Params failures carry the
 * ErrInvalidRequestParams sentinel in their chain, which errorToWire looks for.
 */
#include "handler/registry.h"

#include "methods/errors.h"

namespace quillmar::handler {

using core::Error;

const Error& ErrClientSideMethod() {
  static const Error e = Error::Sentinel("invalid - client called a server -> client method or notification");
  return e;
}

Error ParamsError(const std::string& text) { return Error::Join({Error::New(text), ErrInvalidRequestParams()}); }

namespace detail {

// Absent params fail here, while JSON null counts as present and goes on to decoding.
core::Result<core::Json> ParseParams(const rpc::Request& req) {
  if (!req.hasParams) return core::Fail(ParamsError("could not parse input as json: unexpected end of JSON input"));
  return req.params;
}

Error DecodeError(const std::string& typeName, const Error& cause) {
  return ParamsError("could not decode input as " + typeName + ": " + cause.text());
}

Error ValidationError(const std::vector<std::string>& failures) {
  std::vector<Error> parts{ErrInvalidRequestParams()};
  for (const auto& f : failures) parts.push_back(Error::New(f));
  return Error::Join(parts);
}

std::string GenericTypeName(const core::Json& v) {
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  return core::JsonKindName(v);
}

}  // namespace detail

// The order decides the answer: a params failure keeps its whole chain, then an application error
// wins over a plain wire error. With neither, a handler's "disk full" is sent as code -32603 with
// that text.
Error errorToWire(const Error& err) {
  if (!err) return Error();
  if (err.Is(ErrInvalidRequestParams())) return err;
  if (auto app = methods::FindApplicationError(err)) {
    // Works on a copy, so clearing the flag leaves the handler's error as it was.
    core::WireError w = *app;
    w.application = false;
    return Error::Wire(std::move(w));
  }
  if (auto w = err.AsWire()) {
    core::WireError out = *w;
    out.application = false;
    return Error::Wire(std::move(out));
  }
  return Error::Wire(core::WireError{-32603, err.text(), std::nullopt, false});
}

}  // namespace quillmar::handler
