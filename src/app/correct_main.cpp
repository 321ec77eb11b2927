// studylog-correct: the correction server beside the service. Serves
// POST /corrections (replace, remove or insert one entry of studylog.json in
// the working directory) behind the service's token, for the dashboard's
// origins, until SIGINT or SIGTERM, then stops gracefully.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "correct_handler.hpp"
#include "handler.hpp"
#include "host_check.hpp"
#include "http_server.hpp"
#include "process.hpp"
#include "router.hpp"

using app::kDefaultCorrectionAddress;
using app::kDefaultPageOrigins;
using app::Print;
using base::Status;

namespace {

constexpr std::chrono::seconds kShutdownDeadline{5};
// A correction holds one entry; a few kilobytes are plenty.
constexpr size_t kMaxBodyBytes = 64 << 10;


}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop_signals = app::BlockStopSignals();

  const char* token_env = std::getenv("Secret_Token_Key");
  const std::string token = token_env ? token_env : "";

  base::StringFlag flags[] = {
      {"addr", "address to listen on (host:port)", kDefaultCorrectionAddress},
      {"origins", "more origins the dashboard is opened under, comma-separated (scheme://host[:port])", ""},
  };
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (base::ParseFlags(argv[0], args, flags, std::cerr)) {
    case base::ParseOutcome::kOk: break;
    case base::ParseOutcome::kHelp: return 0;
    case base::ParseOutcome::kError: return 2;
  }
  std::vector<std::string> origins(std::begin(kDefaultPageOrigins), std::end(kDefaultPageOrigins));
  if (Status s = app::ParseOrigins(flags[1].value, &origins); !s.ok()) {
    std::cerr << "studylog-correct: -origins: " << s.message() << "\n";
    return 2;
  }
  const std::string address = flags[0].value;
  if (token.empty()) Print("Secret_Token_Key is empty: every correction is refused\n");

  // The Host check of the service: an address, localhost or a listed name.
  const http::AllowedHosts allowed_hosts = app::AllowedHostsFromEnvironment();
  http::Router router;
  app::HandleCorrectionRoutes(router, "studylog.json", token, origins, app::TimeNowUtc);

  http::ServerOptions options;
  options.address = address;
  options.handler = [&router](http::ResponseWriter& w, const http::Request& r) { router.Serve(w, r); };
  // A correction waits for the lock and the disk.
  options.may_block = [](const http::Request& r) { return r.method() == "POST"; };
  options.max_body_bytes = kMaxBodyBytes;
  options.serves_host = [&allowed_hosts](std::string_view host) {
    return http::HostNamesThisService(host, allowed_hosts);
  };
  // Said once the address is bound, so that it is true when it is read.
  options.on_listening = [&address](uint16_t) { Print("studylog-correct listening on " + address + "\n"); };
  http::Server server(options);

  std::thread server_task([&server] {
    bool closed = false;
    Status served = server.ListenAndServe(&closed);
    if (closed || served.ok()) return;
    // Nothing is served (the address is taken, say): end, so that the
    // operator and systemd see it failed rather than a server that waits.
    std::cerr << "studylog-correct: " << served.message() << std::endl;
    std::_Exit(1);
  });

  app::WaitForStopSignal(stop_signals);
  Status stopped = server.Shutdown(kShutdownDeadline);
  if (!stopped.ok()) {
    Print("Error: " + stopped.message() + "\n");
    std::_Exit(0);
  }
  server_task.join();
  return 0;
}
