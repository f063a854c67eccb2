/*
 * Turns hub text and JSON into the program's own values: repository ids, file paths, addresses and
 * model descriptions. Input is checked first, by NormalizeHuggingFaceRepoID and
 * NormalizeRemoteFilePath for names and by DecodeHubModel for replies. ModelFromHuggingFaceResult
 * then builds a model from the decoded reply, using the Infer functions to guess what the hub does
 * not state. MatchingFilesFromTree applies the same file name patterns to a listing, so sizes and
 * downloads cover the same kinds of file. No requests are made here, and the only lasting state is
 * two compiled patterns.
 */
#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/gofmt.h"
#include "core/json.h"
#include "core/url.h"
#include "models/localinference/hub_url.h"
#include "models/localinference/localinference.h"
#include "models/util.h"

namespace quillmar::models::localinference {

// Returned by the server's model lookup and file listing when the final answer is 401 or 403.
QUILLMAR_SENTINEL(ErrGatedModel, "model requires ToS acceptance")

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Keeps empty parts: "a//b" gives three, and an empty text gives one. The id and path checks rely
// on this to notice doubled, leading and trailing slashes.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Skips sizes with a letter in front, so in "30B-A3B" it finds 30B and leaves A3B to
// ActiveSizePattern.
const RE2& SizePattern() {
  static const RE2& re = *new RE2(R"((?i)(?:^|[^[:alnum:]])(\d+(?:\.\d+)?)([bm])(?:[^[:alnum:]]|$))");
  return re;
}
const RE2& ActiveSizePattern() {
  static const RE2& re = *new RE2(R"((?i)(?:^|[^[:alnum:]])a(\d+(?:\.\d+)?)([bm])(?:[^[:alnum:]]|$))");
  return re;
}

// Compared with the base name only, so matching files in subfolders count as well. The list
// decides both what is downloaded and what is added up as the download size.
const char* const kDownloadPatterns[] = {"config.json",
                                         "tokenizer.json",
                                         "tokenizer.model",
                                         "tokenizer_config.json",
                                         "special_tokens_map.json",
                                         "generation_config.json",
                                         "chat_template.jinja",
                                         "preprocessor_config.json",
                                         "processor_config.json",
                                         "vocab.json",
                                         "merges.txt",
                                         "added_tokens.json",
                                         "model.safetensors.index.json",
                                         "*.safetensors"};

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, such as "%C3%A9".
// Iterating as unsigned char keeps the table index within 0 to 15 for bytes above 127.
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (spaceAsPlus && c == ' ') out += '+';
    else if (keep(c)) out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The path comes back decoded, so whoever builds an address from it has to escape it again, as
// HubURL does. A fragment is dropped.
core::Result<core::URL> ParseHubURL(const std::string& raw) {
  static constexpr core::URLOptions kHubBase{
      .fragment = core::URLOptions::Fragment::kDropped,
      .authority = core::URLOptions::Authority::kAsWritten,
      .decodePath = true,
      .looseScheme = true,
      .opaque = false,
      .colonInFirstSegment = true,
      .emptyAuthority = true,
      .quoteBadEscape = false,
  };
  return core::ParseURL(raw, kHubBase);
}

namespace {

// The key=value pairs of a query text, decoded.
std::map<std::string, std::string> ParseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  for (const auto& part : Split(q, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = part.substr(0, eq), v = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Plus signs become spaces before the percent escapes are decoded; the other order would also
    // turn an escaped plus into a space. "a%2Bb+c" yields "a+b c".
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    auto dk = core::PathUnescape(k), dv = core::PathUnescape(v);
    // The first value of a repeated key is kept, and a pair with a broken escape is left out.
    if (dk && dv && !out.count(*dk)) out[*dk] = *dv;
  }
  return out;
}

// 7.0 becomes "7" and 1.5 stays "1.5". Stripping stops at the point, so 9.96, printed as "10.0",
// becomes "10" and not "1".
std::string FormatOneDecimalTrimmed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

// Accepts a plain "owner/name" or a web address and returns "owner/name", or nothing if it cannot.
// "models/owner/name/tree/main" gives "owner/name". The result has exactly two non-empty parts,
// which later code relies on when it cuts at the slash.
std::optional<std::string> NormalizeHuggingFaceRepoID(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return std::nullopt;
  if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) {
    // Taking only the path discards host, query and fragment, so the host does not influence the
    // result.
    auto u = ParseHubURL(s);
    if (!u) return std::nullopt;
    s = u->path;
    while (!s.empty() && s.front() == '/') s.erase(0, 1);
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  // The prefix and the page suffixes have to go before the split, which accepts exactly two parts.
  if (s.rfind("models/", 0) == 0) s = s.substr(7);
  if (auto i = s.find("/tree/"); i != std::string::npos) s.resize(i);
  if (auto i = s.find("/resolve/"); i != std::string::npos) s.resize(i);
  auto parts = Split(s, '/');
  if (parts.size() != 2) return std::nullopt;
  for (const auto& p : parts) {
    if (p.empty() || p == "." || p == "..") return std::nullopt;
    // These characters would change the meaning of an address or local path built from the id.
    if (p.find_first_of("\\:?# \t\r\n") != std::string::npos) return std::nullopt;
  }
  return parts[0] + "/" + parts[1];
}

// Refuses instead of repairing: the result is the input unchanged or nothing. Absolute paths,
// backslashes, NUL bytes, "." and ".." parts and doubled or trailing slashes are refused.
// DestinationPath relies on this before it joins the name to a local directory.
std::optional<std::string> NormalizeRemoteFilePath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos || p[0] == '/')
    return std::nullopt;
  for (const auto& part : Split(p, '/')) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return p;
}

bool MatchesDownloadFilePattern(const std::string& baseName) {
  // fnmatch would stop at a NUL and could match just the beginning of the name.
  if (baseName.find('\0') != std::string::npos) return false;
  for (const char* pat : kDownloadPatterns) {
    if (fnmatch(pat, baseName.c_str(), 0) == 0) return true;
  }
  return false;
}

// For a single segment: a slash inside becomes "%2F", so it cannot start a new one. Comma and
// semicolon are escaped too, unlike in EscapePath.
std::string EscapePathSegment(std::string_view s) {
  return PercentEscape(
      s,
      [](unsigned char c) {
        return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
      },
      false);
}

// Keeps slashes as separators but escapes "?", "#" and "%". The input must therefore be unescaped,
// or its percent signs would be escaped twice.
std::string EscapePath(std::string_view s) {
  return PercentEscape(
      s,
      [](unsigned char c) {
        return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
               c == '=' || c == '@';
      },
      false);
}

// A space becomes "+", and a literal plus becomes "%2B", which ParseQuery reads back correctly.
std::string QueryEscape(std::string_view s) {
  return PercentEscape(
      s, [](unsigned char c) { return Unreserved(c); }, true);
}

// Appends path to the base's own path, so "/hub/" and "/api/models" give "/hub/api/models". The
// path argument has to start with a slash and be unescaped.
core::Result<std::string> HubURL(const std::string& base, const std::string& path,
                                 const std::map<std::string, std::string>& query) {
  auto u = ParseHubURL(base);
  if (!u) return core::Fail(core::Error::WrapWithText(u.error(), "invalid Hugging Face base URL: " + u.error().text()));
  std::string p = u->path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += path;
  auto q = ParseQuery(u->rawQuery);
  // Parameters already present in the base address survive unless the call sets the same key. The
  // map keeps keys sorted, so equal input gives equal text.
  for (const auto& [k, v] : query) q[k] = v;
  std::string out = u->scheme.empty() ? "" : u->scheme + ":";
  if (u->hasAuthority) out += "//" + u->authority;
  out += EscapePath(p);
  std::string qs;
  for (const auto& [k, v] : q) qs += (qs.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  if (!qs.empty()) out += "?" + qs;
  return out;
}

// Returns an empty string unless there is text on both sides of the first slash.
std::string HuggingFaceModelURL(const std::string& repoID) {
  auto slash = repoID.find('/');
  if (slash == std::string::npos) return "";
  std::string owner = repoID.substr(0, slash), name = repoID.substr(slash + 1);
  if (owner.empty() || name.empty()) return "";
  return std::string(kPublicHubURL) + "/" + EscapePathSegment(owner) + "/" + EscapePathSegment(name);
}

// An id without a slash is taken as the owner as a whole, because substr accepts npos as "to the
// end".
std::string HuggingFaceAvatarURL(const std::string& repoID) {
  std::string owner = repoID.substr(0, repoID.find('/'));
  if (owner.empty()) return "";
  return std::string(kPublicHubURL) + "/api/avatars/" + EscapePathSegment(owner);
}

// Runs of dashes, underscores and blanks become one space: "model-3__8B" reads "model 3 8B". The
// space is written only when another character follows, so none appears at either end. A blank
// name gets a generic label, while one made only of separators gives an empty string.
std::string HumanModelName(std::string_view name) {
  std::string s = Trim(name);
  if (s.empty()) return "Hugging Face model";
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '-' || c == '_' || IsASCIISpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Drops tags containing a colon and repeats that differ only in case, keeping the first spelling
// and order. It stops at eight, so later tags do not reach the family and quantization guesses
// either.
std::vector<std::string> CompactSearchTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out, seen;
  for (const auto& t : tags) {
    std::string v = Trim(t);
    if (v.empty() || v.find(':') != std::string::npos) continue;
    std::string l = Lower(v);
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) continue;
    seen.push_back(l);
    out.push_back(v);
    if (out.size() == 8) break;
  }
  return out;
}

// Tries the config's "model_type", then "architectures", then the first tag that says more than
// the format, and finally the first word of the name. For a list in the config, the first element
// is used.
std::string InferModelFamily(const core::Json& config, const std::vector<std::string>& tags, const std::string& name) {
  if (config.is_object()) {
    for (const char* key : {"model_type", "architectures"}) {
      auto it = config.find(key);
      if (it == config.end()) continue;
      if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      if (it->is_array() && !it->empty() && (*it)[0].is_string() && !(*it)[0].get<std::string>().empty())
        return (*it)[0].get<std::string>();
    }
  }
  for (const auto& t : tags) {
    std::string l = Lower(t);
    if (l != "mlx" && l != "safetensors") return t;
  }
  std::string n = Trim(name);
  auto sp = n.find_first_of(" \t\r\n");
  return n.substr(0, sp);
}

std::string InferQuantization(const std::string& repoID, const std::vector<std::string>& tags) {
  // The blank keeps the end of the id and the first tag from merging into a false match.
  std::string text = repoID + " ";
  for (size_t i = 0; i < tags.size(); ++i) text += (i ? " " : "") + tags[i];
  text = Lower(text);
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  // The named formats come first, so a repository tagged with both "nvfp4" and "4bit" is reported
  // as NVFP4. BytesPerParameter recognises each text returned here, apart from the empty one, for
  // which it uses its default.
  if (has("nvfp4")) return "NVFP4";
  if (has("mxfp4")) return "MXFP4";
  if (has("4bit") || has("4-bit")) return "4-bit";
  if (has("8bit") || has("8-bit")) return "8-bit";
  if (has("fp16")) return "FP16";
  return "";
}

// "model-30B-A3B" gives "30B / 3B active". The total has to come first, because
// EstimateParameterCount reads only the first number. An active size without a total gives an
// empty string.
std::string InferParameterSizeFromText(const std::string& text) {
  std::string num, unit;
  if (!RE2::PartialMatch(text, SizePattern(), &num, &unit)) return "";
  std::string total = Upper(num + unit);
  std::string anum, aunit;
  if (RE2::PartialMatch(text, ActiveSizePattern(), &anum, &aunit)) {
    std::string active = Upper(anum + aunit);
    if (active != total) return total + " / " + active + " active";
  }
  return total;
}

// 7000000000 gives "7B", 1510000000 gives "1.5B" and 350000000 gives "350M". Counts below a
// million are written out without a unit, and EstimateParameterCount reads such text as 0.
std::string FormatParameterCount(int64_t count) {
  double v;
  const char* unit;
  if (count >= 1000000000) {
    v = static_cast<double>(count) / 1e9;
    unit = "B";
  } else if (count < 1000000) {
    return std::to_string(count);
  } else {
    v = static_cast<double>(count) / 1e6;
    unit = "M";
  }
  if (v >= 10) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return std::string(buf) + unit;
  }
  return FormatOneDecimalTrimmed(v) + unit;
}

// Accepts integers, floats and decimal strings. Floats lose their fraction, so 4096.7 gives 4096.
std::optional<int64_t> IntFromJSONValue(const core::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a float outside the int64 range is undefined behaviour, so the limit stays just
    // below 2^63, about 9.22e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // Twenty characters hold a sign and nineteen digits, the longest int64 value. Text within that
    // length can still be too large; stoll then throws and the result is empty.
    if (i == s.size() || s.size() > 20) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    }
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Takes the first of these keys that holds a positive number and looks only at the config's top
// level. 0 means unknown, and EstimateKVCacheBytes then returns 0 as well.
int64_t InferContextWindow(const core::Json& config) {
  if (!config.is_object()) return 0;
  for (const char* key : {"max_position_embeddings", "max_sequence_length", "seq_length", "context_length"}) {
    auto it = config.find(key);
    if (it == config.end()) continue;
    if (auto n = IntFromJSONValue(*it); n && *n > 0) return *n;
  }
  return 0;
}

// The field may be a boolean or a string. A string other than "false", "none" or a blank one means
// gated, and so does a value of another type, such as a number.
bool HuggingFaceGated(const core::Json& gated) {
  if (gated.is_null() || gated.is_discarded()) return false;
  if (gated.is_boolean()) return gated.get<bool>();
  if (gated.is_string()) {
    std::string s = Lower(Trim(gated.get<std::string>()));
    return !(s.empty() || s == "false" || s == "none");
  }
  return true;
}

namespace {
core::Error TypeErr(const char* what, const core::Json& v) {
  return core::Error::New("json: cannot unmarshal " + core::JsonKindName(v) + " into Go value of type " + what);
}
// A missing or null key is a success that leaves out unchanged, so the caller's initial value acts
// as the default. Only a value of the wrong type is an error. GetInt and GetBool follow the same
// rule.
core::Status GetString(const core::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return core::Fail(TypeErr("string", *it));
  out = it->get<std::string>();
  return {};
}
// Stricter than IntFromJSONValue: floats and numeric strings are errors here.
core::Status GetInt(const core::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return core::Fail(TypeErr("int64", *it));
  out = it->get<int64_t>();
  return {};
}
core::Status GetBool(const core::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return core::Fail(TypeErr("bool", *it));
  out = it->get<bool>();
  return {};
}
}  // namespace

// Returns from the enclosing function on failure. It expands to a bare if, so an else written
// after it would bind to that if.
#define QUILLMAR_TRY_DECODE(x) \
  if (auto s_ = (x); !s_) return core::Fail(s_.error())

// The first field of the wrong type fails the whole model, while absent fields keep their
// defaults. gated is stored undecoded, because HuggingFaceGated has to tell several types apart.
core::Result<HubModel> DecodeHubModel(const core::Json& j) {
  if (!j.is_object()) return core::Fail(TypeErr("object", j));
  HubModel m;
  QUILLMAR_TRY_DECODE(GetString(j, "id", m.id));
  QUILLMAR_TRY_DECODE(GetString(j, "modelId", m.modelId));
  QUILLMAR_TRY_DECODE(GetString(j, "author", m.author));
  QUILLMAR_TRY_DECODE(GetBool(j, "private", m.isPrivate));
  QUILLMAR_TRY_DECODE(GetBool(j, "disabled", m.disabled));
  if (auto it = j.find("gated"); it != j.end()) m.gated = *it;
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(TypeErr("[]string", *it));
    for (const auto& t : *it) {
      if (!t.is_string()) return core::Fail(TypeErr("string", t));
      m.tags.push_back(t.get<std::string>());
    }
  }
  if (auto it = j.find("siblings"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(TypeErr("[]siblings", *it));
    for (const auto& s : *it) {
      if (!s.is_object()) return core::Fail(TypeErr("object", s));
      HubSibling sib;
      QUILLMAR_TRY_DECODE(GetString(s, "rfilename", sib.rfilename));
      QUILLMAR_TRY_DECODE(GetInt(s, "size", sib.size));
      // A value of "lfs" that is not an object is ignored. Its size is kept apart from the plain
      // one so that the reader can prefer the latter.
      if (auto l = s.find("lfs"); l != s.end() && l->is_object()) QUILLMAR_TRY_DECODE(GetInt(*l, "size", sib.lfsSize));
      m.siblings.push_back(std::move(sib));
    }
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return core::Fail(TypeErr("map[string]interface {}", *it));
    m.config = *it;
  }
  // Optional data: a value that is not an object is skipped here, while "config" above treats that
  // as an error.
  if (auto it = j.find("safetensors"); it != j.end() && it->is_object()) {
    QUILLMAR_TRY_DECODE(GetInt(*it, "total", m.safetensorsTotal));
    if (auto p = it->find("parameters"); p != it->end() && p->is_object()) {
      for (const auto& [k, v] : p->items()) {
        if (!v.is_number_integer()) return core::Fail(TypeErr("int64", v));
        m.safetensorsParameters[k] = v.get<int64_t>();
      }
    }
  }
  return m;
}

// Returns nothing for a private model or an unusable id, which a search skips and a single lookup
// reports as an error. modelId is preferred over id when it is not blank.
std::optional<LocalInferenceModel> ModelFromHuggingFaceResult(const HubModel& r) {
  std::string raw = Trim(r.modelId).empty() ? Trim(r.id) : Trim(r.modelId);
  auto repo = NormalizeHuggingFaceRepoID(raw);
  if (!repo || r.isPrivate) return std::nullopt;
  LocalInferenceModel m;
  m.id = m.repoId = *repo;
  auto slash = repo->find('/');
  std::string owner = repo->substr(0, slash), namePart = repo->substr(slash + 1);
  m.name = HumanModelName(namePart);
  m.provider = r.author.empty() ? owner : r.author;
  m.source = "Hugging Face";
  m.sourceUrl = HuggingFaceModelURL(*repo);
  m.avatarUrl = HuggingFaceAvatarURL(*repo);
  // Compacted before the guesses below, so a tag with a colon cannot end up as the family.
  m.tags = CompactSearchTags(r.tags);
  m.family = InferModelFamily(r.config, m.tags, m.name);
  m.quantization = InferQuantization(*repo, m.tags);
  int64_t params = r.safetensorsTotal;
  // Without a stated total, the counts per entry are added up. If that also gives 0, the size is
  // guessed from the repository id and name.
  if (params <= 0) {
    params = 0;
    for (const auto& [k, v] : r.safetensorsParameters) params += v;
  }
  m.parameterSize = params > 0 ? FormatParameterCount(params) : InferParameterSizeFromText(*repo + " " + m.name);
  m.contextWindow = InferContextWindow(r.config);
  // Adds up only the files a download would fetch. If the reply carries no sizes, the sum gains
  // nothing, and EnrichModelDownloadBytes can look it up later.
  for (const auto& s : r.siblings) {
    std::string base = s.rfilename.substr(s.rfilename.rfind('/') == std::string::npos ? 0 : s.rfilename.rfind('/') + 1);
    if (!MatchesDownloadFilePattern(base)) continue;
    int64_t size = s.size > 0 ? s.size : s.lfsSize;
    if (size > 0) m.downloadBytes += size;
  }
  m.gated = HuggingFaceGated(r.gated);
  m.isPrivate = r.isPrivate;
  m.disabled = r.disabled;
  return m;
}

// Builds a description from the id alone, for use without a hub reply. Context window and download
// size keep their defaults, and the id is taken as given, without normalising.
LocalInferenceModel InferredHuggingFaceModel(const std::string& repoID) {
  LocalInferenceModel m;
  m.id = m.repoId = repoID;
  auto slash = repoID.find('/');
  m.provider = repoID.substr(0, slash);
  std::string last = repoID.substr(repoID.rfind('/') == std::string::npos ? 0 : repoID.rfind('/') + 1);
  m.name = HumanModelName(last);
  m.source = "Hugging Face";
  m.sourceUrl = HuggingFaceModelURL(repoID);
  m.avatarUrl = HuggingFaceAvatarURL(repoID);
  m.family = InferModelFamily(core::Json::object(), {}, m.name);
  m.quantization = InferQuantization(repoID, {});
  m.parameterSize = InferParameterSizeFromText(repoID + " " + m.name);
  return m;
}

// Malformed nodes fail the whole listing, while unsuitable ones are passed over: directories,
// paths that NormalizeRemoteFilePath refuses, other file types and files without a positive size.
// The full path is kept, so subfolders survive.
core::Result<std::vector<HubFile>> MatchingFilesFromTree(const core::Json& tree) {
  if (!tree.is_array()) return core::Fail(TypeErr("[]huggingFaceTreeNode", tree));
  std::vector<HubFile> out;
  for (const auto& n : tree) {
    if (!n.is_object()) return core::Fail(TypeErr("huggingFaceTreeNode", n));
    std::string path, type;
    int64_t size = 0, lfs = 0;
    QUILLMAR_TRY_DECODE(GetString(n, "path", path));
    QUILLMAR_TRY_DECODE(GetString(n, "type", type));
    QUILLMAR_TRY_DECODE(GetInt(n, "size", size));
    if (auto l = n.find("lfs"); l != n.end() && l->is_object()) QUILLMAR_TRY_DECODE(GetInt(*l, "size", lfs));
    if (type == "directory") continue;
    auto clean = NormalizeRemoteFilePath(path);
    if (!clean) continue;
    auto slash = clean->rfind('/');
    if (!MatchesDownloadFilePattern(slash == std::string::npos ? *clean : clean->substr(slash + 1))) continue;
    // The plain size is used when positive, and the one under "lfs" otherwise, matching how
    // ModelFromHuggingFaceResult counts.
    int64_t s = size > 0 ? size : lfs;
    if (s <= 0) continue;
    out.push_back({*clean, s});
  }
  return out;
}

}  // namespace quillmar::models::localinference
