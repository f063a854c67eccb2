// Hub names, inference rules and addresses of local inference.
#include <gtest/gtest.h>

#include "core/json.h"
#include "models/localinference/localinference.h"

namespace li = quillmar::models::localinference;
using quillmar::core::Json;

// Covers the pure text rules of local inference: turning pasted links into repository ids, judging
// remote paths, reading family, quantization and size out of names and metadata, and building hub
// addresses. The tests are tables of input and expected output and need neither a server nor a
// file. The last two combine the rules, first filtering a file tree and then turning a complete
// hub record into a model, so a change in one rule can surface there too.
TEST(LocalInferenceNames, RepoIDNormalisation) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"  owner/name  ", "owner/name"},
      {"https://huggingface.co/models/owner/name/tree/main", "owner/name"},
      {"https://hub.example/owner/name/", "owner/name"},
      {"owner/name/resolve/main/config.json", "owner/name"},
      {"models/Owner/Name", "Owner/Name"},
      {"single", nullptr},
      {"a/b/c", nullptr},
      {"a/..", nullptr},
      {"a/b c", nullptr},
      {"a/b:c", nullptr},
      {"a/", nullptr},
      {"   ", nullptr},
      {"a/b?x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = li::NormalizeHuggingFaceRepoID(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The message reads *got, which is valid because the stream is evaluated only when the check
      // fails, and then got holds a value.
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
}

TEST(LocalInferenceNames, RemoteFilePaths) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"weights/model-00001-of-00002.safetensors", true},
      {"config.json", true},
      {"", false},
      {"/etc/passwd", false},
      {"a/../b", false},
      {"a\\b", false},
      {"a//b", false},
      {"./a", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(li::NormalizeRemoteFilePath(c.in).has_value(), c.ok) << c.in;
}

TEST(LocalInferenceNames, TagsFamilyQuantizationParameters) {
  // Duplicates are found without regard to case and the first spelling is kept. Blank and license
  // tags are dropped.
  EXPECT_EQ(li::CompactSearchTags({"MLX", "mlx", "license:mit", " ", "text-generation"}),
            (std::vector<std::string>{"MLX", "text-generation"}));
  std::vector<std::string> many{"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  // Nine distinct tags go in, so the ninth is cut.
  EXPECT_EQ(li::CompactSearchTags(many).size(), 8u);

  // The sources are tried in order: model_type, architectures, tags, then the first word of the
  // name. Tags such as mlx and safetensors say nothing about the family and are passed over.
  EXPECT_EQ(li::InferModelFamily(Json{{"model_type", "qwen3"}}, {"llama"}, "X"), "qwen3");
  EXPECT_EQ(li::InferModelFamily(Json{{"architectures", Json::array({"LlamaForCausalLM"})}}, {}, "X"),
            "LlamaForCausalLM");
  EXPECT_EQ(li::InferModelFamily(Json::object(), {"mlx", "safetensors", "llama"}, "X"), "llama");
  EXPECT_EQ(li::InferModelFamily(Json::object(), {"MLX"}, "Phi 3 mini"), "Phi");

  struct Q {
    const char* repo;
    // NVFP4 is tested before the bit count, so a name with both yields NVFP4. The other spellings
    // are brought to one form, and bf16 is not recognised.
    const char* want;
  } qs[] = {{"o/m-NVFP4-4bit", "NVFP4"}, {"o/m-mxfp4", "MXFP4"}, {"o/m-4-bit", "4-bit"},
            {"o/m-8bit", "8-bit"},       {"o/m-fp16", "FP16"},   {"o/m-bf16", ""}};
  for (const auto& q : qs) EXPECT_EQ(li::InferQuantization(q.repo, {}), q.want) << q.repo;

  struct P {
    const char* text;
    // A3B beside 30B is the active share. In x-7B-A7B both figures agree, so the active part is
    // left out. The 3 in phi3 has no unit and yields nothing.
    const char* want;
  } ps[] = {{"Qwen3-30B-A3B-4bit", "30B / 3B active"},
            {"SmolLM-135M", "135M"},
            {"phi3-mini", ""},
            {"m-1.5b", "1.5B"},
            {"x-7B-A7B", "7B"}};
  for (const auto& p : ps) EXPECT_EQ(li::InferParameterSizeFromText(p.text), p.want) << p.text;

  struct C {
    int64_t n;
    // The unit is picked before rounding, which is why 999999999 reads 1000M and not 1B. Below ten
    // one decimal is kept and a trailing .0 removed: 9.96 rounds to 10.0 and becomes 10B.
    const char* want;
  } cs[] = {{7241748480, "7.2B"}, {999999, "999999"}, {1500000, "1.5M"},  {999999999, "1000M"},
            {12500000000, "12B"}, {7000000000, "7B"}, {9960000000, "10B"}};
  for (const auto& c : cs) EXPECT_EQ(li::FormatParameterCount(c.n), c.want) << c.n;
}

TEST(LocalInferenceNames, ContextWindowAndGated) {
  // Accepts a number in text and a whole number written as a float. A zero is skipped in favour of
  // the next key, and text with a unit gives 0.
  EXPECT_EQ(li::InferContextWindow(Json{{"max_position_embeddings", "32768"}}), 32768);
  EXPECT_EQ(li::InferContextWindow(Json{{"max_position_embeddings", 0}, {"seq_length", 4096}}), 4096);
  EXPECT_EQ(li::InferContextWindow(Json::parse(R"({"context_length": 131072.0})")), 131072);
  EXPECT_EQ(li::InferContextWindow(Json{{"max_position_embeddings", "12k"}}), 0);

  // Gated is the reading for a present value other than false, null, blank or the words false and
  // none, which are compared after trimming and without case.
  for (const char* g : {"true", "\"auto\"", "\"manual\"", "1", "{}"})
    EXPECT_TRUE(li::HuggingFaceGated(Json::parse(g))) << g;
  for (const char* g : {"false", "null", "\"\"", "\"False\"", "\" None \""})
    EXPECT_FALSE(li::HuggingFaceGated(Json::parse(g))) << g;
}

TEST(LocalInferenceNames, HubAddresses) {
  struct Case {
    const char* base;
    const char* path;
    std::map<std::string, std::string> query;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9/hub/",
       "/api/models",
       {{"search", "llama instruct"},
        {"filter", "mlx"},
        {"sort", "downloads"},
        {"direction", "-1"},
        {"limit", "25"},
        {"full", "1"}},
       "http://127.0.0.1:9/hub/api/"
       "models?direction=-1&filter=mlx&full=1&limit=25&search=llama+instruct&sort=downloads"},
      {"http://h/?token=a&full=0", "/api/models/o/n", {{"full", "1"}}, "http://h/api/models/o/n?full=1&token=a"},
      {"https://h",
       "/o/n/resolve/main/dir/a b#?.safetensors",
       {},
       "https://h/o/n/resolve/main/dir/a%20b%23%3F.safetensors"},
  };
  for (const auto& c : cases) {
    auto got = li::HubURL(c.base, c.path, c.query);
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want);
  }
  // %zz is not a valid escape, so the base is refused instead of being passed on.
  auto bad = li::HubURL("http://h/%zz", "/x", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("invalid Hugging Face base URL: ", 0), 0u) << bad.error().text();

  EXPECT_EQ(li::HuggingFaceModelURL("o w/n;1"), "https://huggingface.co/o%20w/n%3B1");
  EXPECT_EQ(li::HuggingFaceAvatarURL("owner/name"), "https://huggingface.co/api/avatars/owner");
  EXPECT_EQ(li::HumanModelName("  Llama-3_instruct  "), "Llama 3 instruct");
  EXPECT_EQ(li::HumanModelName(""), "Hugging Face model");
}

// Of the eight entries three remain, in the order of the tree. Dropped are the folder, the README,
// two paths that break the path rules and the tokenizer of size 0.
TEST(LocalInferenceNames, FileTreeListing) {
  auto tree = Json::parse(R"([
    {"type":"directory","path":"weights"},
    {"type":"file","path":"README.md","size":10},
    {"type":"file","path":"/config.json","size":10},
    {"type":"file","path":"../config.json","size":10},
    {"type":"file","path":"tokenizer.json","size":0},
    {"type":"file","path":"weights/model-00001-of-00002.safetensors","size":0,"lfs":{"size":5}},
    {"type":"file","path":"config.json","size":7},
    {"type":"file","path":".hidden.safetensors","size":3}
  ])");
  auto files = li::MatchingFilesFromTree(tree);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "weights/model-00001-of-00002.safetensors");
  // The plain size is 0, and the size from the lfs object is taken instead.
  EXPECT_EQ((*files)[0].size, 5);
  EXPECT_EQ((*files)[1].path, "config.json");
  EXPECT_EQ((*files)[2].path, ".hidden.safetensors");  // dot names match the glob
  // The tree must be an array; an object is an error and not an empty list.
  EXPECT_FALSE(li::MatchingFilesFromTree(Json::object()));
}

// modelId outranks id and is trimmed, and the author outranks the owner in the id as provider.
TEST(LocalInferenceNames, HubRecordToModel) {
  auto rec = li::DecodeHubModel(Json::parse(R"({
    "id":"ignored/x","modelId":" mlx-community/Qwen3-30B-A3B-4bit ","author":"Qwen",
    "tags":["mlx","safetensors","text-generation","license:apache-2.0"],
    "gated":"auto","config":{"model_type":"qwen3_moe","max_position_embeddings":40960},
    "safetensors":{"parameters":{"BF16":1000000000,"U32":2000000000}},
    "siblings":[{"rfilename":"model.safetensors","size":100},{"rfilename":"README.md","size":5},
                {"rfilename":"sub/tokenizer.json","lfs":{"size":7}}]})"));
  ASSERT_TRUE(rec);
  auto m = li::ModelFromHuggingFaceResult(*rec);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "mlx-community/Qwen3-30B-A3B-4bit");
  EXPECT_EQ(m->name, "Qwen3 30B A3B 4bit");
  EXPECT_EQ(m->provider, "Qwen");
  EXPECT_EQ(m->family, "qwen3_moe");
  EXPECT_EQ(m->quantization, "4-bit");
  // The parameter counts add up to 1e9 + 2e9 = 3B, and this total outranks the 30B in the name.
  EXPECT_EQ(m->parameterSize, "3B");
  EXPECT_EQ(m->contextWindow, 40960);
  // 100 for the weights plus 7 from the tokenizer's lfs size; the README does not count.
  EXPECT_EQ(m->downloadBytes, 107);
  EXPECT_TRUE(m->gated);
  EXPECT_EQ(m->tags, (std::vector<std::string>{"mlx", "safetensors", "text-generation"}));

  rec->isPrivate = true;
  EXPECT_FALSE(li::ModelFromHuggingFaceResult(*rec));
  // A record without an id gives no model, just like a private one.
  EXPECT_FALSE(li::ModelFromHuggingFaceResult(li::HubModel{}));
}
