// Whole requests through the route table and the handlers, without a
// socket: every request gets a status the routes can give, a JSON route
// never answers 2xx without the token, and a rejected addition leaves the
// data file as it was.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "../tests/fake_http.hpp"
#include "handler.hpp"
#include "idempotency_keys.hpp"
#include "router.hpp"
#include "storage.hpp"

using app::DashboardTemplate;
using app::HandleRoutes;
using diary::LogStore;
using http::IdempotencyKeys;

namespace {

constexpr std::string_view kToken = "fuzz-token";

// Splits the input into method, path, query, Authorization and body at
// newline bytes; missing pieces stay empty.
FakeRequest MakeRequest(std::string_view input) {
  std::string_view pieces[5];
  for (int i = 0; i < 4; ++i) {
    size_t nl = input.find('\n');
    pieces[i] = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  pieces[4] = input;
  FakeRequest r;
  r.method_ = pieces[0];
  r.path_ = pieces[1];
  r.query_ = pieces[2];
  if (!pieces[3].empty()) r.headers_["Authorization"] = std::string(pieces[3]);
  r.body_ = pieces[4];
  return r;
}

const std::string& DataFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/studylog-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::filesystem::create_directories(std::string(dir) + "/templates");
    std::ofstream(std::string(dir) + "/templates/dashboard.tmpl") << "{{#Logs}}<p>{{Subject}}</p>{{/Logs}}";
    // The dashboard finds its template relative to the working directory.
    if (chdir(dir) != 0) abort();
    return std::string(dir) + "/studylog.json";
  }();
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = DataFile();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"([{"date":"d","subject":"s","duration":1,"challenge_level":1}])";
  const std::string before = ReadAll(file);

  LogStore store(file);
  DashboardTemplate dashboard;
  IdempotencyKeys keys;
  http::Router router;
  HandleRoutes(router, store, dashboard, keys, std::string(kToken));

  FakeRequest r = MakeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  FakeWriter w;
  router.Serve(w, r);

  static const std::set<int> kStatuses = {200, 201, 301, 400, 401, 404, 405, 500};
  if (!kStatuses.count(w.status)) __builtin_trap();
  const bool guarded = r.path_ == "/api/logs" || r.path_ == "/api/skill";
  const bool authorised = r.header("Authorization") == "Bearer " + std::string(kToken);
  if (guarded && !authorised && w.status != 401) __builtin_trap();
  if (w.status != 201 && ReadAll(file) != before) __builtin_trap();
  return 0;
}
