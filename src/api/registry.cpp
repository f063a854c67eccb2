/*
 * Stores handlers by name and wraps each row's call in the checks that rows share. A registration
 * passes through AddRow, which enters typed rows in the API document and then stores the entry. A
 * call passes through the stored handler: missing params, schema check, refused null, then
 * decoding and the method itself. Params failures made here carry one sentinel in their chain, by
 * which errorToWire knows to leave them alone.
 */
#include "api/registry.h"

#include "methods/errors.h"

namespace quillmar::api {

using core::Error;

QUILLMAR_SENTINEL(ErrInvalidRequestParams, "invalid request params")
QUILLMAR_SENTINEL(ErrClientSideMethod, "invalid - client called a server -> client method or notification")

Error ParamsError(const std::string& text) { return Error::Join({Error::New(text), ErrInvalidRequestParams()}); }

namespace detail {

Error MissingParamsError() { return ParamsError("could not parse input as json: unexpected end of JSON input"); }

Error NullParamsError() { return ParamsError("params must be an object, not null"); }

Error DecodeError(const std::string& typeName, const Error& cause) {
  return ParamsError("could not decode input as " + typeName + ": " + cause.text());
}

Error ValidationError(const std::vector<std::string>& failures) {
  std::vector<Error> parts{ErrInvalidRequestParams()};
  for (const auto& f : failures) parts.push_back(Error::New(f));
  return Error::Join(parts);
}

}  // namespace detail

const MethodTable::Entry* MethodTable::Find(const std::string& name) const {
  auto it = index_.find(name);
  // Adding at the end of a deque does not move its elements, so this pointer survives later
  // registrations, though Put may overwrite the entry it points to.
  return it == index_.end() ? nullptr : &entries_[it->second];
}

bool MethodTable::IsConcurrent(const std::string& name) const {
  const Entry* e = Find(name);
  return e && e->options.concurrent;
}

Error MethodTable::Validate(const std::string& method, const core::Json& params) const {
  // With no callback set, nothing is checked; an empty error means the params pass.
  if (!shouldValidate_ || !shouldValidate_()) return {};
  const core::Json* schema = openAPI_.RequestSchema(method);
  if (!schema) return {};
  auto failures = core::ValidateSchema(*schema, params, openAPI_.Components());
  if (failures.empty()) return {};
  return detail::ValidationError(failures);
}

core::Status MethodTable::AddMethod(const std::string& name, Options options, detail::Row row) {
  return AddRow(JSONRPCOperation{"", options.description, name}, options, false, std::move(row));
}

core::Status MethodTable::AddRow(const JSONRPCOperation& op, const Options& options, bool clientSide, detail::Row row) {
  if (options.validate) {
    // Tested before anything is recorded, so a refused name leaves no trace in the document or the
    // table.
    if (Find(op.Method)) return core::Fail("attempting register duplicate method " + core::GoQuote(op.Method));
    openAPI_.AddOperation(op, row.request, row.response);
  }
  Entry e{op.Method, options, clientSide, nullptr};
  // The handler holds a bare pointer to the table, so a copy of it must not outlive the table.
  e.handler = [this, method = op.Method, options, call = std::move(row.call)](
                  const core::Context& ctx, const core::Json* params) -> MethodResult {
    if (!params) return {nullptr, detail::MissingParamsError()};
    if (options.validate) {
      // The schema check precedes the null rule: with validation on, a null that the schema
      // rejects is reported as a schema failure.
      if (auto err = Validate(method, *params)) return {nullptr, err};
    }
    if (params->is_null() && options.nullParams == NullParams::Refused) return {nullptr, detail::NullParamsError()};
    return call(ctx, *params, options.validate);
  };
  Put(std::move(e));
  return {};
}

void MethodTable::Put(Entry e) {
  auto it = index_.find(e.name);
  if (it != index_.end()) {
    entries_[it->second] = std::move(e);
    return;
  }
  // The index comes first because the push moves e.name away; the size before the push is the new
  // entry's position, 3 when there are 3 entries.
  index_.emplace(e.name, entries_.size());
  entries_.push_back(std::move(e));
}

Error errorToWire(const Error& err) {
  if (!err) return Error();
  if (err.Is(ErrInvalidRequestParams())) return err;
  // Searched before the general wire error, so an application error wins when the chain holds
  // both.
  if (auto app = methods::FindApplicationError(err)) {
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

}  // namespace quillmar::api
