#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "api/registry.h"
#include "core/files.h"
#include "mcp/keyring_store.h"
#include "mcp/records.h"
#include "mcp/secret_store.h"
#include "mcp/secrets_server.h"
#include "support/capture.h"
#include "support/shared_file.h"
#include "testing.h"

using namespace quillmar;
using namespace quillmar::mcp;
using mcptest::MapKeychain;
using mcptest::ModeOf;
using mcptest::Names;
using mcptest::TempDir;

namespace {

struct StoreFixture {
  TempDir dir;
  std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
  std::string indexPath = dir.path + "/state/helper/secrets-index.json";
  std::shared_ptr<QuillmarSecretStore> store = NewQuillmarSecretStoreAt(indexPath, keychain);
  core::Context ctx;

  std::string IndexText() { return core::ReadWholeFile(indexPath).value_or("<missing>"); }
  std::string IdOf(const std::string& name) {
    auto idx = QuillmarSecretsIndexStore(indexPath).Load();
    return idx->secretsByName.at(name).id;
  }
  std::string ItemOf(const std::string& id) {
    std::lock_guard lk(keychain->mu);
    auto it = keychain->items.find({kUserSecretsService, "qm-secret:" + id});
    return it == keychain->items.end() ? "<none>" : it->second;
  }
};

}  // namespace

TEST(SecretStore, NameAndValueRules) {
  const std::string ok6 = "abcdef";
  struct {
    const char* what;
    std::string name;
    std::string value;
    std::string error;  // empty: stored under the trimmed name
  } cases[] = {
      {"5-character name", "abcde", "value", "secret name must match ^[a-zA-Z0-9_./-]{6,256}$"},
      {"6-character name", "abcdef", "value", ""},
      {"256-character name", std::string(256, 'n'), "value", ""},
      {"257-character name", std::string(257, 'n'), "value", "secret name must match ^[a-zA-Z0-9_./-]{6,256}$"},
      {"space inside", "abc def", "value", "secret name must match ^[a-zA-Z0-9_./-]{6,256}$"},
      {"every allowed sign", "a_b.c/d-E9", "value", ""},
      {"spaces around", "  github-token \t", "value", ""},
      {"multi-byte name", "tökenname", "value", "secret name must match ^[a-zA-Z0-9_./-]{6,256}$"},
      {"3-byte value", ok6, "abc", "secret value must be between 4 and 2560 bytes"},
      {"4-byte value", ok6, "abcd", ""},
      {"2560-byte value", ok6, std::string(2560, 'v'), ""},
      {"2561-byte value", ok6, std::string(2561, 'v'), "secret value must be between 4 and 2560 bytes"},
      {"two 2-byte characters are 4 bytes", ok6, "éé", ""},
      {"one 2-byte character and one byte are 3", ok6, "éa", "secret value must be between 4 and 2560 bytes"},
      {"value spaces count", ok6, "  a ", ""},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    auto s = f.store->Upsert(f.ctx, {c.name, c.value, "d", ""});
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.what << ": " << s.error().text();
      auto got = f.store->Get(f.ctx, c.name);
      ASSERT_TRUE(got && *got) << c.what;
      EXPECT_EQ((*got)->name, TrimSpace(c.name)) << c.what;
      EXPECT_EQ((*got)->value.Reveal(), c.value) << c.what;
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().text(), c.error) << c.what;
      EXPECT_EQ(f.IndexText(), "<missing>") << c.what;
      EXPECT_EQ(f.keychain->calls, 0) << c.what;
    }
  }
}

TEST(SecretStore, UpsertRenameAndConflicts) {
  StoreFixture f;
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"secret-a", "value-a", "first", ""}));
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"secret-c", "value-c", "other", ""}));
  std::string idA = f.IdOf("secret-a");
  EXPECT_EQ(f.ItemOf(idA), "value-a");

  // Same name again: same id, new value and description.
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"secret-a", "value-a2", "second", ""}));
  EXPECT_EQ(f.IdOf("secret-a"), idA);
  EXPECT_EQ(f.ItemOf(idA), "value-a2");

  // Rename onto another stored secret: refused, nothing changes.
  std::string before = f.IndexText();
  auto clash = f.store->Upsert(f.ctx, {"secret-c", "value-x", "x", "secret-a"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "secret with name \"secret-c\" already exists");
  EXPECT_EQ(f.IndexText(), before);
  EXPECT_EQ(f.ItemOf(idA), "value-a2");

  // Rename to a free name keeps the id and the item; the old row goes.
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"secret-b", "value-b", "renamed", " secret-a "}));
  EXPECT_EQ(f.IdOf("secret-b"), idA);
  EXPECT_EQ(f.ItemOf(idA), "value-b");
  auto list = f.store->List(f.ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "secret-b");
  EXPECT_EQ((*list)[1].name, "secret-c");
  EXPECT_TRUE((*list)[0].value.Reveal().empty());
  EXPECT_EQ((*list)[0].source, "local");

  // An unknown previous name is a plain upsert of the name.
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"secret-d", "value-d", "", "no-such-name"}));
  EXPECT_NE(f.IdOf("secret-d"), idA);
}

TEST(SecretStore, GetPrunesRowsWhoseItemIsGoneAndDeleteIsQuiet) {
  StoreFixture f;
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"github-token", "ghp_value", "gh", ""}));
  std::string id = f.IdOf("github-token");
  {
    std::lock_guard lk(f.keychain->mu);
    f.keychain->items.clear();  // the user removed the item
  }
  auto got = f.store->Get(f.ctx, "github-token");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.IndexText(), "{\"version\":1,\"secretsByName\":{}}");

  // A keychain failure is no absence: the row stays.
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"github-token", "ghp_value", "gh", ""}));
  f.keychain->failWith = "keychain locked";
  auto failed = f.store->Get(f.ctx, "github-token");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "failed to load quillmar secret value for \"github-token\": ERROR_READING_SECRET: failed to retrieve data "
            "from keyring: keychain locked");
  EXPECT_NE(f.IndexText().find("github-token"), std::string::npos);
  f.keychain->failWith.reset();

  std::string before = f.IndexText();
  EXPECT_TRUE(f.store->Delete(f.ctx, "never-stored"));
  EXPECT_EQ(f.IndexText(), before);
  auto empty = f.store->Delete(f.ctx, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "secret name is required");
  EXPECT_TRUE(f.store->Delete(f.ctx, "github-token"));
  EXPECT_EQ(f.IndexText(), "{\"version\":1,\"secretsByName\":{}}");
  EXPECT_TRUE(f.keychain->items.empty());
}

TEST(SecretStore, IndexLoadAndSave) {
  struct {
    const char* what;
    const char* file;  // null: no file
    std::string error;
    size_t rows;
  } cases[] = {
      {"missing file", nullptr, "", 0},
      {"version 2", R"({"version":2,"secretsByName":{}})", "ERROR_PARSING_INDEX: unsupported secrets index version 2",
       0},
      {"no version", R"({"secretsByName":{}})", "ERROR_PARSING_INDEX: unsupported secrets index version 0", 0},
      {"null file", "null", "ERROR_PARSING_INDEX: unsupported secrets index version 0", 0},
      {"null table", R"({"version":1,"secretsByName":null})", "", 0},
      {"keys in other case",
       R"({"VERSION":1,"SecretsByName":{"abcdef":{"ID":"x","Description":"d","UPDATEDAT":"t"}},"extra":1})", "", 1},
      {"not JSON", "{", "ERROR_PARSING_INDEX: failed to parse secrets index: ", 0},
      {"wrong shape", "[]", "ERROR_PARSING_INDEX: failed to parse secrets index: ", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path + "/secrets-index.json";
    if (c.file) std::ofstream(path) << c.file;
    auto idx = QuillmarSecretsIndexStore(path).Load();
    if (c.error.empty()) {
      ASSERT_TRUE(idx) << c.what << ": " << idx.error().text();
      EXPECT_EQ(idx->version, 1) << c.what;
      EXPECT_EQ(idx->secretsByName.size(), c.rows) << c.what;
    } else {
      ASSERT_FALSE(idx) << c.what;
      EXPECT_EQ(idx.error().text().rfind(c.error, 0), 0u) << c.what << ": " << idx.error().text();
    }
  }

  // Every store operation fails around the index's message.
  StoreFixture f;
  std::filesystem::create_directories(f.dir.path + "/state/helper");
  std::ofstream(f.indexPath) << R"({"version":2})";
  auto list = f.store->List(f.ctx);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(),
            "failed to load quillmar secrets index: ERROR_PARSING_INDEX: unsupported secrets index version 2");
  EXPECT_FALSE(f.store->Upsert(f.ctx, {"abcdef", "abcd", "", ""}));
  EXPECT_FALSE(f.store->Get(f.ctx, "abcdef"));
  EXPECT_FALSE(f.store->Delete(f.ctx, "abcdef"));

  // Saving: compact, names sorted, folder 0700 (also when it existed), file
  // 0600, no temporary file left.
  TempDir out;
  std::string dirPath = out.path + "/helper";
  std::filesystem::create_directories(dirPath);
  ::chmod(dirPath.c_str(), 0755);
  QuillmarSecretsIndex idx = NewQuillmarSecretsIndex();
  idx.secretsByName["zeta-name"] = {"2", "<z>", "2026-01-01T00:00:00.5Z"};
  idx.secretsByName["Alpha-name"] = {"1", "a", "2026-01-01T00:00:00Z"};
  QuillmarSecretsIndexStore st(dirPath + "/secrets-index.json");
  ASSERT_TRUE(st.Save(&idx));
  EXPECT_EQ(
      *core::ReadWholeFile(st.path()),
      R"({"version":1,"secretsByName":{"Alpha-name":{"id":"1","description":"a","updatedAt":"2026-01-01T00:00:00Z"},)"
      R"("zeta-name":{"id":"2","description":"\u003cz\u003e","updatedAt":"2026-01-01T00:00:00.5Z"}}})");
  EXPECT_EQ(ModeOf(dirPath), 0700u);
  EXPECT_EQ(ModeOf(st.path()), 0600u);
  EXPECT_EQ(Names(dirPath), std::vector<std::string>{"secrets-index.json"});
  auto nilSave = st.Save(nullptr);
  ASSERT_FALSE(nilSave);
  EXPECT_EQ(nilSave.error().text(), "ERROR_PARSING_INDEX: secrets index is nil");

  // A failing rename (the target is a non-empty folder) leaves no temporary file.
  TempDir blocked;
  std::filesystem::create_directories(blocked.path + "/secrets-index.json/inside");
  auto failed = QuillmarSecretsIndexStore(blocked.path + "/secrets-index.json").Save(&idx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("failed to replace secrets index: rename ", 0), 0u) << failed.error().text();
  EXPECT_EQ(Names(blocked.path), std::vector<std::string>{"secrets-index.json"});
}

TEST(SecretStore, ConcurrentUpsertsThroughTwoStoresLoseNoRow) {
  StoreFixture f;
  auto second = NewQuillmarSecretStoreAt(f.indexPath, f.keychain);
  constexpr int kPerStore = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPerStore; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(f.store->Upsert(f.ctx, {"first-" + std::to_string(i), "value", "", ""}));
    });
    threads.emplace_back([&, i] {
      ASSERT_TRUE(second->Upsert(f.ctx, {"second-" + std::to_string(i), "value", "", ""}));
    });
  }
  for (auto& t : threads) t.join();
  auto list = f.store->List(f.ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u * kPerStore);
}

// Another helper on the state folder holds the lock beside the index: a
// change waits for it without touching the keychain, gives up with its
// context, and otherwise reads the index again once it holds the lock,
// keeping the row the other helper wrote meanwhile.
TEST(SecretStore, ChangesWaitForAnotherHelpersLockAndKeepItsRows) {
  StoreFixture f;
  ASSERT_TRUE(f.store->Upsert(f.ctx, {"mine-name", "value", "", ""}));
  EXPECT_EQ(ModeOf(f.indexPath + ".lock"), 0600u);
  auto keychainCalls = [&] {
    std::lock_guard lk(f.keychain->mu);
    return f.keychain->calls;
  };
  {
    auto other = core::LockBeside(f.indexPath);
    ASSERT_TRUE(other);
    const int before = keychainCalls();
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(50));
    auto late = f.store->Upsert(ctx, {"late-name", "value", "", ""});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "context deadline exceeded");
    EXPECT_EQ(keychainCalls(), before);
    cancel();
  }
  core::Status got;
  EXPECT_TRUE(testsupport::ChangeWhileAnotherHelperHoldsTheLock(
      f.indexPath,
      [&] {
        got = f.store->Upsert(f.ctx, {"added-name", "value", "", ""});
      },
      [&] {
        QuillmarSecretsIndexStore index(f.indexPath);
        auto idx = index.Load();
        ASSERT_TRUE(idx);
        idx->secretsByName["theirs-name"] = {"their-id", "", "2026-01-01T00:00:00Z"};
        ASSERT_TRUE(index.Save(&*idx));
      }));
  ASSERT_TRUE(got) << got.error().text();
  auto list = f.store->List(f.ctx);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"added-name", "mine-name", "theirs-name"}));
}

TEST(SecretsServer, ListSummaries) {
  struct {
    const char* what;
    std::vector<std::string> stored;  // name=description
    std::vector<std::string> required;
    std::vector<std::string> want;  // name|description|required|configured
  } cases[] = {
      {"nothing stored", {}, {"github-token"}, {"github-token||1|0"}},
      {"required first, then the rest by name",
       {"secret-b=B", "secret-a=A"},
       {"secret-c", "secret-a"},
       {"secret-c||1|0", "secret-a|A|1|1", "secret-b|B|0|1"}},
      {"duplicates kept", {"secret-a=A"}, {"secret-a", "secret-a"}, {"secret-a|A|1|1", "secret-a|A|1|1"}},
      {"blanks never match", {"secret-a=A"}, {" secret-a"}, {" secret-a||1|0", "secret-a|A|0|1"}},
      {"no required names", {"secret-b=B", "secret-a=A"}, {}, {"secret-a|A|0|1", "secret-b|B|0|1"}},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    for (const auto& s : c.stored) {
      auto eq = s.find('=');
      ASSERT_TRUE(f.store->Upsert(f.ctx, {s.substr(0, eq), "value", s.substr(eq + 1), ""}));
    }
    SecretsServer server(f.store);
    auto out = server.ListSecrets(f.ctx, ListSecretsParams{c.required});
    ASSERT_TRUE(out) << c.what;
    std::vector<std::string> got;
    for (const auto& s : out->secrets)
      got.push_back(s.name + "|" + s.description + "|" + (s.isRequired ? "1" : "0") + "|" +
                    (s.isConfigured ? "1" : "0"));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(SecretsServer, ErrorTexts) {
  StoreFixture f;
  SecretsServer server(f.store);
  auto up = server.UpsertSecret(f.ctx, UpsertSecretParams{"abcdef", "abc", "", std::nullopt});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "failed to upsert quillmar secret: secret value must be between 4 and 2560 bytes");
  auto get = server.GetSecret(f.ctx, GetSecretParams{" never-stored "});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text(), "quillmar secret \" never-stored \" not found");
  auto del = server.DeleteSecret(f.ctx, DeleteSecretParams{""});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "failed to delete quillmar secret: secret name is required");
  ASSERT_TRUE(server.UpsertSecret(f.ctx, UpsertSecretParams{" stored-name ", "s3cret-value", "d", std::nullopt}));
  auto ok = server.GetSecret(f.ctx, GetSecretParams{"stored-name"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(core::DumpJson(core::ToJson(*ok)), R"({"name":"stored-name","value":"s3cret-value","description":"d"})");
}

// A NUL in a secret's name is refused before the index or the keychain is
// read (the name's own rule where it has one, else -32602 naming the key); a
// NUL in a value is the user's data and is stored as it is.
TEST(SecretsServer, NamesHoldingANULAreRefusedValuesAreNot) {
  StoreFixture f;
  SecretsServer server(f.store);
  ASSERT_TRUE(server.UpsertSecret(f.ctx, UpsertSecretParams{"stored-name", "s3cret-value", "d", std::nullopt}));
  const std::string before = f.IndexText();
  const int calls = f.keychain->calls;
  const std::string nul("\0x", 2);
  struct {
    const char* what;
    std::function<core::Error()> call;
    int64_t code;
    std::string message;
  } cases[] = {
      {"upsert name",
       [&] {
         return server.UpsertSecret(f.ctx, UpsertSecretParams{"stored-name" + nul, "value", "", std::nullopt}).error();
       },
       -32603, "failed to upsert quillmar secret: secret name must match ^[a-zA-Z0-9_./-]{6,256}$"},
      {"upsert previousName",
       [&] {
         return server.UpsertSecret(f.ctx, UpsertSecretParams{"other-name", "value", "", "stored-name" + nul}).error();
       },
       -32602, "previousName must not contain NUL"},
      {"get", [&] { return server.GetSecret(f.ctx, GetSecretParams{"stored-name" + nul}).error(); }, -32602,
       "name must not contain NUL"},
      {"delete", [&] { return server.DeleteSecret(f.ctx, DeleteSecretParams{"stored-name" + nul}).error(); }, -32602,
       "name must not contain NUL"},
  };
  for (const auto& c : cases) {
    core::Error e = c.call();
    ASSERT_FALSE(e.ok()) << c.what;
    auto wire = api::errorToWire(e).AsWire();
    ASSERT_TRUE(wire.has_value()) << c.what;
    EXPECT_EQ(wire->code, c.code) << c.what;
    EXPECT_EQ(wire->message, c.message) << c.what;
  }
  EXPECT_EQ(f.IndexText(), before);
  EXPECT_EQ(f.keychain->calls, calls);

  const std::string value = "va" + nul + "ue";
  ASSERT_TRUE(server.UpsertSecret(f.ctx, UpsertSecretParams{"stored-name", value, "d", std::nullopt}));
  auto got = server.GetSecret(f.ctx, GetSecretParams{"stored-name"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->value, value);
}

TEST(SecretValue, EveryPrintingPathIsRedacted) {
  const std::string clear = "hunter2-clear-text";
  SecretValue v(clear);
  Secret s{"name-one", v, "desc", "local"};
  std::ostringstream os;
  os << v << " " << *&v;
  std::vector<std::pair<std::string, std::string>> printed = {
      {"stream", os.str()},
      {"String", v.String()},
      {"value as JSON", core::DumpJson(core::ToJson(v))},
      {"record as JSON", core::DumpJson(core::ToJson(s))},
      {"GoogleTest printer", ::testing::PrintToString(v)},
      {"GoogleTest printer inside an optional", ::testing::PrintToString(std::make_optional(v))},
      {"GoogleTest printer of the record", ::testing::PrintToString(s)},
      {"GoogleTest printer of the store's request",
       ::testing::PrintToString(UpsertSecretRequest{"name-one", clear, "", ""})},
  };
  for (const auto& [how, text] : printed) {
    EXPECT_EQ(text.find(clear), std::string::npos) << how;
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << how;
  }
  EXPECT_EQ(core::DumpJson(core::ToJson(s)),
            R"({"name":"name-one","value":"[REDACTED]","description":"desc","source":"local"})");
  EXPECT_EQ(v.Reveal(), clear);
}

// ---------------------------------------------------------------- keyring store

TEST(KeyringStore, CodecsAndServerSecretsTexts) {
  auto keychain = std::make_shared<MapKeychain>();
  auto store = NewKeyringSecretsServerStore(keychain);
  core::Context ctx;
  auto item = [&](const std::string& key) -> std::string& { return keychain->items[{kMCPOAuthService, key}]; };

  // No item: absent, no error; deleting it succeeds.
  auto none = store->Load(ctx, "https://a.example/mcp");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store->Delete(ctx, "https://a.example/mcp"));

  ASSERT_TRUE(store->Save(ctx, "empty", ServerSecrets{}));
  EXPECT_EQ(item("empty"), "{}");

  ServerSecrets full;
  full.oauth =
      OAuthData{"at<&>", "Bearer", "",
                OAuthTime::At(core::TimePoint(std::chrono::seconds(1767268800)) + std::chrono::milliseconds(120), 3600),
                OAuthConfig{"cid", "", "https://a/auth", "https://a/token", 1}};
  full.metadata["k"] = "v";
  ASSERT_TRUE(store->Save(ctx, "full", full));
  EXPECT_EQ(item("full"),
            R"({"oauth":{"access_token":"at\u003c\u0026\u003e","token_type":"Bearer","refresh_token":"",)"
            R"("expiry":"2026-01-01T13:00:00.12+01:00","config":{"client_id":"cid","client_secret":"",)"
            R"("auth_url":"https://a/auth","token_url":"https://a/token","auth_style":1}},"metadata":{"k":"v"}})");
  auto back = store->Load(ctx, "full");
  ASSERT_TRUE(back && *back && (*back)->oauth);
  EXPECT_EQ((*back)->oauth->expiry, full.oauth->expiry);
  EXPECT_EQ((*back)->oauth->config.authStyle, 1);

  ServerSecrets zero;
  zero.oauth = OAuthData{};
  ASSERT_TRUE(store->Save(ctx, "zero", zero));
  EXPECT_NE(item("zero").find(R"("expiry":"0001-01-01T00:00:00Z")"), std::string::npos) << item("zero");
  EXPECT_EQ(item("zero").find("auth_style"), std::string::npos);
  auto zeroBack = store->Load(ctx, "zero");
  ASSERT_TRUE(zeroBack && *zeroBack && (*zeroBack)->oauth);
  EXPECT_TRUE((*zeroBack)->oauth->expiry.IsZero());

  struct {
    const char* text;
    bool hasOAuth;
    const char* error;  // prefix; null: loads
  } loads[] = {
      {"{}", false, nullptr},
      {R"({"oauth":null})", false, nullptr},
      {R"({"oauth":{"access_token":"x"},"unknown":1})", true, nullptr},
      {"not json", false, "ERROR_PARSING_SECRET: failed to unmarshal secret: "},
      {R"({"oauth":{"expiry":"yesterday"}})", false, "ERROR_PARSING_SECRET: failed to unmarshal secret: "},
      {R"({"oauth":{"expiry":"0001-01-01T00:00:00.000Z"}})", true, nullptr},
      {R"({"oauth":{"expiry":"2026-03-01T10:00:00.5-07:30"}})", true, nullptr},
  };
  for (const auto& c : loads) {
    item("probe") = c.text;
    auto got = store->Load(ctx, "probe");
    if (!c.error) {
      ASSERT_TRUE(got && *got) << c.text;
      EXPECT_EQ((*got)->oauth.has_value(), c.hasOAuth) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    }
  }

  // The raw-text codec keeps any text, the empty one included.
  auto raw = NewRawStringKeyringStore<std::string>(kUserSecretsService, keychain);
  for (std::string text : {std::string(), std::string(" \n padded \t"), std::string("\0bin\xff", 5)}) {
    ASSERT_TRUE(raw.Save(ctx, "raw", text));
    auto got = raw.Load(ctx, "raw");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, text);
  }
}

TEST(KeyringStore, NewServerKey) {
  struct {
    std::string url, id, want, error;
  } cases[] = {
      {"https://mcp.example.com/mcp/", "ignored", "https://mcp.example.com/mcp/", ""},
      {"HTTPS://Example.com", "", "HTTPS://Example.com", ""},
      {"/relative/absolute-path", "", "/relative/absolute-path", ""},
      {"", "github", "mcp-server:github", ""},
      {"example.com/mcp", "github", "", "invalid server URL: parse \"example.com/mcp\": invalid URI for request"},
      {"", "", "", "either server URL or server ID is required"},
  };
  for (const auto& c : cases) {
    auto k = NewServerKey(c.url, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.url << ": " << k.error().text();
      EXPECT_EQ(*k, c.want);
    } else {
      ASSERT_FALSE(k) << c.url;
      EXPECT_EQ(k.error().text(), c.error);
    }
  }
}

TEST(KeyringStore, CallsAreRacedAgainstTheContext) {
  // A context that has already ended never reaches the keychain.
  {
    auto keychain = std::make_shared<MapKeychain>();
    auto store = NewRawStringKeyringStore<std::string>(kUserSecretsService, keychain);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel();
    auto s = store.Save(ctx, "k", "v");
    auto l = store.Load(ctx, "k");
    auto d = store.Delete(ctx, "k");
    ASSERT_FALSE(s);
    ASSERT_FALSE(l);
    ASSERT_FALSE(d);
    for (const auto& e : {s.error(), l.error(), d.error()}) EXPECT_EQ(e.text(), "context canceled");
    EXPECT_EQ(keychain->calls, 0);
  }
  // A set that outlasts the deadline: the caller is answered at the deadline,
  // and the set still happens afterwards.
  {
    auto keychain = std::make_shared<mcptest::BlockingKeychain>();
    auto store = NewRawStringKeyringStore<std::string>(kUserSecretsService, keychain);
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(50));
    auto s = store.Save(ctx, "k", "late");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "failed to save secrets to keyring: context deadline exceeded");
    EXPECT_TRUE(s.error().Is(core::ErrDeadlineExceeded()));
    EXPECT_EQ(keychain->Started(), 1);
    keychain->Release();
    ASSERT_TRUE(keychain->WaitCompleted(1));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(keychain->mu);
        if (keychain->items.count({kUserSecretsService, "k"})) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lk(keychain->mu);
    EXPECT_EQ((keychain->items[{kUserSecretsService, "k"}]), "late");
    cancel();
  }
  // An outcome that arrives as the context ends is replaced by its error.
  {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    auto r = RunWithContext<int>(ctx, [cancel = cancel]() -> core::Result<int> {
      cancel();
      return 7;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
  }
  // A context that can never end waits for the outcome.
  {
    auto r = RunWithContext<int>(core::Context(), []() -> core::Result<int> { return 7; });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
  }
}

TEST(KeyringStore, TokenTimesKeepTheirZone) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2026-03-01T10:00:00.5-07:30", "2026-01-01T00:00:00Z",
                           "2026-01-01T00:00:00.123456789+05:45"}) {
    auto t = OAuthTime::Parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->Format(), text);
  }
  EXPECT_FALSE(OAuthTime::Parse("0001-01-01T00:00:00+01:00"));  // not the zero time, and out of range
  // A token received by this process carries the local zone.
  testsupport::EnvGuard env;
  env.Set("TZ", "XYZ-05:45");
  tzset();
  auto local = OAuthTime::Local(core::TimePoint(std::chrono::seconds(1767225600)) + std::chrono::microseconds(250));
  EXPECT_EQ(local.Format(), "2026-01-01T05:45:00.00025+05:45");
  env.Set("TZ", std::nullopt);
  tzset();
}

TEST(SecretStore, WaitingBehindASlowChangeEndsWithTheContext) {
  TempDir dir;
  auto keychain = std::make_shared<mcptest::BlockingKeychain>();
  auto store = NewQuillmarSecretStoreAt(dir.path + "/secrets-index.json", keychain);
  std::thread first([&] { EXPECT_TRUE(store->Upsert(core::Context(), {"first-name", "value", "", ""})); });
  for (int i = 0; i < 500 && keychain->Started() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(keychain->Started(), 1);
  // The second change waits for the first one's lock, and gives up at its deadline.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(50));
  auto second = store->Upsert(ctx, {"second-name", "value", "", ""});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "context deadline exceeded");
  EXPECT_EQ(keychain->Started(), 1);
  keychain->Release();
  first.join();
  ASSERT_TRUE(store->Upsert(core::Context(), {"second-name", "value", "", ""}));
  auto list = store->List(core::Context());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  cancel();
}
