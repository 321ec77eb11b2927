// studylog: a study diary served over HTTP. Reads its settings, serves
// /dashboard, /api/logs and /api/skill until SIGINT or SIGTERM, then stops
// gracefully.

#include <malloc.h>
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
#include "host_check.hpp"
#include "http_server.hpp"
#include "process.hpp"
#include "idempotency_keys.hpp"
#include "interface_texts.hpp"
#include "router.hpp"
#include "storage.hpp"
#include "usable_cpus.hpp"

using app::ApiTokenOf;
using app::DashboardTemplate;
using app::HandleRoutes;
using app::MayBlock;
using app::kDefaultAddress;
using app::Print;
using base::Status;
using base::UsableCpus;
using diary::LogStore;
using http::IdempotencyKeys;

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};

// True when the environment sets glibc's number of malloc arenas.
bool ArenasChosenByOperator() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return std::getenv("MALLOC_ARENA_MAX") != nullptr ||
         (tunables != nullptr &&
          std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: only the wait below receives a stop signal.
  const sigset_t stop_signals = app::BlockStopSignals();

  // Requests run on many threads but only a few at a time per CPU; one
  // malloc arena per CPU the process may use instead of one per thread
  // keeps memory that a large request freed available to the next one. An
  // operator's own MALLOC_ARENA_MAX (or glibc tunable) stays in force.
  if (!ArenasChosenByOperator()) mallopt(M_ARENA_MAX, static_cast<int>(UsableCpus()));

  const char* token_env = std::getenv("Secret_Token_Key");
  const std::string token = token_env ? token_env : "";
  if (token.empty()) Print(diary::kTokenEmptyLine);

  base::StringFlag flags[] = {{"addr", diary::kAddrFlagUsage, kDefaultAddress}};
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (base::ParseFlags(argv[0], args, flags, std::cerr)) {
    case base::ParseOutcome::kOk: break;
    case base::ParseOutcome::kHelp: return 0;
    case base::ParseOutcome::kError: return 2;
  }
  const std::string address = flags[0].value;

  const http::AllowedHosts allowed_hosts = app::AllowedHostsFromEnvironment();
  LogStore store("studylog.json", http::LogDiagnostic);
  DashboardTemplate dashboard(DashboardTemplate::kServicePath, ApiTokenOf(token));
  // Where the page sends corrections: the correction server beside it.
  if (const char* corrections = std::getenv("Corrections_URL"); corrections != nullptr && *corrections != '\0') {
    app::CorrectionsAddress address;
    if (Status s = app::ParseCorrectionsUrl(corrections, &address); s.ok()) {
      dashboard.SetCorrections(std::move(address));
    } else {
      http::LogDiagnostic("Corrections_URL: " + s.message() + "; the page offers no corrections");
    }
  }
  IdempotencyKeys keys;

  http::Router router;
  HandleRoutes(router, store, dashboard, keys, token);

  http::ServerOptions options;
  options.address = address;
  options.handler = [&router](http::ResponseWriter& w, const http::Request& r) { router.Serve(w, r); };
  options.may_block = [&store, &dashboard](const http::Request& r) { return MayBlock(r, store, dashboard); };
  options.serves_host = [&allowed_hosts](std::string_view host) {
    return http::HostNamesThisService(host, allowed_hosts);
  };
  // Every thread of the server has started by now: the operator sees how
  // many CPUs the service found it may use.
  options.on_listening = [](uint16_t) {
    http::LogDiagnostic("serving with " + std::to_string(UsableCpus()) +
                        " network threads, one per CPU this process may use");
  };
  http::Server server(options);

  std::thread server_task([&server, &address] {
    Print(std::string(diary::kListeningLinePrefix) + address + "\n");
    bool closed = false;
    Status served = server.ListenAndServe(&closed);
    if (!closed && !served.ok()) Print(std::string(diary::kServeFailedPrefix) + served.message());
  });

  app::WaitForStopSignal(stop_signals);

  Print(diary::kStoppingLine);
  Status stopped = server.Shutdown(kShutdownDeadline);
  if (!stopped.ok()) {
    Print(std::string(diary::kStopFailedPrefix) + stopped.message());
    // Requests still in progress are cut off: end without waiting for them.
    std::_Exit(0);
  }
  Print(diary::kStoppedLine);
  server_task.join();
  return 0;
}
