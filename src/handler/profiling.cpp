/*
 * Serves snapshots of the running process over HTTP: allocator and /proc memory figures, the
 * thread list, and executor and request counts. The start function builds one router, tries
 * successive loopback ports and returns the listening server in a thin wrapper; requests are
 * answered once the caller runs its Serve. The figures are computed at each request, and the tasks
 * page reads the handler by reference, so the handler must outlive the server.
 */
#include "handler/profiling.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/memory.h"
#include "core/tasks.h"
#include "handler/quillmar_handler.h"
#include "net/http_server.h"

namespace quillmar::handler {

namespace http = net;

namespace {

// Reads to the end of the stream, since /proc files report no useful size. A file that cannot be
// opened gives an empty string, as when a thread ends between listing and reading.
std::string ReadProcFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One line per thread of the process: id, name and state.
std::string ThreadsText() {
  std::string out;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string name = ReadProcFile(base + "/comm");
      // The kernel ends the name with a newline, which would split the row.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::string stat = ReadProcFile(base + "/stat");
      // The line reads "12 (name) S ...", and the name may itself hold spaces or parentheses, so
      // the last ")" marks its end: in "12 (a) b) S" the state is two characters after it. A
      // thread already gone shows "?" and still counts.
      auto close = stat.rfind(')');
      char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
      out += std::string(e->d_name) + "\t" + state + "\t" + name + "\n";
      ++n;
    }
    closedir(d);
  }
  return "threads: " + std::to_string(n) + "\n\ntid\tstate\tname\n" + out;
}

std::string MemoryText() {
  struct mallinfo2 mi = mallinfo2();
  std::string status = ReadProcFile("/proc/self/status");
  std::string vm;
  std::istringstream in(status);
  // Keeps lines such as "VmPeak" and "RssAnon" as the kernel formats them.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0) vm += line + "\n";
  std::ostringstream o;
  o << "resident bytes: " << core::ResidentBytes() << "\n"
    << "heap in use (bytes): " << mi.uordblks << "\n"
    << "heap free in arenas (bytes): " << mi.fordblks << "\n"
    << "mmapped (bytes): " << mi.hblkhd << "\n"
    << "arena (bytes): " << mi.arena << "\n\n"
    << vm;
  return o.str();
}

class Server : public ProfilingServer {
 public:
  Server(std::unique_ptr<http::Server> s) : server_(std::move(s)) {}
  std::string Address() const override { return server_->Address(); }
  // The interface returns nothing, so the status of serving is dropped here.
  void Serve() override { (void)server_->Serve(); }

 private:
  std::unique_ptr<http::Server> server_;
};

std::shared_ptr<http::Router> NewRouter(QuillmarHandler& h) {
  auto r = std::make_shared<http::Router>();
  auto text = [](std::function<std::string()> fn) {
    return [fn = std::move(fn)](const http::Request&, http::Response& resp) {
      resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
      resp.body = fn();
    };
  };
  // The links are relative and rely on the path's trailing slash: "heap" resolves to
  // "/debug/pprof/heap".
  r->Handle("GET", "/debug/pprof/", [](const http::Request&, http::Response& resp) {
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.body =
        "<html><head><title>/debug/pprof/</title></head><body><h1>/debug/pprof/</h1><ul>"
        "<li><a href=\"heap\">heap</a>: memory of the process</li>"
        "<li><a href=\"threads\">threads</a>: every thread with its state</li>"
        "<li><a href=\"tasks\">tasks</a>: tasks and requests in flight</li>"
        "</ul></body></html>";
  });
  r->Handle("GET", "/debug/pprof/heap", text(MemoryText));
  r->Handle("GET", "/debug/pprof/threads", text(ThreadsText));
  r->Handle("GET", "/debug/pprof/tasks", text([&h] {
              auto& ex = core::Executor::Shared();
              std::ostringstream o;
              o << "worker threads: " << ex.Threads() << "\n"
                << "busy workers: " << ex.Busy() << "\n"
                << "requests in flight: " << h.InFlightCount() << "\n"
                << "parallelism: " << core::Parallelism() << "\n";
              return o.str();
            }));
  return r;
}

}  // namespace

core::Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(int basePort, QuillmarHandler& h) {
  auto router = NewRouter(h);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Inclusive end of 1000 ports: from 49600 the last is 50599.
  int last = basePort + 999;
  for (int port = basePort; port <= last; ++port) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The error then names only the ports tried: time running out at 49610 reports
      // "49600-49609".
      last = port - 1;
      break;
    }
    auto server = std::make_unique<http::Server>(router);
    // Any listen failure moves on to the next port, and its reason is not kept.
    if (server->Listen("127.0.0.1:" + std::to_string(port))) {
      return std::unique_ptr<ProfilingServer>(new Server(std::move(server)));
    }
  }
  return core::Fail("could not listen on any port between " + std::to_string(basePort) + "-" + std::to_string(last));
}

}  // namespace quillmar::handler
