#include "mcp/json_text.h"

namespace quillmar::mcp {

std::string WriteJsonText(const core::Json& v, int indent) {
  std::string in = core::DumpJson(v, indent);
  // These bytes only occur inside strings (keys or values) of written JSON,
  // so they can be replaced wherever they are.
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillmar::mcp
