/*
 * Both parsers call core::ParseURL and differ only in options: request targets have no fragment
 * split off, while references use the default options.
 */
#include "mcp/urls.h"

namespace quillmar::mcp {

namespace {

constexpr core::URLOptions kRequestTarget{
    .fragment = core::URLOptions::Fragment::kNone,
    .requestTarget = true,
};

constexpr core::URLOptions kReference{};

}  // namespace

core::Result<ParsedURL> ParseRequestURI(std::string_view raw) { return core::ParseURL(raw, kRequestTarget); }

core::Result<ParsedURL> ParseURLReference(std::string_view raw) { return core::ParseURL(raw, kReference); }

}  // namespace quillmar::mcp
