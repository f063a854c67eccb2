// Transcription: the audio payload, the request to whisper-server and the cleaned transcript.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/base64.h"
#include "core/dirs.h"
#include "core/gofmt.h"
#include "core/random.h"
#include "core/record.h"
#include "models/util.h"
#include "models/voice/internal.h"
#include "models/voice/server.h"

namespace quillmar::models::voice {

using internal::ModelFileName;
using internal::RegularFileAbove0;

namespace {

// The values of the standard alphabet's characters; -1 for every other byte.
struct StdValues {
  int8_t v[256];
  constexpr StdValues() : v() {
    for (auto& x : v) x = -1;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr StdValues kStdValues;

// Appends the bytes of padded standard base64 to out, in place: whole
// quanta of alphabet characters (line breaks between them skipped) are
// decoded here; from the first quantum that holds anything else (padding,
// a line break inside it, a stray character) the general decoder takes the
// rest, and words any error with its offset in the whole text.
Status AppendBase64(std::string_view text, std::string& out) {
  size_t start = out.size();
  out.resize(start + text.size() / 4 * 3);
  auto* w = reinterpret_cast<unsigned char*>(out.data() + start);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const int8_t* v = kStdValues.v;
  size_t i = 0, n = text.size();
  for (;;) {
    while (i < n && (in[i] == '\r' || in[i] == '\n')) ++i;
    if (i + 4 > n) break;
    int a = v[in[i]], b = v[in[i + 1]], c = v[in[i + 2]], d = v[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    uint32_t q = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                 static_cast<uint32_t>(d);
    w[0] = static_cast<unsigned char>(q >> 16);
    w[1] = static_cast<unsigned char>(q >> 8);
    w[2] = static_cast<unsigned char>(q);
    w += 3;
    i += 4;
  }
  out.resize(static_cast<size_t>(reinterpret_cast<char*>(w) - out.data()));
  if (i == n) return {};
  auto rest = core::DecodeBase64Std(text.substr(i));
  if (rest) {
    out += *rest;
    return {};
  }
  // The whole text fails where its rest did; its error counts from the start.
  out.resize(start);
  out.shrink_to_fit();
  auto whole = core::DecodeBase64Std(text);
  return Fail(whole ? rest.error() : whole.error());
}

// The base64 of a request's audio: the text trimmed, after the first ","
// when it is a data URI ("" when a data URI has no ",").
std::string_view AudioPayload(std::string_view text) {
  std::string_view payload = TrimView(text);
  if (payload.rfind("data:", 0) == 0) {
    auto comma = payload.find(',');
    return comma == std::string_view::npos ? std::string_view() : payload.substr(comma + 1);
  }
  return payload;
}

Error ErrAudioTooLarge() {
  return Error::New("voice input: audio payload exceeds " + std::to_string(kMaxAudioBytes) + " bytes");
}

// Appends the decoded audio of a transcription request to out.
Status AppendAudio(std::string_view text, std::string& out) {
  std::string_view payload = TrimView(text);
  if (payload.empty()) return Fail("voice input: audio payload is empty");
  if (payload.rfind("data:", 0) == 0 && payload.find(',') == std::string_view::npos)
    return Fail("voice input: malformed audio data URI");
  payload = AudioPayload(payload);
  size_t start = out.size();
  if (auto st = AppendBase64(payload, out); !st) return Fail(Error::Wrap(st.error(), "voice input: decoding audio"));
  size_t n = out.size() - start;
  if (n == 0) return Fail("voice input: audio payload is empty");
  if (static_cast<int64_t>(n) > kMaxAudioBytes) return Fail(ErrAudioTooLarge());
  return {};
}

std::string NewBoundary() {
  auto rnd = core::RandomBytes(16);
  std::string boundary = "quillmar";
  if (rnd) {
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : *rnd) {
      boundary += hex[c >> 4];
      boundary += hex[c & 15];
    }
  }
  return boundary;
}

// The decoded size of base64 that is alphabet characters only, in whole
// quanta, with "=" padding only at its very end; nullopt for any other text.
std::optional<int64_t> PlainBase64Size(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pads = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char ok = 1;
  // Comparisons rather than a table, so the loop runs on vector registers.
  for (size_t i = 0, n = text.size() - pads; i < n; ++i) {
    unsigned char c = in[i];
    ok &= static_cast<unsigned char>(static_cast<unsigned char>(c - 'A') < 26) |
          static_cast<unsigned char>(static_cast<unsigned char>(c - 'a') < 26) |
          static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10) | static_cast<unsigned char>(c == '+') |
          static_cast<unsigned char>(c == '/');
  }
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(text.size() / 4 * 3 - pads);
}

// The three bytes of one quantum; "=" counts as zero.
void DecodeQuantum(const unsigned char* in, unsigned char* out) {
  const int8_t* v = kStdValues.v;
  uint32_t q = 0;
  for (int k = 0; k < 4; ++k) q = q << 6 | static_cast<uint32_t>(in[k] == '=' ? 0 : v[in[k]]);
  out[0] = static_cast<unsigned char>(q >> 16);
  out[1] = static_cast<unsigned char>(q >> 8);
  out[2] = static_cast<unsigned char>(q);
}

// The multipart form whisper-server reads: the audio file, then the
// response format, temperature and language fields. Plain base64 audio is
// decoded piece by piece while the form is sent; any other text (line
// breaks, errors) is decoded into a whole form first.
struct TranscriptionForm {
  std::string boundary;
  std::string head;        // up to the audio's first byte
  std::string tail;        // after the audio's last byte
  std::string_view plain;  // the audio as plain base64
  int64_t audioBytes = 0;  // plain's decoded size
  std::string body;        // the whole form, when the audio is not plain

  int64_t Size() const { return static_cast<int64_t>(head.size() + tail.size()) + audioBytes; }

  // Writes the n bytes of the form that start at offset.
  size_t Read(int64_t offset, char* dst, size_t n) const {
    size_t done = 0;
    while (done < n) {
      auto at = static_cast<uint64_t>(offset) + done;
      std::string_view part;
      if (at < head.size()) {
        part = head;
      } else if (at -= head.size(); at < static_cast<uint64_t>(audioBytes)) {
        done += ReadAudio(at, reinterpret_cast<unsigned char*>(dst + done), n - done);
        continue;
      } else if (at -= static_cast<uint64_t>(audioBytes); at < tail.size()) {
        part = tail;
      } else {
        break;
      }
      size_t k = std::min(n - done, static_cast<size_t>(part.size() - at));
      std::memcpy(dst + done, part.data() + at, k);
      done += k;
    }
    return done;
  }

 private:
  // Decodes audio bytes from at: whole quanta straight into dst, else one
  // quantum through a small buffer. Returns how many it wrote (at least 1).
  size_t ReadAudio(uint64_t at, unsigned char* dst, size_t n) const {
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    size_t q = at / 3, skip = at % 3, last = plain.size() / 4 - 1;
    if (skip == 0 && q < last && n >= 3) {
      size_t k = std::min(n / 3, last - q);
      const int8_t* v = kStdValues.v;
      for (const unsigned char *p = in + q * 4, *end = p + k * 4; p < end; p += 4, dst += 3) {
        uint32_t x = static_cast<uint32_t>(v[p[0]]) << 18 | static_cast<uint32_t>(v[p[1]]) << 12 |
                     static_cast<uint32_t>(v[p[2]]) << 6 | static_cast<uint32_t>(v[p[3]]);
        dst[0] = static_cast<unsigned char>(x >> 16);
        dst[1] = static_cast<unsigned char>(x >> 8);
        dst[2] = static_cast<unsigned char>(x);
      }
      return k * 3;
    }
    unsigned char b[3];
    DecodeQuantum(in + q * 4, b);
    size_t have = (q == last ? static_cast<size_t>(audioBytes) - last * 3 : 3) - skip;
    size_t k = std::min(have, n);
    std::memcpy(dst, b + skip, k);
    return k;
  }
};

Result<TranscriptionForm> MakeTranscriptionForm(std::string_view audio, std::string_view language) {
  TranscriptionForm f;
  f.boundary = NewBoundary();
  std::string lang = Trim(language);
  if (lang.empty()) lang = "auto";
  f.head = "--" + f.boundary + "\r\n";
  f.head += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  f.head += "Content-Type: application/octet-stream\r\n\r\n";
  f.tail = "\r\n";
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"response_format", "json"},
                                    {"temperature", "0.0"},
                                    {"language", lang}}) {
    f.tail += "--" + f.boundary + "\r\nContent-Disposition: form-data; name=\"";
    f.tail += name;
    f.tail += "\"\r\n\r\n";
    f.tail += value;
    f.tail += "\r\n";
  }
  f.tail += "--" + f.boundary + "--\r\n";

  std::string_view payload = AudioPayload(audio);
  if (auto size = PlainBase64Size(payload)) {
    if (*size > kMaxAudioBytes) return Fail(ErrAudioTooLarge());
    f.plain = payload;
    f.audioBytes = *size;
    return f;
  }
  // One allocation: the decoded audio takes at most three bytes of four.
  f.body.reserve(f.head.size() + audio.size() / 4 * 3 + f.tail.size());
  f.body = f.head;
  if (auto st = AppendAudio(audio, f.body); !st) return Fail(st.error());
  f.body += f.tail;
  return f;
}

}  // namespace

Result<std::string> DecodeAudio(std::string_view text) {
  std::string out;
  if (auto st = AppendAudio(text, out); !st) return Fail(st.error());
  return out;
}

std::string NormalizeTranscript(std::string_view text) {
  std::string s(text);
  // Each span from an opening mark to the next closing one becomes a space;
  // an opening mark with no closing one after it stays.
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}}) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == open) {
        auto end = s.find(close, i + 1);
        if (end != std::string::npos) {
          out += ' ';
          i = end + 1;
          continue;
        }
      }
      out += s[i++];
    }
    s = std::move(out);
  }
  const std::string_view note = "\xE2\x99\xAA";  // U+266A
  std::string noNotes;
  for (size_t i = 0; i < s.size();) {
    if (std::string_view(s).substr(i, note.size()) == note) {
      noNotes += ' ';
      i += note.size();
    } else {
      noNotes += s[i++];
    }
  }
  s = std::move(noNotes);
  std::string out;
  size_t i = 0;
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < s.size()) {
    while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s, start, i - start);
    }
  }
  return out;
}

Result<std::string> Server::TranscribeRequest(const Context& ctx, const std::string& baseURL, net::HTTPRequest req) {
  req.method = "POST";
  req.url = baseURL + "/inference";
  std::string reply;
  bool answered = false;
  req.onHeaders = [&](int, const net::HTTPHeaders&) -> Status {
    answered = true;
    return {};
  };
  // The first 4 MiB are kept; the rest is not read.
  req.onBody = [&](std::string_view data) -> Status {
    size_t room = kMaxReplyBytes - reply.size();
    reply.append(data.substr(0, room));
    if (reply.size() >= kMaxReplyBytes) return Fail(net::ErrStopBody());
    return {};
  };
  auto resp = opts_.httpClient->Do(ctx, req);
  if (!resp) {
    const char* what =
        answered ? "voice input: reading transcription response: " : "voice input: transcription request: ";
    return Fail(Error::WrapWithText(resp.error(), what + resp.error().text()));
  }
  bool okStatus = resp->status >= 200 && resp->status <= 299;
  auto parsed = core::ParseJson(reply);
  if (!parsed || !parsed->is_object()) {
    if (!okStatus) return Fail("voice input: transcription failed with status " + std::to_string(resp->status));
    std::string why = parsed ? "json: cannot unmarshal " + core::GenericValueTypeName(*parsed) + " into Go value"
                             : parsed.error().text();
    return Fail("voice input: parsing transcription response: " + why);
  }
  std::string text, error;
  if (auto it = parsed->find("text"); it != parsed->end() && it->is_string()) text = it->get<std::string>();
  if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) error = it->get<std::string>();
  if (!error.empty()) return Fail("voice input: transcription failed: " + error);
  if (!okStatus) return Fail("voice input: transcription failed with status " + std::to_string(resp->status));
  return NormalizeTranscript(text);
}

Result<VoiceInputTranscribeResult> Server::Transcribe(const Context& ctx, const VoiceInputTranscribeParams* in) {
  // Views of the request's text: the form reads the audio from there.
  std::string_view audio = in ? in->audio.view() : std::string_view();
  std::string_view language = in ? std::string_view(in->language) : std::string_view();
  auto form = MakeTranscriptionForm(audio, language);
  if (!form) return Fail(form.error());
  if (auto c = LoadConfig(); !c) return Fail(c.error());
  auto id = SelectedModelID();
  if (!id) return Fail(id.error());
  std::string path = core::JoinPath(DefaultModelsDirectory(), ModelFileName(*id));
  if (!RegularFileAbove0(path)) return Fail("voice input model " + core::GoQuote(*id) + " is not downloaded");
  auto s = EnsureSidecar(ctx, path);
  if (!s) return Fail(s.error());
  net::HTTPRequest req;
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + form->boundary}};
  if (form->plain.empty()) {
    req.body = std::move(form->body);
  } else {
    req.bodySize = form->Size();
    req.bodyAt = [f = &*form](int64_t offset, char* dst, size_t n) { return f->Read(offset, dst, n); };
  }
  auto text = TranscribeRequest(ctx, (*s)->baseURL, std::move(req));
  if (!text) return Fail(text.error());
  return VoiceInputTranscribeResult{*text};
}

}  // namespace quillmar::models::voice
