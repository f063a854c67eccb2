// The skills listing: agent skills are folders holding a "SKILL.md" whose
// YAML front matter names and describes the skill. Skills are found under the
// user's folders and under each workspace folder; every call scans the disk
// afresh and only reads.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "lsp/protocol.h"

namespace quillmar::agents {

struct ListSkillsParams {
  static constexpr const char* kTypeName = "handler.ListSkillsParams";
  static auto Fields() { return std::make_tuple(); }
};

struct SkillSummary {
  static constexpr const char* kTypeName = "handler.SkillSummary";
  std::string name;         // from the front matter, trimmed, case as written
  std::string description;  // trimmed, may be empty
  std::string location;     // "user" or "workspace"
  std::string dirPath;      // absolute path of the skill's folder
  static auto Fields() {
    return std::make_tuple(
        core::Field("name", &SkillSummary::name), core::Field("description", &SkillSummary::description),
        core::Field("location", &SkillSummary::location), core::Field("dir_path", &SkillSummary::dirPath));
  }
};

struct ListSkillsOutput {
  static constexpr const char* kTypeName = "handler.ListSkillsOutput";
  std::vector<SkillSummary> skills;  // [] when there are none, never null
  static auto Fields() { return std::make_tuple(core::Field("skills", &ListSkillsOutput::skills)); }
};

// A folder whose sub-folders are skills.
struct SkillRoot {
  std::string dir;
  std::string location;  // "user" or "workspace"
  bool operator==(const SkillRoot&) const = default;
};

// The roots, in the order in which later ones win a name clash:
// <home>/.claude/skills and <config>/quillmar/skills ("user"), then for each
// workspace path <ws>/.claude/skills and <ws>/.quillmar/skills ("workspace").
// Empty home, configuration folder or workspace paths add no root.
std::vector<SkillRoot> SkillRoots(const std::string& home, const std::string& configDir,
                                  const std::vector<std::string>& workspacePaths);

// The skills of the roots: every real sub-folder (not a symbolic link) with a
// readable front matter, one per lower-cased name (a later root or a later
// folder wins), sorted by lower-cased name. Unreadable roots, folders and
// files are skipped silently.
std::vector<SkillSummary> DiscoverSkills(const std::vector<SkillRoot>& roots);

struct SkillFrontmatter {
  std::string name;
  std::string description;
  bool found = false;
};

// At most this many bytes of front matter are accepted (counted from the
// opening "---" through the closing one, one byte per line ending).
inline constexpr size_t kMaxSkillFrontmatter = 65536;

// Reads the front matter of a "SKILL.md": a regular file (not a symbolic
// link) whose first line trims to "---", up to a line that trims to "---",
// within kMaxSkillFrontmatter bytes.
SkillFrontmatter ReadSkillFrontmatter(const std::string& path);

// Decodes front-matter text as YAML with the keys "name" and "description";
// found when it decodes and the trimmed name is not empty.
SkillFrontmatter ParseSkillFrontmatter(const std::string& text);

// The answer to "quillmar/listSkills": the skills under the home folder, the
// user configuration folder and the workspace folders (their URIs converted
// to paths; a folder whose URI is empty is skipped, one that is not a file URI
// fails the listing).
core::Result<ListSkillsOutput> ListSkills(const ListSkillsParams& params,
                                          const std::vector<lsp::WorkspaceFolder>& folders, const std::string& home,
                                          const std::string& configDir);
// ListSkills with the user's home folder and configuration folder.
core::Result<ListSkillsOutput> ListSkills(const ListSkillsParams& params,
                                          const std::vector<lsp::WorkspaceFolder>& folders);

}  // namespace quillmar::agents

QUILLMAR_EXTERN_RECORD(quillmar::agents::ListSkillsParams);
QUILLMAR_EXTERN_RECORD(quillmar::agents::SkillSummary);
QUILLMAR_EXTERN_RECORD(quillmar::agents::ListSkillsOutput);
