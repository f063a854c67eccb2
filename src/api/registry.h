// The method table: every method the helper serves by name, in registration
// order, with the options that decide how the dispatcher runs it. An area
// adds its rows from its own methods.cpp through Add (or one of the six named
// wrappers below) and documents the messages it sends to clients through
// Publish. The table is filled while the central handler is built and only
// read afterwards.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/method.h"
#include "api/openapi.h"
#include "core/gofmt.h"
#include "core/record.h"
#include "core/record_text.h"
#include "core/schema_validate.h"

namespace quillmar::api {

// What a method does with params that are JSON null.
enum class NullParams {
  Absent,   // the handler is called with no record
  Refused,  // -32602 "params must be an object, not null"; the handler is not called
};

struct Options {
  // The description published in the API document.
  std::string description = {};
  // Started at once beside the connection's other messages, 30-second
  // time limit; otherwise serialized with a 5-second limit.
  bool concurrent = false;
  // No time limit at all (wins over concurrent's).
  bool noDeadline = false;
  // A typed method: a second registration of its name fails, it is described
  // in the API document and its params are checked against their schema in
  // "testing" and "development". When false the method is untyped: none of
  // the three, and a later registration of the name replaces it.
  bool validate = true;
  NullParams nullParams = NullParams::Absent;
  // A successful call writes no "jsonrpc handled" record (for methods the
  // app polls).
  bool quietLog = false;
};

// A typed handler: params is null when the params were JSON null (and the
// method lets them through).
template <class In, class Out>
using TypedHandler = std::function<core::Result<Out>(const core::Context&, const In* params)>;

// Turns a handler's error into the error sent: the application error in its
// chain, else a JSON-RPC error object in its chain, else -32603 with the
// full text. Params failures keep their chain (answered -32602).
core::Error errorToWire(const core::Error& err);

// The params-failure error: each text a line, then "invalid request params"
// (or first, for schema failures).
core::Error ParamsError(const std::string& text);

// "invalid - client called a server -> client method or notification"
const core::Error& ErrClientSideMethod();

namespace detail {
core::Error MissingParamsError();
core::Error NullParamsError();
core::Error DecodeError(const std::string& typeName, const core::Error& cause);
core::Error ValidationError(const std::vector<std::string>& failures);

// Decodes (JSON null gives no record), calls, and turns the outcome into
// the entry's result. A decoding failure names the record's type when the
// row is typed, else the type of the generic value.
template <class In, class Out, class F>
MethodResult DecodeAndCall(const F& fn, const core::Context& ctx, const core::Json& parsed, bool typed) {
  std::unique_ptr<In> params;
  if (!parsed.is_null()) {
    params = std::make_unique<In>();
    if (auto s = core::FromJson(parsed, *params); !s) {
      return {nullptr,
              DecodeError(typed ? "*" + core::TypeNameOf<In>() : core::GenericValueTypeName(parsed), s.error())};
    }
  }
  core::Result<Out> out = fn(ctx, params.get());
  if (!out) return {nullptr, errorToWire(out.error())};
  if constexpr (std::is_same_v<Out, core::Json>) return {std::move(*out), {}};
  else if constexpr (core::kIsJsonText<Out>) return {nullptr, {}, std::move(out->text)};
  else return {core::ToJson(*out), {}};
}

// The typed part of a row: params (not null) to the entry's result.
using RowCall = std::function<MethodResult(const core::Context&, const core::Json& params, bool typed)>;

// What a row knows of its records: their schemas and the typed call.
struct Row {
  OpenAPIDoc::SchemaFn request;
  OpenAPIDoc::SchemaFn response;
  RowCall call;
};

template <class In, class Out, class F>
Row MakeRow(F&& fn) {
  return Row{&core::SchemaOf<In>, &core::SchemaOf<Out>,
             [fn = std::forward<F>(fn)](const core::Context& ctx, const core::Json& params, bool typed) {
               return DecodeAndCall<In, Out>(fn, ctx, params, typed);
             }};
}
}  // namespace detail

class MethodTable {
 public:
  struct Entry {
    std::string name;
    Options options;
    bool clientSide = false;  // documents a message the helper sends
    MethodHandler handler;
  };

  MethodTable() = default;
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // Adds a method whose handler fn is called as a TypedHandler<In, Out>.
  // Fails for a typed method whose name is taken.
  template <class In, class Out, class F>
  core::Status Add(const std::string& name, Options options, F&& fn) {
    return AddMethod(name, std::move(options), detail::MakeRow<In, Out>(std::forward<F>(fn)));
  }
  core::Status AddMethod(const std::string& name, Options options, detail::Row row);

  // Documents a message the helper sends to its clients (params or answer
  // record T). Calling it fails; it has no flag.
  template <class T>
  core::Status Publish(const std::string& name, const std::string& description) {
    Options options;
    options.description = description;
    return AddRow(JSONRPCOperation{name + " (client side)", description, name}, options, true,
                  detail::MakeRow<T, core::Json>([](const core::Context&, const T*) -> core::Result<core::Json> {
                    return core::Fail(core::Error::New(ErrClientSideMethod().text()));
                  }));
  }

  // The entry of a method, or null.
  const Entry* Find(const std::string& name) const;
  // Every entry in registration order.
  const std::deque<Entry>& Entries() const { return entries_; }
  bool IsConcurrent(const std::string& name) const;

  // Whether typed requests are checked against their schemas; asked at
  // every request (the configuration may change).
  void SetValidation(std::function<bool()> shouldValidate) { shouldValidate_ = std::move(shouldValidate); }
  OpenAPIDoc& openAPI() { return openAPI_; }
  const OpenAPIDoc& openAPI() const { return openAPI_; }

 private:
  // What every row shares: the duplicate check, the API document, the
  // schema check and the null-params rule around the typed call.
  core::Status AddRow(const JSONRPCOperation& op, const Options& options, bool clientSide, detail::Row row);

  // The schema failures of params, when validation is on.
  core::Error Validate(const std::string& method, const core::Json& params) const;
  // Stores an entry; an untyped one replaces an entry of the same name in place.
  void Put(Entry e);

  std::deque<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  std::function<bool()> shouldValidate_;
  OpenAPIDoc openAPI_{"quillmar helper", "0.1.0"};
};

// The six registration kinds of the method table, by the flags they give.
// Each puts its own kind and flags over the caller's options; the caller's
// description, null-params and log options are kept.
namespace detail {
inline Options WithKind(Options o, bool validate, bool concurrent, bool noDeadline) {
  o.validate = validate;
  o.concurrent = concurrent;
  o.noDeadline = noDeadline;
  return o;
}
}  // namespace detail

template <class In, class Out, class F>
core::Status registerLSPMethod(MethodTable& t, const std::string& name, Options o, F&& fn) {
  return t.Add<In, Out>(name, detail::WithKind(std::move(o), true, false, false), std::forward<F>(fn));
}

template <class In, class Out, class F>
core::Status registerExtensionMethod(MethodTable& t, const std::string& name, Options o, F&& fn) {
  return t.Add<In, Out>(name, detail::WithKind(std::move(o), true, true, false), std::forward<F>(fn));
}

template <class In, class Out, class F>
core::Status registerExtensionMethodNoDeadline(MethodTable& t, const std::string& name, Options o, F&& fn) {
  return t.Add<In, Out>(name, detail::WithKind(std::move(o), true, true, true), std::forward<F>(fn));
}

template <class In, class Out, class F>
core::Status registerExtensionMethodUntyped(MethodTable& t, const std::string& name, Options o, F&& fn) {
  return t.Add<In, Out>(name, detail::WithKind(std::move(o), false, false, false), std::forward<F>(fn));
}

template <class In, class Out, class F>
core::Status registerUnserializedExtensionMethodUntyped(MethodTable& t, const std::string& name, Options o, F&& fn) {
  return t.Add<In, Out>(name, detail::WithKind(std::move(o), false, true, false), std::forward<F>(fn));
}

template <class In, class Out, class F>
core::Status registerUnserializedExtensionMethodUntypedNoDeadline(MethodTable& t, const std::string& name, Options o,
                                                                  F&& fn) {
  return t.Add<In, Out>(name, detail::WithKind(std::move(o), false, true, true), std::forward<F>(fn));
}

// Stops at the first failing registration of a sequence.
#define QUILLMAR_TRY_STATUS(expr)         \
  do {                                    \
    if (auto _s = (expr); !_s) return _s; \
  } while (0)

}  // namespace quillmar::api
