#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/record.h"
#include "models/voice/server.h"
#include "support/capture.h"
#include "support/loopback_http.h"

using namespace quillmar;
using namespace quillmar::models::voice;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::LoopbackHTTP;
using testsupport::RawRequest;

namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit indexes into the alphabet, so the
// expected payloads do not come from the decoder being tested. "x" (0x78) becomes 0x780000, whose
// top two indexes are 30 and 0, giving "eA==".
std::string B64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The cast keeps bytes above 0x7f positive; a sign-extended 0xff would set every higher bit of v
  // and spoil the neighbouring characters.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s : {18, 12, 6, 0}) out += a[(v >> s) & 63];
  }
  // One byte left over fills two characters, the second with four zero bits at its end, and two
  // pads complete the group of four.
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left over fill three characters and take one pad: "AB" gives "QUI=".
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    for (int s : {18, 12, 6}) out += a[(v >> s) & 63];
    out += "=";
  }
  return out;
}

TEST(VoiceDecodeAudio, Table) {
  // The explicit length is needed because the literal has a NUL after "RIFF"; without it the
  // string would end at four bytes.
  std::string wav("RIFF\0\1\2\xff", 8);
  struct Case {
    std::string in;
    std::string bytes;  // when ok
    std::string err;    // when failing
  };
  // Error offsets count from the start of the text that is decoded. For a data URI that is after
  // the first comma, so "a,b" fails at byte 1. "Data:," with a capital is not taken as a URI, so
  // its colon fails at byte 4. A group cut short is reported at its first byte ("QUI" at 0), and
  // text after finished padding at the byte where it begins ("QUI=QUJD" at 4).
  std::vector<Case> cases = {
      {B64(wav), wav, ""},
      {"data:audio/wav;base64," + B64(wav), wav, ""},
      {"  \n" + B64(wav) + "\t ", wav, ""},
      {B64(wav).substr(0, 4) + "\r\n" + B64(wav).substr(4), wav, ""},  // line breaks inside
      {"data:audio/wav;base64,a,b", "", "voice input: decoding audio: illegal base64 data at input byte 1"},
      {"data:audio/wav;base64", "", "voice input: malformed audio data URI"},
      {"Data:," + B64(wav), "", "voice input: decoding audio: illegal base64 data at input byte 4"},
      {"", "", "voice input: audio payload is empty"},
      {"  ", "", "voice input: audio payload is empty"},
      {"data:audio/wav;base64,", "", "voice input: audio payload is empty"},
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QUI", "", "voice input: decoding audio: illegal base64 data at input byte 0"},
      {"QU=I", "", "voice input: decoding audio: illegal base64 data at input byte 3"},
      {"QUI=QUJD", "", "voice input: decoding audio: illegal base64 data at input byte 4"},
      {"-_-_", "", "voice input: decoding audio: illegal base64 data at input byte 0"},
  };
  // Line-wrapped base64, and the same with a stray character far in: the
  // error names the byte's place in the whole text.
  std::string long_(3000, '\0');
  // 7 shares no factor with 256, so the pattern runs through all 256 byte values before it
  // repeats. 3000 bytes make exactly 4000 characters, with no padding.
  for (size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<char>(i * 7 % 256);
  std::string wrapped;
  // Cuts 52 lines of 76 characters and a last one of 48, each followed by CRLF, so a full line
  // takes 78 bytes of the wrapped text.
  for (std::string b = B64(long_); !b.empty(); b.erase(0, 76)) wrapped += b.substr(0, 76) + "\r\n";
  cases.push_back({wrapped, long_, ""});
  std::string stray = wrapped;
  // Byte 2900 is column 14 of the 38th line (37 * 78 = 2886), so it replaces a base64 character
  // and not a line break. A decoder that dropped the 74 earlier CR and LF bytes before counting
  // would report 2826 instead.
  stray[2900] = '$';
  cases.push_back({stray, "", "voice input: decoding audio: illegal base64 data at input byte 2900"});
  for (const auto& c : cases) {
    auto r = DecodeAudio(c.in);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not read on
      // a successful result.
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.bytes) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
  }
}

// The limit applies to decoded bytes and is inclusive: exactly kMaxAudioBytes passes and one byte
// more fails. The base64 text is a third longer than the limit, so a check on the text's own
// length would wrongly refuse the first payload.
TEST(VoiceDecodeAudio, SizeLimit) {
  std::string exact(static_cast<size_t>(kMaxAudioBytes), '\x07');
  auto ok = DecodeAudio(B64(exact));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), exact.size());
  exact.push_back('\x07');
  auto over = DecodeAudio(B64(exact));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "voice input: audio payload exceeds 50331648 bytes");
}

TEST(VoiceNormalizeTranscript, Table) {
  // A removed span leaves a space behind, so "a[b]c" does not become "ac", and runs of white space
  // shrink to one space. Unpaired brackets stay as text. In "[a] [b (c] d)" the second square span
  // swallows the opening parenthesis, which leaves "d)" with nothing to pair with.
  std::vector<std::pair<std::string, std::string>> cases = {
      {" hello world", "hello world"},
      {" [BLANK_AUDIO] ", ""},
      {"so [music] it (laughs) goes \xE2\x99\xAA la \xE2\x99\xAA", "so it goes la"},
      {"a[b]c", "a c"},
      {"keep [this", "keep [this"},
      {"keep (this", "keep (this"},
      {"one ] two ) three", "one ] two ) three"},
      {"[a] [b (c] d)", "d)"},
      {"tabs\tand\nnew  lines", "tabs and new lines"},
      {"", ""},
      {"ünïcode (x) wörds", "ünïcode wörds"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeTranscript(in), want) << in;
}

TEST(VoiceDownloadProgress, Table) {
  struct Case {
    int64_t bytes, total;
    double elapsed;
    int64_t speed, eta;
  };
  // Speed is bytes over elapsed time and the estimate is the remaining bytes over that speed, both
  // truncated. 999 bytes in 0.5 s give 1998 per second, and 9001 remaining / 1998 = 4.5 gives 4.
  // An estimate of 0 also stands for "cannot tell": no time passed, total unknown, or a speed that
  // truncated to 0 and could not be divided by.
  for (const Case& c : {
           Case{1000, 4000, 1.0, 1000, 3}, Case{1000, 4000, 0.0, 0, 0},  // no time passed
           Case{1000, 0, 2.0, 500, 0},                                   // total unknown
           Case{4000, 4000, 2.0, 2000, 0},                               // done
           Case{5000, 4000, 1.0, 5000, 0},                               // past the total
           Case{999, 10000, 0.5, 1998, 4},                               // truncated figures
           Case{1, 1000000, 3.0, 0, 0},                                  // speed truncated to 0
       }) {
    auto f = DownloadProgressFigures(c.bytes, c.total, c.elapsed);
    EXPECT_EQ(f.bytesPerSecond, c.speed) << c.bytes << "/" << c.total << " in " << c.elapsed;
    EXPECT_EQ(f.etaSeconds, c.eta) << c.bytes << "/" << c.total << " in " << c.elapsed;
  }
}

TEST(VoiceModelDownloadURL, WithAndWithoutMirror) {
  const std::string tail = "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin";
  struct Case {
    // nullopt means the variable is unset, kept apart from an empty or blank value; all three have
    // to fall back to the public host. A real value is trimmed and loses every trailing slash,
    // since the tail begins with its own.
    std::optional<std::string> mirror;
    std::string want;
  };
  for (const Case& c :
       {Case{std::nullopt, "https://huggingface.co" + tail}, Case{"", "https://huggingface.co" + tail},
        Case{"  ", "https://huggingface.co" + tail}, Case{"http://127.0.0.1:9/", "http://127.0.0.1:9" + tail},
        Case{" http://mirror.test/models/// ", "http://mirror.test/models" + tail}}) {
    testsupport::EnvGuard env;
    env.Set("QUILLMAR_VOICE_INPUT_HF_BASE_URL", c.mirror);
    EXPECT_EQ(ModelDownloadURL("base"), c.want) << c.mirror.value_or("<unset>");
  }
}

// A temporary folder removed at the end of a test.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the unique suffix over the X characters in place, so it needs a writable
    // buffer rather than a literal or a const string.
    std::string t = (fs::temp_directory_path() / "quillmar-voice-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Returns a string because the options and environment values are strings. As / binds tighter
  // than +, d / "a" + ":" + d / "b" joins two finished paths.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Creates missing parent folders and replaces existing content. The temporary stream is closed at
// the end of its statement, so the bytes are written before chmod, which then sets the exact mode
// whatever the umask is.
void WriteFile(const std::string& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

// Pins the order of the search: an explicit path that exists, then the executable's folder, then
// the path list. A missing explicit path falls through to the next step instead of failing.
TEST(VoiceProgramSearch, Order) {
  TempDir d;
  std::string script = "#!/bin/sh\n";
  WriteFile(d / "explicit/whisper", script, 0755);
  WriteFile(d / "exe1/quillmar-whisper-server", script, 0755);
  WriteFile(d / "exe1/whisper-server", script, 0755);
  WriteFile(d / "exe2/whisper-server", script, 0755);
  // The plain whisper-server beside it has to win, so a name with a platform suffix ranks below
  // both plain names.
  WriteFile(d / "exe2/quillmar-whisper-server-linux-amd64", script, 0755);
  WriteFile(d / "exe3/quillmar-whisper-server-linux-amd64", script, 0755);
  // "-a" sorts ahead of "-linux-amd64", so choosing the latter shows that the exact platform name
  // is tried before the general pattern.
  WriteFile(d / "exe3/quillmar-whisper-server-a", script, 0755);
  WriteFile(d / "exe4/quillmar-whisper-server-b", script, 0755);
  WriteFile(d / "exe4/quillmar-whisper-server-a.sh", script, 0755);  // a "." in the name
  // Both "-0" and "-a.sh" sort ahead of "-b", so an answer of "-b" shows that each of them was
  // passed over and not merely ranked later.
  WriteFile(d / "exe4/quillmar-whisper-server-0", script, 0644);     // not executable
  // The two preferred names exist in this folder but cannot be used, one being an empty file and
  // the other a directory; the search has to go on past them to the pattern.
  WriteFile(d / "exe5/whisper-server", "", 0755);                    // empty
  fs::create_directories(d.path / "exe5/quillmar-whisper-server");   // a folder
  WriteFile(d / "exe5/quillmar-whisper-server-darwin-amd64", script,
            0755);  // another platform's name, matched by the pattern
  WriteFile(d / "path/whisper-server", script, 0755);
  struct Case {
    ProgramSearch search;
    std::optional<std::string> want;
  };
  // The first entry does not exist, so the program is found only if the search carries on to the
  // next one.
  std::string pathList = d / "nothing" + ":" + d / "path";
  std::vector<Case> cases = {
      {{d / "explicit/whisper", d / "exe1", pathList}, d / "explicit/whisper"},
      {{d / "explicit/missing", d / "exe1", pathList}, d / "exe1/quillmar-whisper-server"},
      {{"", d / "exe2", pathList}, d / "exe2/whisper-server"},
      {{"", d / "exe3", pathList}, d / "exe3/quillmar-whisper-server-linux-amd64"},
      {{"", d / "exe4", pathList}, d / "exe4/quillmar-whisper-server-b"},
      {{"", d / "exe5", pathList}, d / "exe5/quillmar-whisper-server-darwin-amd64"},
      {{"", d / "empty", pathList}, d / "path/whisper-server"},
      {{"", "", pathList}, d / "path/whisper-server"},
      {{"", d / "empty", d / "nothing"}, std::nullopt},
      {{"", "", "relative/dir"}, std::nullopt},
  };
  fs::create_directories(d.path / "empty");
  for (const auto& c : cases) {
    EXPECT_EQ(FindWhisperServer(c.search), c.want)
        << c.search.explicitPath << " | " << c.search.executableDir << " | " << c.search.pathList;
  }
}

// A server over a temporary folder, with one small catalogue entry served
// by a loopback hub.
struct DownloadFixture {
  // Declared before env so that it is destroyed after it: the variables naming this folder are
  // dealt with before the folder is removed.
  TempDir dir;
  testsupport::EnvGuard env;
  std::string content = std::string(300000, 'm') + "end";
  std::string target;
  DownloadFixture() {
    env.Set("QUILLMAR_VOICE_INPUT_MODELS_DIR", dir / "models");
    // Unset so that a mirror configured on the developer's machine cannot take the place of the
    // loopback hub.
    env.Set("QUILLMAR_VOICE_INPUT_HF_BASE_URL", std::nullopt);
    env.Set("QUILLMAR_VOICE_INPUT_MODEL", "unit");
    target = dir / "models/ggml-unit.bin";
  }
  // The one catalogue entry takes its size and SHA-256 from content, so a response is accepted
  // only if it carries exactly those bytes. The caller supplies the hub's address and keeps the
  // fixture alive while the server runs.
  std::unique_ptr<Server> NewServer(const std::string& hub) {
    ServerOptions o;
    o.configPath = dir / "config/voice-input.json";
    o.hubBaseURL = hub;
    o.catalog = {
        CatalogEntry{"unit", "Unit", false, false, static_cast<int64_t>(content.size()), core::Sha256Hex(content)}};
    return std::make_unique<Server>(std::move(o));
  }
};

TEST(VoiceDownload, WithoutMirror) {
  struct Case {
    std::string name;
    std::string response;  // the raw answer
    std::string status;
    std::string error;
  };
  DownloadFixture f;
  const std::string& c = f.content;
  const std::string n = std::to_string(c.size());
  // Same length as the real content with one byte changed, so it passes the size checks and only
  // the digest can reject it.
  std::string other = c;
  other[10] = 'x';
  // The declared length is independent of the body, so a case can announce more than the catalogue
  // allows and be refused on the header.
  auto withLength = [](const std::string& body, size_t declared) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // Without a Content-Length the body ends when the connection closes, so an overrun or a short
  // file can be noticed only by counting the bytes received.
  auto noLength = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; };
  std::vector<Case> cases = {
      {"declared over the size", withLength(c + "x", c.size() + 1), "failed",
       "voice input: downloading unit: server declared " + std::to_string(c.size() + 1) + " bytes, expected at most " +
           n},
      {"undeclared overrun", noLength(c + "x"), "failed",
       "voice input: downloading unit: response exceeds expected " + n + " bytes"},
      {"short", noLength(c.substr(0, 1000)), "failed", "voice input: unit is 1000 bytes, expected " + n},
      {"wrong digest", withLength(other, other.size()), "failed",
       "voice input: unit checksum mismatch: expected " + core::Sha256Hex(c) + ", got " + core::Sha256Hex(other)},
      {"server error", "HTTP/1.1 500 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "failed",
       "voice input: downloading unit: status 500"},
      {"good", withLength(c, c.size()), "completed", ""},
  };
  for (const auto& tc : cases) {
    // An earlier (empty, so not counted as downloaded) model file.
    WriteFile(f.target, "");
    // The handler captures this by reference, so it is declared before the hub and outlives it.
    std::string response = tc.response;
    LoopbackHTTP hub([&](const RawRequest&) -> std::optional<std::string> { return response; });
    auto server = f.NewServer(hub.URL("").substr(0, hub.URL("").size()));
    // Succeeds even for the cases that fail later, because it only starts the download. The
    // outcome is read from the state, and only after WaitForDownload, or it might still be in
    // progress.
    auto st = server->DownloadModel(core::Context(), nullptr);
    ASSERT_TRUE(st) << tc.name << ": " << st.error().text();
    ASSERT_TRUE(server->WaitForDownload(core::Context()));
    auto state = server->GetState(core::Context(), nullptr);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->download) << tc.name;
    EXPECT_EQ(state->download->status, tc.status) << tc.name;
    EXPECT_EQ(state->download->error, tc.error) << tc.name;
    // The partial file has to be gone after a failure as well as after a success.
    EXPECT_FALSE(fs::exists(f.target + ".part")) << tc.name;
    auto got = core::ReadWholeFile(f.target);
    ASSERT_TRUE(got) << tc.name;
    // A failed download leaves the earlier empty file as it was; only verified content may replace
    // it.
    EXPECT_EQ(*got, tc.status == "completed" ? c : "") << tc.name;
    // One request per case, the 500 answer included, so a failure is not retried.
    ASSERT_EQ(hub.Requests().size(), 1u) << tc.name;
    EXPECT_EQ(hub.Requests()[0].target,
              "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-unit.bin");
    if (tc.status == "completed") {
      EXPECT_EQ(state->download->bytesDownloaded, static_cast<int64_t>(c.size()));
      EXPECT_TRUE(state->models[0].downloaded);
    }
  }
}

// Voice model ids must be catalogue ids, so one with a NUL is not known: it
// never selects, fetches or deletes the model of its prefix.
TEST(VoiceDownload, AModelIdWithANULIsNotKnown) {
  DownloadFixture f;
  WriteFile(f.target, f.content);
  auto server = f.NewServer("http://127.0.0.1:9/");
  // The length of 6 carries the NUL and the "x" into the id. Without it the string would be
  // "unit", which is in the catalogue, and the test would prove nothing.
  const std::string id("unit\0x", 6);
  const std::string want = "voice input model \"unit\\x00x\" is not known";
  VoiceInputSetModelParams set{id};
  VoiceInputDownloadModelParams download{id};
  VoiceInputDeleteModelParams del{id};
  auto a = server->SetModel(core::Context(), &set);
  auto b = server->DownloadModel(core::Context(), &download);
  auto c = server->DeleteModel(core::Context(), &del);
  for (const auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), want);
  }
  // Selecting a model would have written this file, so its absence shows that SetModel refused the
  // id before saving anything.
  EXPECT_FALSE(fs::exists(f.dir / "config/voice-input.json"));
  EXPECT_EQ(core::ReadWholeFile(f.target).value_or(""), f.content);
}

std::string StandinPath() { return std::string(QUILLMAR_TEST_DATA_DIR) + "/../tools/whisper-server-standin.mjs"; }

// The pid the stand-in logged on its last start.
pid_t LastStandinPid(const std::string& log) {
  // Searches from the end, because the log gains a record on every start; the 6 skips the
  // characters of "pid": to reach the digits. Returns 0 when the log or the key is missing.
  // Callers check for that before signalling, since kill with pid 0 addresses the whole process
  // group.
  auto text = core::ReadWholeFile(log);
  if (!text) return 0;
  auto at = text->rfind("\"pid\":");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text->c_str() + at + 6));
}

struct SidecarFixture {
  TempDir dir;
  testsupport::EnvGuard env;
  SidecarFixture() {
    env.Set("QUILLMAR_VOICE_INPUT_MODELS_DIR", dir / "models");
    env.Set("QUILLMAR_VOICE_INPUT_MODEL", std::nullopt);
    env.Set("QUILLMAR_WHISPER_SERVER", StandinPath());
    env.Set("STANDIN_LOG", dir / "standin.log");
    WriteFile(dir / "models/ggml-base.bin", "model");
  }
  // The long default leaves room for a slow start; a test of failing readiness passes a short
  // limit so that it ends soon.
  std::unique_ptr<Server> NewServer(std::chrono::milliseconds readiness = 60s, ErrorReporter report = nullptr) {
    ServerOptions o;
    o.configPath = dir / "config/voice-input.json";
    o.readinessLimit = readiness;
    o.reportError = std::move(report);
    return std::make_unique<Server>(std::move(o));
  }
};

TEST(VoiceSidecar, ReadinessFailureStopsTheProcess) {
  SidecarFixture f;
  f.env.Set("STANDIN_READY_STATUS", "503");
  auto server = f.NewServer(1500ms);
  VoiceInputTranscribeParams p;
  p.audio = B64("x");
  auto r = server->Transcribe(core::Context(), &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "voice input: whisper-server did not become ready: readiness returned status 503");
  EXPECT_EQ(server->SidecarPid(), 0);
  pid_t pid = LastStandinPid(f.dir / "standin.log");
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the pid exists. A killed child that has not
  // been reaped still counts as existing, so this needs the process both stopped and collected,
  // within about 5 seconds.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(VoiceSidecar, ExitFromOutsideIsReportedOnce) {
  SidecarFixture f;
  testsupport::LogCapture logs(core::log::Level::Warn);
  // The callback captures mu and reports by reference and can run on another thread, so both are
  // declared before the server and outlive it.
  std::mutex mu;
  std::vector<std::string> reports;
  auto server = f.NewServer(60s, [&](const std::string& op, const core::Error& err) {
    std::lock_guard lk(mu);
    reports.push_back(op + ": " + err.text());
  });
  VoiceInputTranscribeParams p;
  p.audio = B64("x");
  auto r = server->Transcribe(core::Context(), &p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "hello world");
  pid_t pid = server->SidecarPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits up to 10 seconds for the first report. The lock is released before each sleep so that
  // the callback can get in.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lk(mu);
      if (!reports.empty()) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  // Leaves time for a second, unwanted report to arrive before the list is compared.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reports, std::vector<std::string>{"sidecar_exit: signal: killed"});
  }
  EXPECT_EQ(logs.WithMessage("voice input: whisper-server exited").size(), 1u);
  auto state = server->GetState(core::Context(), nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->runtime, "stopped");
  // Stops on request are not reported.
  ASSERT_TRUE(server->Transcribe(core::Context(), &p));
  // The transcription just before this started a fresh process, so Close has a live one to stop.
  // The number of reports has to stay at 1 afterwards.
  ASSERT_TRUE(server->Close());
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(reports.size(), 1u);
}

TEST(VoiceSidecar, OutputLinesAreLoggedAndALongOneIsCut) {
  SidecarFixture f;
  f.env.Set("STANDIN_LONG_LINE", "200000");
  testsupport::LogCapture logs(core::log::Level::Debug);
  auto server = f.NewServer();
  VoiceInputTranscribeParams p;
  p.audio = B64("x");
  ASSERT_TRUE(server->Transcribe(core::Context(), &p));
  // Output is read apart from the transcription call and may be logged after it returns. Waiting
  // for the line that follows the long one ensures the long one has been dealt with.
  for (int i = 0; i < 200 && logs.Lines("after the long line").empty(); ++i) std::this_thread::sleep_for(25ms);
  auto lines = logs.WithMessage("voice input: whisper-server");
  // Holds the count of "L" for each record that has a run of them. A single entry of
  // kMaxOutputLineBytes shows that the line was cut at the limit and that the rest was dropped,
  // not logged as further lines.
  std::vector<size_t> longOnes;
  for (const auto& l : lines)
    if (l.find("LLLL") != std::string::npos) longOnes.push_back(std::count(l.begin(), l.end(), 'L'));
  EXPECT_EQ(longOnes, std::vector<size_t>{kMaxOutputLineBytes});
  EXPECT_EQ(logs.Lines("stream=stderr line=\"standin: ready soon\"").size(), 1u);
  EXPECT_EQ(logs.Lines("stream=stdout line=\"standin: after the long line\"").size(), 1u);
}

TEST(VoiceSidecar, TranscriptionsWaitForTheSameReadiness) {
  SidecarFixture f;
  // Holds readiness back for 700 ms so that the three calls overlap while the process is still
  // starting.
  f.env.Set("STANDIN_READY_DELAY_MS", "700");
  auto server = f.NewServer();
  VoiceInputTranscribeParams p;
  p.audio = B64("x");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      if (server->Transcribe(core::Context(), &p)) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  auto log = core::ReadWholeFile(f.dir / "standin.log");
  ASSERT_TRUE(log);
  size_t startsCount = 0;
  // Stepping one past each match finds the next record. Three calls may leave only one start
  // record, or a waiting call has launched a second process.
  for (size_t at = 0; (at = log->find("\"event\":\"start\"", at)) != std::string::npos; ++at) ++startsCount;
  EXPECT_EQ(startsCount, 1u);
}

// The bytes of one posted form as a golden line: the boundary replaced by a
// fixed word, the framing headers, and the body itself when it is short.
std::string FormRecord(const core::Json& rec) {
  std::string contentType = rec.value("contentType", "");
  auto at = contentType.find("boundary=");
  std::string boundary = at == std::string::npos ? "" : contentType.substr(at + 9);
  auto raw = core::DecodeBase64Std(rec.value("raw", ""));
  std::string body = raw ? *raw : "(undecodable)";
  if (!boundary.empty()) {
    // The search resumes at the replaced spot, and the loop ends because the replacement does not
    // contain the 40-character boundary.
    for (size_t i = 0; (i = body.find(boundary, i)) != std::string::npos;) body.replace(i, boundary.size(), "BOUNDARY");
    contentType.replace(at + 9, boundary.size(), "BOUNDARY");
  }
  // Tests the original boundary, since the golden line shows only the fixed word: "quillmar" (8
  // characters) and then 32 lower-case hex digits, 40 in all.
  bool randomBoundary = boundary.size() == 40 && boundary.rfind("quillmar", 0) == 0 &&
                        boundary.find_first_not_of("0123456789abcdef", 8) == std::string::npos;
  // A dash marks a header that was not sent, which keeps it distinct from one sent empty.
  auto field = [&](const char* k) { return rec.contains(k) ? rec[k].get<std::string>() : std::string("-"); };
  // size and sha256 describe the body after the replacement, which makes them stable between runs.
  // Each 40-character boundary shrinks to 8, so size is below the content-length the client sent
  // by 32 for each occurrence.
  std::string out = "content-type=" + contentType + (randomBoundary ? " (random)" : " (NOT RANDOM)") +
                    " content-length=" + field("contentLength") + " transfer-encoding=" + field("transferEncoding") +
                    " expect=" + field("expect") + " size=" + std::to_string(body.size()) +
                    " sha256=" + core::Sha256Hex(body);
  if (body.size() <= 700) {
    out += " body=";
    for (unsigned char c : body) {
      static const char* hex = "0123456789abcdef";
      // The backslash is escaped along with the unprintable bytes, so an escape cannot be confused
      // with literal text, and CRLF appears as \x0d\x0a without breaking the golden line.
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

// The form sent to the speech server, byte for byte as the stand-in received
// it, against forms recorded before the upload path was reworked.
// QUILLMAR_RECORD_GOLDEN=1 writes the file anew.
TEST(VoiceTranscribe, FormsMatchTheGoldenFile) {
  SidecarFixture f;
  f.env.Set("STANDIN_LOG_RAW", "1");
  auto server = f.NewServer();
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  std::string big(65537, '\0');
  // The values repeat every 251 bytes, which does not line up with power-of-two blocks, so a block
  // lost, repeated or swapped during the upload changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) % 251);
  std::string wav("RIFF\0\1\2\xff", 8);
  struct Case {
    const char* name;
    std::string audio;
    std::string language;
  };
  std::vector<Case> cases = {
      {"one byte, two pads", B64("x"), ""},
      {"two bytes, one pad", "QUI=", "en"},
      {"three bytes, no pad", "QUJD", " en "},
      {"data URI, language trimmed", "data:audio/wav;base64," + B64(wav), "  de\t"},
      {"line breaks and spaces around", "\r\n " + B64(every).substr(0, 8) + "\r\n" + B64(every).substr(8) + "\n", ""},
      {"65537 bytes", B64(big), "auto"},
      {"language with quotes and CRLF", B64("ab"), "x\"y\r\nz"},
      {"empty", "", ""},
      {"empty data URI", "data:audio/wav;base64,", ""},
      {"bad character", "QUJD" + std::string("a$=="), ""},
      {"cut quantum", "QUJDQU", ""},
  };
  std::string got;
  // The log keeps growing because one server handles all the cases, so this counts the inference
  // records already matched to a case.
  size_t seen = 0;
  for (const auto& c : cases) {
    VoiceInputTranscribeParams p;
    p.audio = c.audio;
    p.language = c.language;
    auto r = server->Transcribe(core::Context(), &p);
    got += std::string(c.name) + ": ";
    if (!r) {
      // Failures are part of the golden text too, which pins their exact messages.
      got += "error=" + r.error().text() + "\n";
      continue;
    }
    auto log = core::ReadWholeFile(f.dir / "standin.log");
    ASSERT_TRUE(log);
    std::vector<core::Json> inferences;
    // Reads the log as one JSON record per line, accepts a last line without a newline, and passes
    // over records of other events.
    for (size_t at = 0; at < log->size();) {
      size_t end = log->find('\n', at);
      if (end == std::string::npos) end = log->size();
      auto rec = core::ParseJson(std::string_view(*log).substr(at, end - at));
      if (rec && rec->is_object() && rec->value("event", "") == "inference") inferences.push_back(*rec);
      at = end + 1;
    }
    // Exactly one new record per successful case, so a form posted twice is caught here and not
    // hidden by taking the last one.
    ASSERT_EQ(inferences.size(), seen + 1) << c.name;
    ++seen;
    got += "text=" + r->text + " " + FormRecord(inferences.back()) + "\n";
  }
  std::string golden = std::string(QUILLMAR_TEST_DATA_DIR) + "/models/testdata/voice_forms.golden";
  // A recording run then compares the text with what it has just written, so it passes whatever
  // the forms hold; the new file has to be compared with the old one by hand.
  if (std::getenv("QUILLMAR_RECORD_GOLDEN")) {
    fs::create_directories(fs::path(golden).parent_path());
    std::ofstream(golden, std::ios::binary) << got;
  }
  auto want = core::ReadWholeFile(golden);
  ASSERT_TRUE(want) << golden;
  EXPECT_EQ(got, *want);
}

}  // namespace
