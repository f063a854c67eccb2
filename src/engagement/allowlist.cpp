/*
 * Reduces free text to short, predictable values. Where a list exists, the input is compared with
 * it and a listed word, a fallback or an empty string is returned, so unlisted text does not pass
 * through. bounded, remoteOrigin and publicVersion differ: they return pieces of their input,
 * limited by length or shape. agentFamily supplies the names that publicAgentName understands. The
 * functions share only constant tables, so calls need no order.
 */
#include "engagement/allowlist.h"

#include <array>
#include <cctype>
#include <vector>

namespace quillmar::engagement {

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// tolower is undefined for negative values other than EOF, hence the unsigned cast.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct Family {
  std::vector<std::string_view> markers;  // any of these in the name
  std::string_view name;
  std::vector<std::string_view> variants;  // the first one contained wins
};

// Row order matters as variant order does: the first row with a marker in the name is used, even
// if none of its variants fit. "gemini-2.5-flash-lite" becomes "gemini-flash", as flash precedes
// lite.
const std::vector<Family>& Families() {
  static const std::vector<Family> rows = {
      {{"gpt"}, "gpt", {"codex", "4o", "mini", "nano", "turbo"}},
      {{"claude", "opus", "sonnet", "haiku"}, "claude", {"opus", "sonnet", "haiku"}},
      {{"gemini"}, "gemini", {"flash", "pro", "lite"}},
      {{"quillmar"}, "quillmar", {}},
      {{"qwen"}, "qwen", {"coder", "instruct"}},
      {{"llama"}, "llama", {"coder", "instruct"}},
      {{"mistral"}, "mistral", {"coder", "instruct"}},
      {{"deepseek"}, "deepseek", {"reasoner", "coder", "r1", "v3"}},
      {{"command"}, "command", {"light", "reasoning"}},
      {{"nova"}, "nova", {"micro", "lite", "pro"}},
  };
  return rows;
}

}  // namespace

std::string bounded(std::string_view s) {
  s = Trim(s);
  size_t points = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Every byte that does not continue a sequence starts a code point.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut is at the first byte of code point 129, so the continuation bytes of the 128th are
      // kept and no sequence is split.
      if (points == 128) return std::string(s.substr(0, i));
      ++points;
    }
  }
  return std::string(s);
}

std::string normalizeSurface(std::string_view host) {
  std::string h = Lower(Trim(host));
  if (h == "vs" || h == "vscode" || h == "desktop") return h;
  return "unknown";
}

std::string normalizeEnvironment(std::string_view env) {
  std::string e = Lower(Trim(env));
  if (e == "testing" || e == "development" || e == "production") return e;
  return "unknown";
}

RemoteOrigin remoteOrigin(std::string_view origin) {
  constexpr std::string_view prefix = "remote:";
  if (origin.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = origin.substr(prefix.size());
  size_t slash = rest.find('/');
  // The first slash divides, so "remote:a/b/c" gives "a" and "b/c"; "remote:/b" and "remote:a/"
  // are not remote.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return {};
  return {true, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string agentFamily(std::string_view agentServer, std::string_view agentName) {
  // The space keeps a word from forming across the two names. When several are present, the order
  // of the tests decides, so "codex" served by "claude" is "claude".
  std::string s = Lower(std::string(agentServer) + " " + std::string(agentName));
  if (Contains(s, "claude")) return "claude";
  if (Contains(s, "codex")) return "codex";
  if (Contains(s, "quillmar")) return "quillmar";
  return "custom";
}

std::string publicAgentName(std::string_view family) {
  if (family == "codex") return "Codex";
  if (family == "claude") return "Claude";
  if (family == "quillmar") return "Quillmar";
  return "";
}

std::string publicVersion(std::string_view version) {
  std::string_view v = Trim(version);
  // A longer text is refused, not cut, since a cut version would be a different one.
  if (v.empty() || v.size() > 32) return "";
  for (char c : v) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return "";
  }
  return std::string(v);
}

std::string publicStopReason(std::string_view reason) {
  static constexpr std::array<std::string_view, 5> known = {"end_turn", "max_tokens", "max_turn_requests", "refusal",
                                                            "cancelled"};
  // Compared as given, so "End_Turn" yields nothing.
  for (auto k : known) {
    if (reason == k) return std::string(k);
  }
  return "";
}

std::string publicThinkingLevel(std::string_view level) {
  static constexpr std::array<std::string_view, 12> known = {"none",  "minimal",  "low",        "medium",
                                                             "high",  "xhigh",    "extra_high", "max",
                                                             "ultra", "adaptive", "enabled",    "disabled"};
  std::string l = Lower(Trim(level));
  // "Extra-High" is "extra-high" by now and becomes "extra_high", which is listed.
  for (char& c : l) {
    if (c == '-' || c == ' ') c = '_';
  }
  for (auto k : known) {
    if (l == k) return l;
  }
  return "";
}

std::string publicModelName(std::string_view name) {
  static constexpr std::array<std::string_view, 13> exact = {
      "gpt-4.1", "gpt-4o",  "gpt-4o-mini",   "gpt-5", "gpt-5.1", "gpt-5.2", "gpt-5.3",
      "gpt-5.4", "gpt-5.6", "gpt-5.6-codex", "o1",    "o3",      "o4"};
  std::string n = Lower(Trim(name));
  // Exact names come first because the families would shorten them: "gpt-4o-mini" would end as
  // "gpt-4o".
  for (auto e : exact) {
    if (n == e) return n;
  }
  for (const auto& f : Families()) {
    bool matches = false;
    for (auto m : f.markers) matches = matches || Contains(n, m);
    if (!matches) continue;
    for (auto v : f.variants) {
      if (Contains(n, v)) return std::string(f.name) + "-" + std::string(v);
    }
    // No listed variant, so only the family is reported and the unknown part is dropped: "gpt-9-x"
    // gives "gpt".
    return std::string(f.name);
  }
  return "";
}

}  // namespace quillmar::engagement
