#include "cmd/commands.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "cmd/tail.h"
#include "core/child_groups.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/version.h"

namespace quillmar::cmd {

using core::Fail;

int ParallelismFor(int processors) { return std::clamp(processors / 2, 1, 4); }

namespace {

core::Status Serve(Command& cmd, Hooks& hooks) {
  core::SetParallelism(ParallelismFor(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))));
  core::log::Info("creating server");
  std::function<bool(const std::string&)> isConcurrent = [](const std::string&) { return false; };
  auto handler = hooks.newHandler(isConcurrent);
  if (!handler) return Fail(handler.error());
  // The server's tasks share the handler: it lives as long as a message
  // still runs, even after this function has returned.
  rpc::Server server(*handler, "quillmar Helper");
  server.options().IsConcurrentMethod = isConcurrent;
  server.options().replaceQueued = hooks.replaceQueued;
  core::StartSoftMemoryLimit(536870912);
  if (cmd.GetBool("stdin")) return server.RunStdio();
  int64_t port = cmd.GetInt("port");
  core::log::Info("starting tcp listener", {{"port", port}});
  std::shared_ptr<rpc::TlsServerConfig> tls;
  const auto& env = rpc::TlsFromEnvironment();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The listener is bound before the key pair is read, as a listener would.
  if (!env.cert.empty() && !env.key.empty()) {
    auto cfg = rpc::TlsServerConfig::FromPEM(env.cert, env.key);
    if (!cfg) return Fail(cfg.error());
    tls = *cfg;
  }
  return server.RunTCP(address, tls);
}

}  // namespace

std::unique_ptr<Command> BuildRootCommand(Hooks hooks) {
  auto root = std::make_unique<Command>();
  root->use = "quillmar-helper";
  root->short_ = "Runs quillmar Helper";
  root->ignoreUnknownFlags = true;
  root->flags = {
      {"stdin", "", Flag::Type::Bool, "true", "run lsp server against stdin (default)", "", false},
      {"port", "", Flag::Type::Int, "0", "listen on port", "", false},
      {"pprof", "", Flag::Type::Bool, "false", "(obsolete - now always started) start pprof server", "", false},
  };
  auto h = std::make_shared<Hooks>(std::move(hooks));
  root->run = [h](Command& c, const std::vector<std::string>&) { return Serve(c, *h); };

  if (h->runOpenAPI) {
    auto openapi = std::make_unique<Command>();
    openapi->use = "openapi";
    openapi->short_ = "Runs OpenAPI server for the JSON-RPC extensions";
    openapi->exactArgs = 0;
    openapi->run = [h](Command&, const std::vector<std::string>&) { return h->runOpenAPI(); };
    root->Add(std::move(openapi));
  }

  auto tail = std::make_unique<Command>();
  tail->use = "tail [-f] FILE";
  tail->short_ = "reads a shell output file and writes it out to stdout";
  tail->exactArgs = 1;
  tail->flags = {{"follow", "f", Flag::Type::Bool, "false", "Follow file changes (like tail -f)", "", false}};
  tail->run = [](Command& c, const std::vector<std::string>& args) {
    if (c.GetBool("follow")) return TailFollow(args[0], STDOUT_FILENO);
    return TailOnce(args[0], STDOUT_FILENO);
  };
  root->Add(std::move(tail));
  return root;
}

int Main(int argc, char** argv, Hooks hooks) {
  // A peer that goes away while a reply is written is a failed write
  // (EPIPE), never the end of the process. Children get the default
  // disposition back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  // Long-lived children (the speech server) end with the helper.
  core::InstallChildGroupSignalHandlers();
  core::log::Init();
  // The TLS key pair is taken out of the environment before anything can
  // start a child process.
  rpc::TakeTlsFromEnvironment();
  auto root = BuildRootCommand(std::move(hooks));
  core::log::Info("quillmar-helper", {{"version", core::Human()}, {"pid", static_cast<int64_t>(getpid())}});
  std::vector<std::string> args(argv + 1, argv + argc);
  // The parser writes to standard error itself: records come first.
  core::log::Flush();
  auto s = Execute(*root, args, std::cout, std::cerr);
  if (!s) std::cout << s.error().text() << "\n";
  // The process ends at once: tasks still running (requests whose replies
  // can no longer be written, background work) end with it, and nothing is
  // torn down underneath them.
  core::KillChildGroups();
  std::cout.flush();
  core::log::Flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the sanitizer's exit-time leak check: run it here.
  __lsan_do_leak_check();
#endif
  std::_Exit(s ? 0 : 1);
}

}  // namespace quillmar::cmd
