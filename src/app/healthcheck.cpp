// studylog-healthcheck: asks the service on this machine for its page and
// exits 0 when the answer is 200, 1 otherwise (2 for a bad command line).
// A container's health check runs it: the image holds no shell and no HTTP
// client. It takes numeric addresses only, so no name service is loaded.

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "default_address.hpp"

using app::kDefaultAddress;

namespace {

constexpr unsigned kDeadlineSeconds = 5;

// A service that accepts but never answers must not hold the check past its
// deadline, whatever step it is stuck in.
void OnDeadline(int) {
  static const char kMessage[] = "no answer within the deadline\n";
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(1);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A connected socket to "host:port" or "[v6]:port" (numeric host), or -1
// with the reason in `error`.
int Connect(std::string_view address, std::string* error) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    *error = "missing port in address " + std::string(address);
    return -1;
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = "address " + std::string(address) + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) *error = "connect " + std::string(address) + ": " + std::strerror(errno);
  freeaddrinfo(found);
  return fd;
}

// Sends all of `data`; false when the connection fails.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGALRM, OnDeadline);
  alarm(kDeadlineSeconds);

  base::StringFlag flags[] = {{"addr", "the service's address", kDefaultAddress}};
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (base::ParseFlags(argv[0], args, flags, std::cerr)) {
    case base::ParseOutcome::kOk: break;
    case base::ParseOutcome::kHelp: return 0;
    case base::ParseOutcome::kError: return 2;
  }

  std::string error;
  const int fd = Connect(flags[0].value, &error);
  if (fd < 0) return Fail(error);
  if (!SendAll(fd, "GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    close(fd);
    return Fail("sending the request failed");
  }
  // The whole reply is read, so the service never meets a closed connection
  // while it writes the page.
  std::string head;
  char buffer[16384];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    if (head.find("\r\n") == std::string::npos) head.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const std::string status_line = head.substr(0, head.find("\r\n"));
  const bool ok = n == 0 && status_line.size() >= 13 && status_line.starts_with("HTTP/1.") &&
                  std::string_view(status_line).substr(8, 5) == " 200 ";
  std::printf("GET /dashboard: %s\n", status_line.empty() ? "no reply" : status_line.c_str());
  return ok ? 0 : 1;
}
