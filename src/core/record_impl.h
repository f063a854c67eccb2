// The definitions of the record codec's functions (core/record.h). Only the
// file that compiles a record's codec includes this header: an area's
// methods.cpp or records.cpp with QUILLMAR_INSTANTIATE_RECORD, or a .cpp
// whose records are its own. Each record costs one small function per
// operation: the fields of Fields() are walked at compile time.
#pragma once

#include <tuple>
#include <utility>

#include "core/record.h"

namespace quillmar::core {

// What every record's codec shares, compiled once in core/record.cpp.
using DecodeKeyFn = void (*)(size_t i, const Json& in, void* record, DecodeContext& dc);
// Decodes an object into record: each key found in keys goes to decodeKey.
void DecodeRecord(const Json& in, void* record, DecodeContext& dc, const RecordKeys& keys, std::string (*typeName)(),
                  DecodeKeyFn decodeKey);
// The value of key in the object out, made null when new.
Json& FieldSlot(Json& out, const char* key);
// Adds a key, or an embedded record's keys, to a record's keys.
void AppendKey(std::vector<const char*>& keys, const char* key);
void AppendEmbeddedKeys(std::vector<const char*>& keys, const RecordKeys& inner);
// Adds a field's annotated schema (schemaOf's) to a record's properties.
void AddProperty(Json& props, Json& required, const FieldOptions& opt, SchemaRegistry& reg,
                 Json (*schemaOf)(SchemaRegistry&));
// A reference to the named component, built with build the first time.
Json RecordSchemaRef(SchemaRegistry& reg, const std::string& name, const std::type_info& type,
                     Json (*build)(SchemaRegistry&));
// The schema object of a record whose properties into adds.
Json BuildRecordSchema(SchemaRegistry& reg, void (*into)(SchemaRegistry&, Json&, Json&));

namespace record_detail {

// A record's field table, built once.
template <class T>
[[gnu::noinline]] const auto& FieldsOf() {
  static const auto fields = T::Fields();
  return fields;
}

template <class C, class M>
void EncodeField(const C& v, Json& out, const FieldDecl<C, M>& d) {
  if constexpr (HasFields<M>) {
    if (d.opt.embedded) return RecordCodec<M>::EncodeInto(v.*d.member, out);
  }
  if (d.opt.omitEmpty && Codec<M>::Empty(v.*d.member)) return;
  Codec<M>::Encode(v.*d.member, FieldSlot(out, d.opt.key));
}

template <class C, class M>
void SchemaField(SchemaRegistry& reg, Json& props, Json& required, const FieldDecl<C, M>& d) {
  if constexpr (HasFields<M>) {
    if (d.opt.embedded) return RecordCodec<M>::SchemaInto(reg, props, required);
  }
  AddProperty(props, required, d.opt, reg, &Codec<M>::Schema);
}

template <class C, class M>
void AppendKeys(std::vector<const char*>& keys, const FieldDecl<C, M>& d) {
  if constexpr (HasFields<M>) {
    if (d.opt.embedded) return AppendEmbeddedKeys(keys, RecordCodec<M>::Keys());
  }
  AppendKey(keys, d.opt.key);
}

// Decodes into the field that holds flattened key i, counting from base;
// true once that field is found.
template <class C, class M>
bool DecodeFieldAt(size_t i, size_t& base, const Json& in, C& v, DecodeContext& dc, const FieldDecl<C, M>& d) {
  if constexpr (HasFields<M>) {
    if (d.opt.embedded) {
      size_t n = RecordCodec<M>::Keys().size();
      if (i < base + n) {
        RecordCodec<M>::DecodeKey(i - base, in, v.*d.member, dc);
        return true;
      }
      base += n;
      return false;
    }
  }
  if (i != base++) return false;
  dc.PushField(d.opt.key);
  Codec<M>::Decode(in, v.*d.member, dc);
  dc.PopField();
  return true;
}

}  // namespace record_detail

template <class T>
void RecordCodec<T>::EncodeInto(const T& v, Json& out) {
  std::apply([&](const auto&... d) { (record_detail::EncodeField(v, out, d), ...); }, record_detail::FieldsOf<T>());
}

template <class T>
void RecordCodec<T>::Encode(const T& v, Json& out) {
  StartObject(out);
  EncodeInto(v, out);
}

namespace record_detail {
template <class T>
[[gnu::noinline]] RecordKeys BuildKeys() {
  std::vector<const char*> k;
  std::apply([&](const auto&... d) { (AppendKeys(k, d), ...); }, FieldsOf<T>());
  return RecordKeys(std::move(k), RecordName<T>());
}
}  // namespace record_detail

template <class T>
const RecordKeys& RecordCodec<T>::Keys() {
  static const RecordKeys keys = record_detail::BuildKeys<T>();
  return keys;
}

template <class T>
[[gnu::noinline]] void RecordCodec<T>::DecodeKey(size_t i, const Json& in, T& v, DecodeContext& dc) {
  size_t base = 0;
  std::apply([&](const auto&... d) { (void)(record_detail::DecodeFieldAt(i, base, in, v, dc, d) || ...); },
             record_detail::FieldsOf<T>());
}

template <class T>
void RecordCodec<T>::Decode(const Json& in, T& v, DecodeContext& dc) {
  DecodeRecord(in, &v, dc, Keys(), &TypeName, [](size_t i, const Json& val, void* record, DecodeContext& c) {
    DecodeKey(i, val, *static_cast<T*>(record), c);
  });
}

template <class T>
void RecordCodec<T>::SchemaInto(SchemaRegistry& reg, Json& props, Json& required) {
  std::apply([&](const auto&... d) { (record_detail::SchemaField(reg, props, required, d), ...); },
             record_detail::FieldsOf<T>());
}

template <class T>
Json RecordCodec<T>::Schema(SchemaRegistry& reg) {
  return RecordSchemaRef(reg, RecordName<T>(), typeid(T),
                         [](SchemaRegistry& r) { return BuildRecordSchema(r, &SchemaInto); });
}

}  // namespace quillmar::core

// Compiles a record's codec in this file (see QUILLMAR_EXTERN_RECORD).
#define QUILLMAR_INSTANTIATE_RECORD(T) template struct ::quillmar::core::RecordCodec<T>
