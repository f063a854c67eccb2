// The agent processes behind the proxy: per agent-server name one entry
// with its process and client record (the helper's side of the agent's
// connection with its notification queue), made on first use and kept for
// the life of the helper. Starts agents when the app initializes them,
// restarts a dead or unready agent before a session call, forwards plain
// calls and extension operations, and stops agents at shut-down or when
// their configuration changes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/approvals.h"
#include "agents/client.h"
#include "agents/config.h"
#include "nav/live_status_sink.h"
#include "agents/process.h"
#include "agents/proxy_engagement.h"
#include "agents/proxy_updates.h"
#include "core/context.h"
#include "methods/request_client.h"

namespace quillmar::agents {

// The document reader of the agents' file reads: the text of an absolute
// path the editor has open, or none; a file that is not open is read from
// disk by the client itself, which never waits on a FIFO or a device.
using ReadFileFn = EditorTextFn;

// One agent server's process and client record.
struct AgentEntry {
  std::string name;
  // The creating request's client: the notify functions go through it for
  // the life of the helper.
  std::shared_ptr<methods::RequestClient> creator;
  // The most recent request that looked this client up.
  std::atomic<std::shared_ptr<methods::RequestClient>> current;
  std::shared_ptr<EntryQueue> queue;
  std::shared_ptr<ACPClient> client;
  // Declared last: destroyed first, so the agent stops before the client
  // side it reaches goes away.
  std::unique_ptr<AgentProcess> process;

  std::shared_ptr<methods::RequestClient> Current() const { return current.load(); }
  void PlainNotify(const core::Context& ctx, const std::string& method, const Json& params) const;
};

class AgentServers {
 public:
  struct Deps {
    ConfigFn configFn;
    ReadFileFn readFile;
    std::shared_ptr<nav::LiveStatusSink> liveStatusSink;  // may be absent
    std::shared_ptr<ApprovalStore> approvals;        // may be absent
    SupervisorDeps supervisor;
    // The session event sink a new entry's queue publishes to.
    UpdateRouting* updates = nullptr;
    // Cleared when an agent server exits.
    SessionEngagement* engagement = nullptr;
    // Where a session's replayed history goes while it loads (a client's
    // origin), or none.
    std::function<std::optional<std::string>(const std::string& name, const std::string& sessionId)> loadScope;
    // Sees each session update of an agent server before it is queued.
    std::function<void(const std::string& name, const std::string& sessionId, const Json& update)> observeUpdate;
  };
  explicit AgentServers(Deps deps) : deps_(std::move(deps)) {}
  ~AgentServers() { Release(); }
  AgentServers(const AgentServers&) = delete;
  AgentServers& operator=(const AgentServers&) = delete;

  // The entry of a known agent server, made on first use.
  std::shared_ptr<AgentEntry> ProcessFor(const std::string& name, const core::Context& ctx);
  // The entry when one was made, else null.
  std::shared_ptr<AgentEntry> Find(const std::string& name);
  core::Status ValidateServerName(const std::string& name);
  core::Result<std::shared_ptr<AgentEntry>> EnsureStarted(const core::Context& ctx, const std::string& unresolved,
                                                          const std::optional<Json>& request);
  core::Result<std::shared_ptr<AgentEntry>> ReadyForCall(const core::Context& ctx, const std::string& unresolved);
  // Restarts an agent that exited or fails its readiness check first.
  core::Result<std::shared_ptr<AgentEntry>> ReadyForSession(const core::Context& ctx, const std::string& unresolved);

  // The agent a session request goes to: its entry, its connection and the
  // session the request names, else the agent's current one.
  struct SessionTarget {
    std::shared_ptr<AgentEntry> e;
    std::shared_ptr<ACPConnection> conn;
    std::string sessionId;
  };
  core::Result<SessionTarget> ForSession(const core::Context& ctx, const std::string& unresolved, const Json& req);

  core::Result<Json> Initialize(const core::Context& ctx, const std::string& agentServer, const Json& req);
  core::Status Restart(const core::Context& ctx, const std::string& agentServer);
  // Sends a request to the initialized agent ("<contextText>: ..." on
  // failure). decode, when given, checks a result that is not null.
  core::Result<Json> Call(const core::Context& ctx, const std::string& agentServer, const std::string& method,
                          const std::string& contextText, const Json& params,
                          const std::function<core::Status(const Json&)>& decode = nullptr);

  bool IsClosed();
  core::Status Close();
  core::Status StopChanged(const AgentServerMap& previous, const AgentServerMap& next);
  // Stops every agent and drops the entries (at destruction, before the
  // parts their queues reach go away).
  void Release();

 private:
  core::Status PreflightForSession(const core::Context& ctx, const std::string& name,
                                   const std::shared_ptr<AgentEntry>& e);
  void OnAgentExit(const std::shared_ptr<methods::RequestClient>& starter, const std::string& name,
                   const core::Error& err);
  core::Status StopEntries(const std::vector<std::pair<std::string, std::shared_ptr<AgentEntry>>>& entries);

  const Deps deps_;
  // Guards the table and closed_ only; never held while calling out or
  // waiting, and an entry's process lock is taken only with it released.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AgentEntry>> entries_;
  bool closed_ = false;
};

bool SameAgentServerRuntimeConfig(AgentServerConfig a, AgentServerConfig b);

}  // namespace quillmar::agents
