#include "internal/timeseries/loadwarden_repository.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <mutex>

#include "base/log.h"

namespace loadwarden::timeseries {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr const char* kLoadwardenDatabase = "loadwarden";
constexpr const char* kLoadwardenRetentionPolicy = "autogen";
constexpr const char* kRetention = "8w";

// The statement results as they appear in the start-up log.
std::string FormatResults(const Response& r) {
  std::vector<std::string> items;
  for (const auto& s : r.results) {
    items.push_back(s.error.empty() ? fmt::format("{{statement {}: ok}}", s.statement_id)
                                    : fmt::format("{{statement {}: {}}}", s.statement_id, s.error));
  }
  return fmt::format("[{}]", fmt::join(items, " "));
}

Result<void> AnswerError(const Response& r) {
  if (std::string text = r.Error(); !text.empty()) return Fail(Error(std::move(text)));
  return {};
}

class InfluxLoadwardenRepository final : public LoadwardenRepository {
 public:
  explicit InfluxLoadwardenRepository(std::shared_ptr<Client> client)
      : client_(std::move(client)) {}

  Result<void> Init() override {
    std::lock_guard lock(initMu_);
    if (init_) return {};
    if (auto r = createDB(); !r) return r;
    if (auto r = alterRetentionPolicy(); !r) return r;
    init_ = true;
    return {};
  }

  // A server that was down at start-up gets its database before the first write that reaches
  // it; until then a write fails, so the guards see that their history is not kept.
  Result<void> WriteDataPoints(const std::vector<Point>& points) override {
    if (!init_) {
      if (auto r = Init(); !r)
        return Fail(Error::Wrap(r.error(), "loadwarden repository: failed to initialize"));
    }
    auto batch = NewBatchPoints({.precision = "s",
                                 .database = kLoadwardenDatabase,
                                 .retention_policy = kLoadwardenRetentionPolicy});
    if (!batch)
      return Fail(
          Error::Wrap(batch.error(), "loadwarden repository: failed to create batch points"));
    for (const auto& p : points) batch->AddPoint(p);
    if (auto r = client_->Write(*batch); !r)
      return Fail(Error::Wrap(r.error(), "loadwarden repository: failed to write data points"));
    return {};
  }

 private:
  Result<void> createDB() {
    auto answer =
        client_->Query({.command = fmt::format("CREATE DATABASE {}", kLoadwardenDatabase)});
    if (!answer) return Fail(answer.error());
    base::log::Info(fmt::format("loadwarden repository: database {} was created with status: {}",
                                kLoadwardenDatabase, FormatResults(*answer)));
    return AnswerError(*answer);
  }

  Result<void> alterRetentionPolicy() {
    auto answer = client_->Query(
        {.command = fmt::format("ALTER RETENTION POLICY {} ON {} DURATION {}",
                                kLoadwardenRetentionPolicy, kLoadwardenDatabase, kRetention),
         .database = kLoadwardenDatabase,
         .precision = "s"});
    if (!answer) return Fail(answer.error());
    base::log::Info(
        fmt::format("loadwarden repository: retention policy {} was altered with status: {}",
                    kLoadwardenRetentionPolicy, FormatResults(*answer)));
    return AnswerError(*answer);
  }

  std::shared_ptr<Client> client_;
  // One initialisation at a time: the guards' threads may all find it missing at once.
  std::mutex initMu_;
  // Set once by a successful Init; read without the mutex by every write after that.
  std::atomic<bool> init_ = false;
};

}  // namespace

std::shared_ptr<LoadwardenRepository> NewLoadwardenRepository(std::shared_ptr<Client> client) {
  return std::make_shared<InfluxLoadwardenRepository>(std::move(client));
}

}  // namespace loadwarden::timeseries
