/*
 * Derives an agent's name, model and thinking level from loosely shaped JSON and keeps the last
 * known values per session. Update merges new findings into the session's row and returns the
 * context its events carry, and Emit passes an event to the recorder. Missing or mistyped text
 * fields read as empty instead of failing. The lock covers only the table and the recorder
 * pointer, so JSON is read and the recorder is called without it.
 */
#include "agents/proxy_engagement.h"

#include <set>
#include <utility>

#include "agents/config.h"
#include "agents/proxy_internal.h"

namespace quillmar::agents {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Splits each lower-cased text into runs of a to z, then adds the five key words wherever they
// occur inside a longer run. "Effort_2" gives "effort"; "thinkingBudget" gives "thinkingbudget"
// and also "thinking", which the split alone would miss.
std::set<std::string> SemanticTokens(std::initializer_list<std::string> texts) {
  std::set<std::string> out;
  for (const auto& t : texts) {
    std::string l = Lower(t);
    std::string cur;
    for (char c : l) {
      if (c >= 'a' && c <= 'z') cur += c;
      else if (!cur.empty()) out.insert(std::exchange(cur, {}));
    }
    if (!cur.empty()) out.insert(cur);
    for (const char* w : {"model", "thinking", "thought", "reasoning", "effort"})
      if (l.find(w) != std::string::npos) out.insert(w);
  }
  return out;
}

std::string CategoryValue(const Json& option) { return Lower(Trim(TextField(option, "category"))); }

bool IsSelect(const Json& o) { return o.is_object() && TextField(o, "type") == "select"; }
bool IsBoolean(const Json& o) { return o.is_object() && TextField(o, "type") == "boolean"; }

// The category decides first, and the words in id and name are the fallback. A select with id
// "modelId" and no category counts, while a boolean with the same id does not.
bool IsModelOption(const Json& o) {
  if (!IsSelect(o)) return false;
  if (CategoryValue(o) == "model") return true;
  return SemanticTokens({TextField(o, "id"), TextField(o, "name")}).count("model") > 0;
}

}  // namespace

// ------------------------------------------------------------ plain rules

std::string ProcessAgentName(const std::optional<Json>& resp) {
  if (!resp || !resp->is_object()) return {};
  auto info = resp->find("agentInfo");
  if (info == resp->end() || !info->is_object()) return {};
  // Trimmed before the test, so a title made of blanks gives way to the name.
  std::string title = Trim(TextField(*info, "title"));
  return title.empty() ? Trim(TextField(*info, "name")) : title;
}

// An exact category match is enough, but a different category does not rule the option out: the
// words in id and name are still tried.
bool IsThinkingOption(const std::string& id, const std::string& name, const std::string& category) {
  if (Lower(Trim(category)) == "thought_level") return true;
  auto t = SemanticTokens({id, name});
  return t.count("thinking") || t.count("thought") || t.count("reasoning") || t.count("effort");
}

// The first model option decides, even if its currentValue is missing and the result is empty.
std::string ModelNameFromConfigOptions(const Json& options) {
  if (!options.is_array()) return {};
  for (const auto& o : options)
    if (IsModelOption(o)) return Trim(TextField(o, "currentValue"));
  return {};
}

// The first thinking option ends the search. A select gives its value; a boolean gives "enabled"
// for true and "disabled" for false or a missing value; another type gives empty text, even if a
// usable option follows.
std::string ThinkingLevelFromConfigOptions(const Json& options) {
  if (!options.is_array()) return {};
  for (const auto& o : options) {
    if (!o.is_object() || !IsThinkingOption(TextField(o, "id"), TextField(o, "name"), TextField(o, "category")))
      continue;
    if (IsSelect(o)) return Trim(TextField(o, "currentValue"));
    if (IsBoolean(o)) {
      auto v = o.find("currentValue");
      return v != o.end() && v->is_boolean() && v->get<bool>() ? "enabled" : "disabled";
    }
    return {};
  }
  return {};
}

// ------------------------------------------------------------ the record

void SessionEngagement::SetRecorder(engagement::EngagementRecorder* recorder) {
  std::lock_guard lk(mu_);
  recorder_ = recorder;
}

// The two sources merge differently. An empty agent name keeps the stored one, while given options
// overwrite model and level even with empty text. So null options leave a stored model "x" alone,
// and an array without a model option clears it.
engagement::EngagementContext SessionEngagement::Update(AgentProcess* process, const std::string& unresolved,
                                                        const std::string& sessionId, const Json* configOptions) {
  std::string name = NormalizeAgentServerName(unresolved);
  std::string agentName;
  if (process) {
    auto resp = process->InitializeResponse();
    if (resp) agentName = ProcessAgentName(*resp);
  }
  std::string model, thinking;
  if (configOptions) {
    model = ModelNameFromConfigOptions(*configOptions);
    thinking = ThinkingLevelFromConfigOptions(*configOptions);
  }
  std::lock_guard lk(mu_);
  auto& m = sessions_[{name, sessionId}];
  if (!agentName.empty()) m.agentName = agentName;
  if (configOptions) {
    m.modelName = model;
    m.thinkingLevel = thinking;
  }
  return engagement::EngagementContext{"", name, sessionId, m.agentName, m.modelName, m.thinkingLevel};
}

// Copies the pointer under the lock and calls after releasing it, so the recorder may call back
// into this class. The recorder is not owned here and must outlive the call.
void SessionEngagement::Emit(const core::Context& ctx, const engagement::EngagementEvent& event) {
  engagement::EngagementRecorder* r;
  {
    std::lock_guard lk(mu_);
    r = recorder_;
  }
  if (r) r->RecordEngagement(ctx, event);
}

void SessionEngagement::DeleteSession(const std::string& name, const std::string& sessionId) {
  std::lock_guard lk(mu_);
  sessions_.erase({NormalizeAgentServerName(name), sessionId});
}

// Compares the name as given, unlike DeleteSession, so callers must pass a normalized one. Taking
// the iterator that erase returns keeps the walk valid.
void SessionEngagement::ClearServer(const std::string& name) {
  std::lock_guard lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->first.agentServer == name ? sessions_.erase(it) : std::next(it);
}

}  // namespace quillmar::agents
