// Transcription: the audio payload, the request to whisper-server and the cleaned transcript.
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

Result<std::string> DecodeAudio(std::string_view text) {
  std::string_view payload = TrimView(text);
  if (payload.empty()) return Fail("voice input: audio payload is empty");
  if (payload.rfind("data:", 0) == 0) {
    auto comma = payload.find(',');
    if (comma == std::string_view::npos) return Fail("voice input: malformed audio data URI");
    payload = payload.substr(comma + 1);
  }
  auto bytes = core::DecodeBase64Std(payload);
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "voice input: decoding audio"));
  if (bytes->empty()) return Fail("voice input: audio payload is empty");
  if (static_cast<int64_t>(bytes->size()) > kMaxAudioBytes)
    return Fail("voice input: audio payload exceeds " + std::to_string(kMaxAudioBytes) + " bytes");
  return std::move(*bytes);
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

Result<std::string> Server::TranscribeRequest(const Context& ctx, const std::string& baseURL, const std::string& audio,
                                              const std::string& language) {
  auto rnd = core::RandomBytes(16);
  std::string boundary = "quillmar";
  if (rnd) {
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : *rnd) {
      boundary += hex[c >> 4];
      boundary += hex[c & 15];
    }
  }
  std::string lang = Trim(language);
  if (lang.empty()) lang = "auto";
  std::string body;
  body.reserve(audio.size() + 1024);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += audio;
  body += "\r\n";
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"response_format", "json"}, {"temperature", "0.0"}, {"language", lang}}) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";

  net::HTTPRequest req;
  req.method = "POST";
  req.url = baseURL + "/inference";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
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
  auto audio = DecodeAudio(in ? in->audio : "");
  if (!audio) return Fail(audio.error());
  if (auto c = LoadConfig(); !c) return Fail(c.error());
  auto id = SelectedModelID();
  if (!id) return Fail(id.error());
  std::string path = core::JoinPath(DefaultModelsDirectory(), ModelFileName(*id));
  if (!RegularFileAbove0(path)) return Fail("voice input model " + core::GoQuote(*id) + " is not downloaded");
  auto s = EnsureSidecar(ctx, path);
  if (!s) return Fail(s.error());
  auto text = TranscribeRequest(ctx, (*s)->baseURL, *audio, in ? in->language : "");
  if (!text) return Fail(text.error());
  return VoiceInputTranscribeResult{*text};
}

}  // namespace quillmar::models::voice
