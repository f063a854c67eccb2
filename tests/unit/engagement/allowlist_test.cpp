/*
 * Feeds tables of raw client values to the functions that cut them down to a fixed public
 * vocabulary, and compares what comes out. A value that is not accepted shows up in different
 * ways: as an empty string from the model, thinking level, stop reason and version lookups, as
 * "unknown" for surfaces and environments, and as "custom" for an agent family. The last two tests
 * cover splitting a remote origin into device and connection, and cutting text to 128 code points.
 */
#include "engagement/allowlist.h"

#include <gtest/gtest.h>

using namespace quillmar::engagement;

namespace {

// An empty want means the value is withheld, so an unlisted input and an empty one look the same
// to the caller.
struct Case {
  std::string in;
  std::string want;
};

TEST(EngagementAllowList, ModelNames) {
  std::vector<Case> cases = {
      {"gpt-5.6-codex", "gpt-5.6-codex"},
      {"  GPT-4o ", "gpt-4o"},
      {"o3", "o3"},
      {"o3-2025-04-16", ""},  // only the whole name passes
      {"claude-sonnet-4-20250514", "claude-sonnet"},
      {"GPT-4o-Mini-2024-07-18", "gpt-4o"},  // the row's first contained variant wins
      {"gpt-5.5", "gpt"},                    // not among the exact names, no variant
      {"qwen2.5-coder-7b-instruct", "qwen-coder"},
      {"command-r-plus", "command"},
      {"deepseek-r1-distill", "deepseek-r1"},
      {"opus", "claude-opus"},
      {"quillmar-large", "quillmar"},
      {"gemini-2.5-flash-lite", "gemini-flash"},
      {"my-private-finetune", ""},
      {"", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(publicModelName(c.in), c.want) << c.in;
}

TEST(EngagementAllowList, ThinkingLevelsStopReasonsAndVersions) {
  std::vector<Case> thinking = {{"Extra-High", "extra_high"}, {" extra high ", "extra_high"},
                                {"XHIGH", "xhigh"},           {"med", ""},
                                {"adaptive", "adaptive"},     {"", ""}};
  for (const auto& c : thinking) EXPECT_EQ(publicThinkingLevel(c.in), c.want) << c.in;

  // Stop reasons must match exactly, without the trimming and case folding that thinking levels
  // get: "End_turn" and " refusal" both come back empty.
  std::vector<Case> stops = {{"end_turn", "end_turn"}, {"cancelled", "cancelled"}, {"End_turn", ""}, {" refusal", ""}};
  for (const auto& c : stops) EXPECT_EQ(publicStopReason(c.in), c.want) << c.in;

  // Versions are trimmed, and 32 characters still pass: 33 ones give an empty string, not a
  // shortened one.
  std::vector<Case> versions = {{" 1.2.3 ", "1.2.3"},
                                {"1.90.0-beta", ""},
                                {"v1.2", ""},
                                {std::string(32, '1'), std::string(32, '1')},
                                {std::string(33, '1'), ""},
                                {"", ""}};
  for (const auto& c : versions) EXPECT_EQ(publicVersion(c.in), c.want) << c.in;
}

TEST(EngagementAllowList, SurfacesEnvironmentsAndFamilies) {
  std::vector<Case> surfaces = {
      {" VSCode", "vscode"}, {"desktop", "desktop"}, {"vs", "vs"}, {"web", "unknown"}, {"", "unknown"}};
  for (const auto& c : surfaces) EXPECT_EQ(normalizeSurface(c.in), c.want) << c.in;

  std::vector<Case> envs = {{"Production", "production"}, {" testing ", "testing"}, {"staging", "unknown"}};
  for (const auto& c : envs) EXPECT_EQ(normalizeEnvironment(c.in), c.want) << c.in;

  EXPECT_EQ(agentFamily("my-agent", "Claude Code"), "claude");
  EXPECT_EQ(agentFamily("codex", "Claude"), "claude");  // "claude" is looked for first
  EXPECT_EQ(agentFamily("quillmar", ""), "quillmar");
  EXPECT_EQ(agentFamily("gemini", "Gemini CLI"), "custom");
  EXPECT_EQ(publicAgentName("codex"), "Codex");
  EXPECT_EQ(publicAgentName("custom"), "");
}

TEST(EngagementAllowList, RemoteOrigins) {
  struct OriginCase {
    std::string origin;
    bool remote;
    std::string device, conn;
  };
  // The device ends at the first slash, so "remote:phone-1/conn/9" keeps "conn/9" as the
  // connection. If either part is empty, remote is false and both fields stay empty.
  std::vector<OriginCase> cases = {
      {"remote:phone-1/conn-9", true, "phone-1", "conn-9"},
      {"remote:phone-1/conn/9", true, "phone-1", "conn/9"},
      {"remote:phone-1/", false, "", ""},
      {"remote:/conn", false, "", ""},
      {"remote:phone-1", false, "", ""},
      {"primary", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = remoteOrigin(c.origin);
    EXPECT_EQ(r.remote, c.remote) << c.origin;
    EXPECT_EQ(r.deviceID, c.device) << c.origin;
    EXPECT_EQ(r.connectionID, c.conn) << c.origin;
  }
}

TEST(EngagementAllowList, BoundedCutsAtCodePoints) {
  EXPECT_EQ(bounded("  short \n"), "short");
  std::string euros;
  // 130 signs make 390 bytes; the limit counts code points, so 128 of them stay, which is 384
  // bytes.
  for (int i = 0; i < 130; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  std::string cut = bounded(euros);
  EXPECT_EQ(cut.size(), 128u * 3);  // whole code points, never half of one
  EXPECT_EQ(bounded(std::string(200, 'a')).size(), 128u);
}

}  // namespace
