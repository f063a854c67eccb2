#include "core/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/gofmt.h"

namespace quillmar::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Where the run of bytes from p that a string's text holds as they are ends:
// the first quote, backslash, control character or byte of 0x80 or more, or
// end. Eight bytes are tested at a time, so long plain strings (base64,
// source text) are crossed at memory speed.
const char* PlainStringRun(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // A byte below 0x20 gets its top bit set by x - 0x20 (with ~x), one of
    // 0x80 or more has it already, a quote or backslash is a zero byte of
    // x ^ that byte: any top bit set means a byte to look at.
    uint64_t special = ((x - 0x20 * kOnes) & ~x) | x | hasZero(x ^ ('"' * kOnes)) | hasZero(x ^ ('\\' * kOnes));
    if (special & kHigh) break;
    p += 8;
  }
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// How Go's decoder names an unexpected byte: 'x', '\n', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // The byte is read as the code point of the same value, as Go does.
  std::string utf8;
  if (c < 0x80) {
    utf8 = std::string(1, static_cast<char>(c));
  } else {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string q = GoQuote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The length of the well-formed UTF-8 sequence at p, or 0 when the byte at p
// does not start one (overlong forms, encoded surrogates and code points above
// U+10FFFF included).
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool Hex4(const char* p, uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    out = out * 16 + d;
  }
  return true;
}

// An iterative reader: containers live on an explicit stack, so the depth of
// the text never reaches the machine stack. Levels past the limit inside a
// refusable member are only checked for syntax (one byte each) and dropped.
class Decoder {
 public:
  Decoder(std::string_view text, const JsonDecodeOptions& opts)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), opts_(opts) {}

  JsonDecoded Run();

 private:
  struct Frame {
    bool isObject = false;
    Json value;  // an array being read
    // An object's members while it is read. The object is made once they are
    // all known: growing the object itself would copy (not move) its members
    // whenever it reallocates, since its keys are const, and copying a value
    // recurses through all of its levels.
    std::vector<std::pair<std::string, Json>> members;
    std::string key;  // the member being read
    // Key positions of a large object, so that reading stays linear.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };
  static Json MakeObject(std::vector<std::pair<std::string, Json>>& members);

  bool Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool Eof() { return Fail("unexpected end of JSON input"); }
  bool Unexpected(std::string_view context) {
    return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(*p_)) + " " + std::string(context));
  }
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  size_t Depth() const { return frames_.size() + skipping_.size(); }
  bool Discarding() const { return !skipping_.empty(); }

  bool Open(bool isObject);
  bool Close();
  void Emit(Json v);
  void Insert(Frame& f, std::string key, Json v);
  bool ReadString(std::string* out);
  bool ReadNumber(Json* out);
  bool ReadLiteral(Json* out);
  bool ReadKey();

  const char* begin_;
  const char* p_;
  const char* end_;
  const JsonDecodeOptions& opts_;
  std::string error_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> skipping_;  // kinds (1: object) of the levels being dropped
  Json result_;
  bool done_ = false;
  std::vector<std::string> tooDeep_;
};

bool Decoder::Open(bool isObject) {
  if (Depth() + 1 > opts_.maxDepth && !Discarding()) {
    // Only a member of the top-level object may be refused alone.
    bool refusable =
        !frames_.empty() && frames_[0].isObject && opts_.mayRefuseMember && opts_.mayRefuseMember(frames_[0].key);
    if (!refusable) return Fail("exceeded max depth");
    for (size_t i = 1; i < frames_.size(); ++i) skipping_.push_back(frames_[i].isObject ? 1 : 0);
    frames_.resize(1);
  }
  if (Discarding()) {
    skipping_.push_back(isObject ? 1 : 0);
    return true;
  }
  Frame f;
  f.isObject = isObject;
  if (!isObject) f.value = Json::array();
  frames_.push_back(std::move(f));
  return true;
}

Json Decoder::MakeObject(std::vector<std::pair<std::string, Json>>& members) {
  Json obj = Json::object();
  auto& items = static_cast<Json::object_t::Container&>(*obj.get_ptr<Json::object_t*>());
  items.reserve(members.size());
  for (auto& [k, v] : members) items.emplace_back(std::move(k), std::move(v));
  members.clear();
  return obj;
}

bool Decoder::Close() {
  if (Discarding()) {
    skipping_.pop_back();
    if (!skipping_.empty()) return true;
    // The refused member ends here: it is left out of the object.
    Frame& top = frames_[0];
    auto& items = top.members;
    auto before = items.size();
    std::erase_if(items, [&](const auto& m) { return m.first == top.key; });
    if (items.size() != before) top.index.reset();
    bool named = false;
    for (const auto& k : tooDeep_) named = named || k == top.key;
    if (!named) tooDeep_.push_back(top.key);
    return true;
  }
  Frame& f = frames_.back();
  Json v = f.isObject ? MakeObject(f.members) : std::move(f.value);
  frames_.pop_back();
  Emit(std::move(v));
  return true;
}

void Decoder::Emit(Json v) {
  if (Discarding()) return;
  if (frames_.empty()) {
    result_ = std::move(v);
    done_ = true;
    return;
  }
  Frame& f = frames_.back();
  if (!f.isObject) {
    f.value.get_ptr<Json::array_t*>()->push_back(std::move(v));
    return;
  }
  if (frames_.size() == 1 && !tooDeep_.empty()) {
    // A later member of the same name replaces a refused one.
    std::erase(tooDeep_, f.key);
  }
  Insert(f, std::move(f.key), std::move(v));
}

// Adds a member; a repeated key replaces the earlier value in its place.
void Decoder::Insert(Frame& f, std::string key, Json v) {
  auto& items = f.members;
  constexpr size_t kIndexFrom = 16;
  if (!f.index && items.size() >= kIndexFrom) {
    f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
    for (size_t i = 0; i < items.size(); ++i) f.index->emplace(items[i].first, i);
  }
  if (f.index) {
    auto [it, fresh] = f.index->emplace(key, items.size());
    if (!fresh) {
      items[it->second].second = std::move(v);
      return;
    }
  } else {
    for (auto& item : items) {
      if (item.first == key) {
        item.second = std::move(v);
        return;
      }
    }
  }
  items.emplace_back(std::move(key), std::move(v));
}

bool Decoder::ReadString(std::string* out) {
  ++p_;  // the opening quote
  for (;;) {
    const char* start = p_;
    p_ = PlainStringRun(p_, end_);
    if (out) out->append(start, p_);
    if (p_ == end_) return Eof();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return Unexpected("in string literal");
    if (c >= 0x80) {
      size_t n =
          Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        if (out) out->append(kReplacement);
        ++p_;
      } else {
        if (out) out->append(p_, n);
        p_ += n;
      }
      continue;
    }
    // An escape.
    ++p_;
    if (p_ == end_) return Eof();
    char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: --p_; return Unexpected("in string escape code");
    }
    if (plain) {
      if (out) *out += plain;
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      if (p_ + i == end_) return Eof();
      char h = p_[i];
      if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
        p_ += i;
        return Unexpected("in \\u hexadecimal character escape");
      }
    }
    uint32_t cp;
    Hex4(p_, cp);
    p_ += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate counts only as the first half of a pair; anything else
      // becomes U+FFFD (the escape that follows is read on its own).
      uint32_t lo;
      if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && Hex4(p_ + 2, lo) && lo >= 0xDC00 &&
          lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    if (out) AppendUtf8(*out, cp);
  }
}

bool Decoder::ReadNumber(Json* out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return Eof();
  }
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (*p_ == '0') {
    ++p_;
  } else if (digit()) {
    while (digit()) ++p_;
  } else {
    return Unexpected("in numeric literal");
  }
  bool integral = true;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_) return Eof();
    if (!digit()) return Unexpected("after decimal point in numeric literal");
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return Eof();
    if (!digit()) return Unexpected("in exponent of numeric literal");
    while (digit()) ++p_;
  }
  if (!out) return true;
  if (integral) {
    uint64_t magnitude = 0;
    const char* digits = start + (negative ? 1 : 0);
    auto [end, ec] = std::from_chars(digits, p_, magnitude);
    if (ec == std::errc() && end == p_) {
      if (!negative) {
        *out = Json(magnitude);
        return true;
      }
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (magnitude <= kMinMagnitude) {
        *out =
            Json(magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude));
        return true;
      }
    }
    // Too large for a 64-bit integer: read as a double below.
  }
  double d = 0;
  auto [end, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero (or a subnormal), as the
    // C library reads it.
    std::string copy(start, p_);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != p_) {
    return Unexpected("in numeric literal");
  }
  *out = Json(d);
  return true;
}

bool Decoder::ReadLiteral(Json* out) {
  std::string_view word;
  Json value;
  switch (*p_) {
    case 't': word = "true", value = true; break;
    case 'f': word = "false", value = false; break;
    default: word = "null"; break;
  }
  for (size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return Eof();
    if (*p_ != word[i]) {
      return Unexpected("in literal " + std::string(word) + " (expecting " +
                        QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  if (out) *out = std::move(value);
  return true;
}

// At '{' or ',' of an object: reads the key and the colon.
bool Decoder::ReadKey() {
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != '"') return Unexpected("looking for beginning of object key string");
  std::string* key = Discarding() ? nullptr : &frames_.back().key;
  if (key) key->clear();
  if (!ReadString(key)) return false;
  SkipSpace();
  if (p_ == end_) return Eof();
  if (*p_ != ':') return Unexpected("after object key");
  ++p_;
  return true;
}

JsonDecoded Decoder::Run() {
  JsonDecoded out;
  auto failed = [&] {
    out.ok = false;
    out.error = error_;
    out.errorOffset = static_cast<size_t>(p_ - begin_);
    return out;
  };
  frames_.reserve(8);
  for (;;) {
    // A value is expected here.
    SkipSpace();
    if (p_ == end_) {
      Eof();
      return failed();
    }
    char c = *p_;
    if (c == '{' || c == '[') {
      bool isObject = c == '{';
      if (!Open(isObject)) return failed();
      ++p_;
      SkipSpace();
      if (p_ == end_) {
        Eof();
        return failed();
      }
      if (*p_ == (isObject ? '}' : ']')) {
        ++p_;
        Close();
      } else {
        if (isObject && !ReadKey()) return failed();
        continue;
      }
    } else {
      Json v;
      Json* into = Discarding() ? nullptr : &v;
      bool ok;
      if (c == '"') {
        std::string s;
        ok = ReadString(into ? &s : nullptr);
        if (ok && into) v = std::move(s);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        ok = ReadNumber(into);
      } else if (c == 't' || c == 'f' || c == 'n') {
        ok = ReadLiteral(into);
      } else {
        ok = Unexpected("looking for beginning of value");
      }
      if (!ok) return failed();
      Emit(std::move(v));
    }
    // After a value: close finished containers, or go on to the next element.
    bool next = false;
    while (!next && Depth() > 0) {
      SkipSpace();
      if (p_ == end_) {
        Eof();
        return failed();
      }
      bool inObject = Discarding() ? skipping_.back() == 1 : frames_.back().isObject;
      char d = *p_;
      if (d == ',') {
        ++p_;
        if (inObject && !ReadKey()) return failed();
        next = true;
      } else if (d == (inObject ? '}' : ']')) {
        ++p_;
        Close();
      } else {
        Unexpected(inObject ? "after object key:value pair" : "after array element");
        return failed();
      }
    }
    if (!next) break;
  }
  SkipSpace();
  if (p_ != end_ && !opts_.firstValueOnly) {
    Unexpected("after top-level value");
    return failed();
  }
  out.ok = true;
  out.value = std::move(result_);
  out.tooDeep = std::move(tooDeep_);
  return out;
}

}  // namespace

JsonDecoded DecodeJsonText(std::string_view text, const JsonDecodeOptions& opts) { return Decoder(text, opts).Run(); }

namespace {

// The subtype that marks a binary value as raw JSON text.
constexpr std::uint64_t kEncodedJsonSubtype = 0x71;

// What dump does, writing to the end of out instead of a new string.
void SerializeJson(const Json& v, std::string& out) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

bool HoldsEncodedJson(const Json& v, int depth) {
  if (v.is_binary()) return IsEncodedJson(v);
  if (depth >= kEncodedJsonDepth) return false;
  if (v.is_object()) {
    for (const auto& m : *v.get_ptr<const Json::object_t*>())
      if (HoldsEncodedJson(m.second, depth + 1)) return true;
  } else if (v.is_array()) {
    for (const auto& e : *v.get_ptr<const Json::array_t*>())
      if (HoldsEncodedJson(e, depth + 1)) return true;
  }
  return false;
}

// The serializer's bytes, written level by level down to the raw values.
void AppendWithEncodedJson(const Json& v, int depth, std::string& out) {
  if (IsEncodedJson(v)) {
    const auto& bytes = v.get_binary();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  if (depth < kEncodedJsonDepth && v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& m : *v.get_ptr<const Json::object_t*>()) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(m.first, out);
      out += ':';
      AppendWithEncodedJson(m.second, depth + 1, out);
    }
    out += '}';
    return;
  }
  if (depth < kEncodedJsonDepth && v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *v.get_ptr<const Json::array_t*>()) {
      if (!first) out += ',';
      first = false;
      AppendWithEncodedJson(e, depth + 1, out);
    }
    out += ']';
    return;
  }
  if (v.is_string()) {
    AppendJsonString(*v.get_ptr<const std::string*>(), out);
    return;
  }
  SerializeJson(v, out);
}

// Reads text as IsEncoderForm describes, failing at the first difference.
class EncoderFormCheck {
 public:
  explicit EncoderFormCheck(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool Run() { return Value(0) && p_ == end_; }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxMembers = 64;

  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String(nullptr);
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Object(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    const size_t base = keys_.size();
    for (;;) {
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !String(&key)) return false;
      // Escapes have one form only, so equal names have equal text.
      for (size_t i = base; i < keys_.size(); ++i)
        if (keys_[i] == key) return false;
      if (keys_.size() - base >= kMaxMembers) return false;
      keys_.push_back(key);
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!Value(depth + 1) || p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      keys_.resize(base);
      return true;
    }
  }

  bool Array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!Value(depth + 1) || p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  static bool LowerHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

  bool String(std::string_view* raw) {
    const unsigned char* start = ++p_;
    while (p_ < end_) {
      unsigned char c = *p_;
      if (c == '"') {
        if (raw) *raw = std::string_view(reinterpret_cast<const char*>(start), p_ - start);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(p_, end_);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return false;
      unsigned char e = p_[1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
        continue;
      }
      // Only a control character without a short form is written as \u00xx.
      if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1') ||
          !LowerHex(p_[5]))
        return false;
      unsigned code = (p_[4] - '0') * 16 + (p_[5] <= '9' ? p_[5] - '0' : p_[5] - 'a' + 10);
      if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
      p_ += 6;
    }
    return false;
  }

  bool Number() {
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const unsigned char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > 18) return false;
    if (*digits == '0' && (n > 1 || negative)) return false;
    // A fraction or an exponent is written in the writer's own float form.
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::vector<std::string_view> keys_;  // of the objects being read, outermost first
};

}  // namespace

Json EncodedJson(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kEncodedJsonSubtype);
}

bool IsEncodedJson(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kEncodedJsonSubtype;
}

bool IsEncoderForm(std::string_view text) { return EncoderFormCheck(text).Run(); }

std::string DumpJson(const Json& v, int indent) {
  if (indent < 0) {
    std::string out;
    AppendJson(v, out);
    return out;
  }
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void AppendJson(const Json& v, std::string& out) {
  if (HoldsEncodedJson(v, 0)) {
    AppendWithEncodedJson(v, 0, out);
    return;
  }
  SerializeJson(v, out);
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i] with a
// byte of 0x80 or more, or 0 when it is not one.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto tail = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
  unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return tail(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(at(2)) && tail(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string_view s, std::string& out) {
  const size_t mark = out.size();
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    i = static_cast<size_t>(PlainStringRun(s.data() + i, s.data() + s.size()) - s.data());
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceAt(s, i);
      if (n == 0) {
        // Not UTF-8: the writer's own replacement rules decide the bytes.
        out.resize(mark);
        AppendJson(Json(std::string(s)), out);
        return;
      }
      i += n;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static const char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

}  // namespace quillmar::core
