/*
 * Runs a real influxd child process for tests and talks to it over HTTP with libcurl. Start makes
 * the temporary directory and the password, then Launch writes the configuration, spawns the
 * process and polls /ping; after that Start creates the admin user and calls Reset, which already
 * needs that user. Queries and writes go through Exchange, which fails only on transport errors
 * and leaves the HTTP status to its caller. The methods share pid_, which is positive while there
 * is a child to signal and reap and -1 otherwise.
 */
#include "internal/timeseries/testing/influxd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/random.h"

extern char** environ;

namespace loadwarden::timeseries::testing {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// Binds a socket to loopback port 0, so the kernel chooses a port, and reads the choice back with
// getsockname. The port is free again once the socket closes; nothing reserves it for the caller.
Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("influxd fixture: socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  // Closed before the result is looked at, so the failing path does not leak the descriptor
  // either.
  close(fd);
  if (port < 0) return Fail("influxd fixture: no free port");
  return port;
}

// Write callback for libcurl, which may deliver one body in several pieces. Returning any other
// count than the one received would make the transfer fail with a write error.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Answer {
  long status = 0;
  std::string body;
};

// One plain HTTP exchange; a POST when `form` is given.
Result<Answer> Exchange(const std::string& url, const std::string* form, const std::string& user,
                        const std::string& password) {
  static std::once_flag ready;
  std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  Answer answer;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole exchange to ten seconds, so a request to a frozen server ends as kUnavailable
  // instead of hanging the test.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer.body);
  if (form != nullptr) {
    // libcurl keeps this pointer without copying the data, so the caller's string must live until
    // curl_easy_perform returns. The explicit size below lets the body hold NUL bytes.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  }
  if (!user.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PASSWORD, password.c_str());
  }
  if (CURLcode code = curl_easy_perform(h.get()); code != CURLE_OK)
    return Fail(Error::Kind(base::ErrorKind::kUnavailable, "influxd fixture: {}: {}", url,
                            curl_easy_strerror(code)));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Percent-encodes text for a form or URL, so that a "&" or "=" inside a query is not read as a
// separator. The result belongs to libcurl, hence the copy before curl_free.
std::string Escape(std::string_view text) {
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<Influxd> shared_server;

}  // namespace

Result<std::unique_ptr<Influxd>> Influxd::Start() {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Influxd> server(new Influxd());
  std::string pattern = (std::filesystem::temp_directory_path() / "influxd-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return Fail("influxd fixture: mkdtemp: {}", std::strerror(errno));
  // Set only once the directory exists, so the destructor has nothing to remove after a failed
  // mkdtemp.
  server->dir_ = pattern;
  server->password_ = base::NewUUID();

  Error last("influxd fixture: not started");
  // Only a failed Launch is retried. Once the server has answered, a failure to create the user or
  // to reset ends Start, and the destructor of server cleans up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto launched = server->Launch();
    if (!launched) {
      last = launched.error();
      // A Launch that timed out leaves its child running; without this the next spawn would
      // overwrite pid_ and the old process would be lost.
      server->Stop();
      continue;
    }
    // The first user may be made without credentials; from then on every request needs them.
    std::string create = "q=" + Escape(fmt::format("CREATE USER {} WITH PASSWORD '{}' WITH ALL "
                                                   "PRIVILEGES",
                                                   server->user_, server->password_));
    auto made = Exchange(server->url_ + "/query", &create, "", "");
    if (!made) return Fail(made.error());
    if (made->status != 200)
      return Fail("influxd fixture: failed to create the admin user: {}", made->body);
    if (auto r = server->Reset(); !r) return Fail(r.error());
    return server;
  }
  return Fail(last);
}

Result<void> Influxd::Launch() {
  auto http = FreePort();
  auto rpc = FreePort();
  if (!http || !rpc) return Fail(!http ? http.error() : rpc.error());
  std::string config = dir_ + "/influxdb.conf";
  {
    // The inner scope closes the stream, and so flushes the file, before influxd is started to
    // read it.
    std::ofstream out(config);
    out << fmt::format(R"(reporting-disabled = true
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{dir}/meta"
[data]
  dir = "{dir}/data"
  wal-dir = "{dir}/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:{http}"
  auth-enabled = true
  log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[subscriber]
  enabled = false
[logging]
  level = "error"
)",
                       fmt::arg("rpc", *rpc), fmt::arg("http", *http), fmt::arg("dir", dir_));
  }
  url_ = fmt::format("http://127.0.0.1:{}", *http);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/influxd.log";
  // File actions run in the order they are added: stdout is opened on the log first, then stderr
  // is made a copy of it. O_APPEND keeps the output of earlier attempts, since retries share the
  // directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string program = "influxd", flag = "-config";
  char* argv[] = {program.data(), flag.data(), config.data(), nullptr};
  int rc = posix_spawnp(&pid_, "influxd", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno, and pid_ holds no
  // usable value after a failure.
  if (rc != 0) {
    pid_ = -1;
    return Fail("influxd fixture: cannot start influxd: {}", std::strerror(rc));
  }

  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ping = Exchange(url_ + "/ping", nullptr, "", ""); ping && ping->status == 204)
      return {};
    int status = 0;
    // Notices a child that died early, for example because its port was taken, without waiting for
    // the deadline. waitpid has reaped it, so pid_ is cleared lest Stop signal a process that
    // later got the same number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("influxd fixture: influxd exited: {}", ReadFile(log));
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail("influxd fixture: influxd did not answer /ping: {}", ReadFile(log));
}

void Influxd::Stop() {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // Zero means the child still runs; any other result ends the loop. After five seconds SIGKILL
  // follows, and the blocking wait then reaps the child.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

// The process must be gone before its directory is removed, or it could still be writing there.
// The error_code overload keeps remove_all from throwing out of a destructor.
Influxd::~Influxd() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Result<nlohmann::json> Influxd::Query(std::string_view command, std::string_view database) {
  std::string form = "epoch=s&q=" + Escape(command);
  if (!database.empty()) form += "&db=" + Escape(database);
  auto answer = Exchange(url_ + "/query", &form, user_, password_);
  if (!answer) return Fail(answer.error());
  auto j = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("influxd fixture: {}: not JSON: {}", command, answer->body);
  if (answer->status != 200 || j.contains("error"))
    return Fail("influxd fixture: {}: {}", command, answer->body);
  // InfluxDB reports a failed statement inside its own result, even with status 200, so the status
  // alone does not prove success.
  for (const auto& r : j.value("results", nlohmann::json::array()))
    if (r.contains("error")) return Fail("influxd fixture: {}: {}", command, answer->body);
  return j;
}

Result<void> Influxd::Write(std::string_view database, std::string_view retention_policy,
                            std::string_view lines) {
  std::string url = fmt::format("{}/write?precision=s&db={}&rp={}", url_, Escape(database),
                                Escape(retention_policy));
  std::string body(lines);
  auto answer = Exchange(url, &body, user_, password_);
  if (!answer) return Fail(answer.error());
  if (answer->status != 204) return Fail("influxd fixture: write: {}", answer->body);
  return {};
}

Result<std::map<std::string, std::int64_t>> Influxd::Stats() {
  auto j = Query("SHOW STATS FOR 'httpd'");
  if (!j) return Fail(j.error());
  std::map<std::string, std::int64_t> stats;
  // Names and numbers are parallel arrays: columns[i] names values[0][i] of the first series.
  const auto& s = (*j)["results"][0]["series"][0];
  for (std::size_t i = 0; i < s["columns"].size(); ++i)
    stats[s["columns"][i].get<std::string>()] = s["values"][0][i].get<std::int64_t>();
  return stats;
}

Result<void> Influxd::Reset() {
  auto dbs = Query("SHOW DATABASES");
  if (!dbs) return Fail(dbs.error());
  // Each row holds a database name in its first column. The empty-array defaults turn an answer
  // without series or values into no drops.
  for (const auto& s : (*dbs)["results"][0].value("series", nlohmann::json::array()))
    for (const auto& v : s.value("values", nlohmann::json::array()))
      if (auto r = Query(fmt::format("DROP DATABASE \"{}\"", v[0].get<std::string>())); !r)
        return Fail(r.error());
  if (auto r = Query("CREATE DATABASE historian WITH NAME gen_raw"); !r) return Fail(r.error());
  return {};
}

std::string UnusedAddress() {
  auto port = FreePort();
  return fmt::format("http://127.0.0.1:{}", port ? *port : 1);
}

void InfluxdEnvironment::TearDown() { shared_server.reset(); }

// Only a successful start is stored, so after a failure the next call tries again.
Influxd* InfluxdEnvironment::Server() {
  if (!shared_server) {
    auto server = Influxd::Start();
    if (!server) {
      ADD_FAILURE() << server.error().Text();
      return nullptr;
    }
    shared_server = *std::move(server);
  }
  return shared_server.get();
}

// The check matters because kill with pid -1 would signal every process the user may signal.
void Influxd::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Influxd::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace loadwarden::timeseries::testing
