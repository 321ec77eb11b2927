// studylog: a study diary served over HTTP. Reads its settings, serves
// /dashboard, /api/logs and /api/skill until SIGINT or SIGTERM, then stops
// gracefully.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "default_address.hpp"
#include "handler.hpp"
#include "http_server.hpp"
#include "router.hpp"
#include "storage.hpp"
#include "usable_cpus.hpp"

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};

// Status lines go out at once, so that whoever watches standard output sees
// them in order with the server's behaviour.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Binds a handler that takes the data file to it.
template <typename F>
http::Handler WithStore(F handler, LogStore& store) {
  return [handler, &store](http::ResponseWriter& w, const http::Request& r) { handler(w, r, store); };
}

// True when the environment sets glibc's number of malloc arenas.
bool ArenasChosenByOperator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv("MALLOC_ARENA_MAX") != nullptr ||
         (tunables != nullptr &&
          std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals in every thread (threads inherit the mask) so
  // that only the wait below receives them; signals that arrive while the
  // stop runs stay pending and change nothing.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Requests run on many threads but only a few at a time per CPU; one
  // malloc arena per CPU the process may use instead of one per thread
  // keeps memory that a large request freed available to the next one. An
  // operator's own MALLOC_ARENA_MAX (or glibc tunable) stays in force.
  if (!ArenasChosenByOperator()) mallopt(M_ARENA_MAX, static_cast<int>(UsableCpus()));

  const char* token_env = std::getenv("Secret_Token_Key");
  const std::string token = token_env ? token_env : "";
  if (token.empty()) Print("The Key Secret_Token_Key is empty");

  cli::StringFlag flags[] = {{"addr", "地址", kDefaultAddress}};
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (cli::Parse(argv[0], args, flags, std::cerr)) {
    case cli::ParseOutcome::kOk: break;
    case cli::ParseOutcome::kHelp: return 0;
    case cli::ParseOutcome::kError: return 2;
  }
  const std::string address = flags[0].value;
  LogStore store("studylog.json");
  DashboardTemplate dashboard;

  http::Router router;
  router.Handle("/dashboard", [&store, &dashboard](http::ResponseWriter& w, const http::Request& r) {
    HandlerDashboard(w, r, store, dashboard);
  });
  router.Handle("/api/logs", AuthMiddleware(WithStore(HandlerLogs, store), token));
  router.Handle("/api/skill", AuthMiddleware(WithStore(HandlerSkill, store), token));

  http::ServerOptions options;
  options.address = address;
  options.handler = [&router](http::ResponseWriter& w, const http::Request& r) { router.Serve(w, r); };
  // Anything but a read may rewrite the data file and wait for it to reach
  // the disk: that waits on a blocking thread, not on a network thread that
  // other connections share. A read waits at most for a rename.
  options.may_block = [](const http::Request& r) { return r.method() != "GET" && r.method() != "HEAD"; };
  // Every thread of the server has started by now: the operator sees how
  // many CPUs the service found it may use.
  options.on_listening = [](uint16_t) {
    http::LogDiagnostic("serving with " + std::to_string(UsableCpus()) +
                        " network threads, one per CPU this process may use");
  };
  http::Server server(options);

  std::thread server_task([&server, &address] {
    Print("server listening on " + address + "\n");
    bool closed = false;
    Status served = server.ListenAndServe(&closed);
    if (!closed && !served.ok()) Print("error:" + served.message());
  });

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  Print("\n服务接收到退出操作，正在退出...\n");
  Status stopped = server.Shutdown(kShutdownDeadline);
  if (!stopped.ok()) {
    Print("Error: " + stopped.message());
    // Requests still in progress are cut off: end without waiting for them.
    std::_Exit(0);
  }
  Print("程序完成退出操作!\n");
  server_task.join();
  return 0;
}
