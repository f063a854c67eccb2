// Typed method binding: how a typed handler becomes an entry of the method
// table. The entry decodes the params, validates them against the method's
// request schema in "testing" and "development", calls the handler and turns
// its error into a JSON-RPC error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/gofmt.h"
#include "core/record.h"
#include "core/schema_validate.h"
#include "handler/method.h"
#include "handler/quillmar_handler.h"

namespace quillmar::handler {

// A typed handler: params is null when the params were JSON null.
template <class In, class Out>
using TypedHandler = std::function<core::Result<Out>(const core::Context&, const In* params, rpc::Request&)>;

// Turns a handler's error into the error sent: the application error in its
// chain, else a JSON-RPC error object in its chain, else -32603 with the
// full text. Params failures keep their chain (answered -32602).
core::Error errorToWire(const core::Error& err);

// The params-failure error: each text a line, then "invalid request params"
// (or first, for schema failures).
core::Error ParamsError(const std::string& text);

namespace detail {
// Step 1 of every entry: the params as a JSON value.
core::Result<core::Json> ParseParams(const rpc::Request& req);
core::Error DecodeError(const std::string& typeName, const core::Error& cause);
core::Error ValidationError(const std::vector<std::string>& failures);
// Go's name for the generic value a JSON text decodes to.
std::string GenericTypeName(const core::Json& v);

// Steps 3 and 4 of an entry: decode (JSON null gives no record), call, and
// turn the outcome into the entry's result.
template <class In, class Out, class F, class TypeName>
MethodResult DecodeAndCall(const F& fn, const core::Context& ctx, const core::Json& parsed, rpc::Request& req,
                           TypeName typeName) {
  std::unique_ptr<In> params;
  if (!parsed.is_null()) {
    params = std::make_unique<In>();
    if (auto s = core::FromJson(parsed, *params); !s) return {nullptr, DecodeError(typeName(), s.error())};
  }
  auto out = fn(ctx, params.get(), req);
  if (!out) return {nullptr, errorToWire(out.error())};
  if constexpr (std::is_same_v<Out, core::Json>) return {std::move(*out), {}};
  else return {core::ToJson(*out), {}};
}
}  // namespace detail

// Adds a typed entry; fails on a name already taken.
template <class In, class Out>
core::Status registerJSONRPCMethod(QuillmarHandler& h, const JSONRPCOperation& op, TypedHandler<In, Out> fn) {
  if (h.HasMethod(op.Method)) return core::Fail("attempting register duplicate method " + core::GoQuote(op.Method));
  h.openAPI().AddOperation<In, Out>(op);
  if (h.openAPI().err()) return core::Fail(h.openAPI().err());
  std::string method = op.Method;
  QuillmarHandler* hp = &h;
  h.SetMethod(method, [hp, method, fn = std::move(fn)](const core::Context& ctx, rpc::Request& req) -> MethodResult {
    auto parsed = detail::ParseParams(req);
    if (!parsed) return {nullptr, parsed.error()};
    if (hp->shouldValidate()) {
      if (const core::Json* schema = hp->openAPI().RequestSchema(method)) {
        auto failures = core::ValidateSchema(*schema, *parsed, hp->openAPI().Components());
        if (!failures.empty()) return {nullptr, detail::ValidationError(failures)};
      }
    }
    return detail::DecodeAndCall<In, Out>(fn, ctx, *parsed, req, [] { return "*" + core::TypeNameOf<In>(); });
  });
  return {};
}

// Adds an untyped entry (no validation, no description, no duplicate
// check): params decode into In by its own rules.
template <class In, class Out>
core::Status registerSerializedJSONRPCUnvalidated(QuillmarHandler& h, const JSONRPCOperation& op,
                                                  TypedHandler<In, Out> fn) {
  h.SetMethod(op.Method, [fn = std::move(fn)](const core::Context& ctx, rpc::Request& req) -> MethodResult {
    auto parsed = detail::ParseParams(req);
    if (!parsed) return {nullptr, parsed.error()};
    // Failures name the type of the generic value, not the record.
    const core::Json& value = *parsed;
    return detail::DecodeAndCall<In, Out>(fn, ctx, value, req, [&value] { return detail::GenericTypeName(value); });
  });
  return {};
}

// The six wrappers the method table uses.
template <class In, class Out>
core::Status registerLSPMethod(QuillmarHandler& h, const JSONRPCOperation& op, TypedHandler<In, Out> fn) {
  return registerJSONRPCMethod<In, Out>(h, op, std::move(fn));
}

template <class In, class Out>
core::Status registerExtensionMethod(QuillmarHandler& h, const JSONRPCOperation& op, TypedHandler<In, Out> fn) {
  auto s = registerJSONRPCMethod<In, Out>(h, op, std::move(fn));
  if (s) h.MarkConcurrent(op.Method);
  return s;
}

template <class In, class Out>
core::Status registerExtensionMethodNoDeadline(QuillmarHandler& h, const JSONRPCOperation& op,
                                               TypedHandler<In, Out> fn) {
  auto s = registerJSONRPCMethod<In, Out>(h, op, std::move(fn));
  if (s) {
    h.MarkConcurrent(op.Method);
    h.MarkNoDeadline(op.Method);
  }
  return s;
}

template <class In, class Out>
core::Status registerExtensionMethodUntyped(QuillmarHandler& h, const JSONRPCOperation& op, TypedHandler<In, Out> fn) {
  return registerSerializedJSONRPCUnvalidated<In, Out>(h, op, std::move(fn));
}

template <class In, class Out>
core::Status registerUnserializedExtensionMethodUntyped(QuillmarHandler& h, const JSONRPCOperation& op,
                                                        TypedHandler<In, Out> fn) {
  auto s = registerSerializedJSONRPCUnvalidated<In, Out>(h, op, std::move(fn));
  h.MarkConcurrent(op.Method);
  return s;
}

template <class In, class Out>
core::Status registerUnserializedExtensionMethodUntypedNoDeadline(QuillmarHandler& h, const JSONRPCOperation& op,
                                                                  TypedHandler<In, Out> fn) {
  auto s = registerSerializedJSONRPCUnvalidated<In, Out>(h, op, std::move(fn));
  h.MarkConcurrent(op.Method);
  h.MarkNoDeadline(op.Method);
  return s;
}

// "invalid - client called a server -> client method or notification"
const core::Error& ErrClientSideMethod();

// Documents a message the helper sends to its clients; calling it fails.
template <class T>
core::Status publishClientSideTypes(QuillmarHandler& h, const std::string& method, const std::string& description) {
  JSONRPCOperation op{method + " (client side)", description, method};
  return registerJSONRPCMethod<T, core::Json>(
      h, op, [](const core::Context&, const T*, rpc::Request&) -> core::Result<core::Json> {
        return core::Fail(core::Error::New(ErrClientSideMethod().text()));
      });
}

}  // namespace quillmar::handler
