#include "internal/timeseries/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/peer_text.h"

namespace loadwarden::timeseries {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using nlohmann::json;

// x-www-form-urlencoded, for form fields and the write's query string alike.
std::string FormEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

void AddParam(std::string& params, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!params.empty()) params += '&';
  params += name;
  params += '=';
  params += FormEncode(value);
}

Cell ToCell(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return {Cell::Kind::kBool, j.get<bool>() ? "true" : "false"};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return {Cell::Kind::kNumber, j.dump()};
    case json::value_t::string:
      return {Cell::Kind::kText, j.get<std::string>()};
    case json::value_t::array:
      return {Cell::Kind::kArray, j.dump()};
    case json::value_t::object:
      return {Cell::Kind::kObject, j.dump()};
    default:
      return {};
  }
}

std::unexpected<Error> DecodeFailure(std::string_view what) {
  return Fail("influxdb: unable to decode the answer: {}", what);
}

// Reads an optional text member; false when the member is there but not a text.
bool ReadText(const json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

base::Result<ResultSeries> DecodeSeries(const json& j) {
  ResultSeries s;
  if (!j.is_object() || !ReadText(j, "name", s.name)) return DecodeFailure("malformed series");
  if (auto tags = j.find("tags"); tags != j.end() && !tags->is_null()) {
    if (!tags->is_object()) return DecodeFailure("malformed tags");
    for (const auto& [key, value] : tags->items()) {
      if (!value.is_string()) return DecodeFailure("malformed tags");
      s.tags[key] = value.get<std::string>();
    }
  }
  if (auto columns = j.find("columns"); columns != j.end() && !columns->is_null()) {
    if (!columns->is_array()) return DecodeFailure("malformed columns");
    for (const auto& c : *columns) {
      if (!c.is_string()) return DecodeFailure("malformed columns");
      s.columns.push_back(c.get<std::string>());
    }
  }
  if (auto values = j.find("values"); values != j.end() && !values->is_null()) {
    if (!values->is_array()) return DecodeFailure("malformed values");
    for (const auto& row : *values) {
      if (!row.is_array()) return DecodeFailure("malformed values");
      auto& cells = s.values.emplace_back();
      for (const auto& cell : row) cells.push_back(ToCell(cell));
    }
  }
  return s;
}

base::Result<StatementResult> DecodeStatement(const json& j) {
  StatementResult r;
  if (!j.is_object() || !ReadText(j, "error", r.error)) return DecodeFailure("malformed result");
  if (auto id = j.find("statement_id"); id != j.end() && id->is_number_integer()) {
    // Unsigned is how the parser keeps any non-negative number; int64 cannot hold all of those.
    const bool fits = id->is_number_unsigned()
                          ? id->get<std::uint64_t>() <= std::numeric_limits<int>::max()
                          : id->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                id->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) return DecodeFailure("malformed statement_id");
    r.statement_id = id->get<int>();
  }
  if (auto series = j.find("series"); series != j.end() && !series->is_null()) {
    if (!series->is_array()) return DecodeFailure("malformed result");
    for (const auto& s : *series) {
      auto decoded = DecodeSeries(s);
      if (!decoded) return Fail(decoded.error());
      r.series.push_back(*std::move(decoded));
    }
  }
  return r;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// No answer we read comes near this; a bigger one is a fault or a hostile server, not data. A
// streamed answer is held to it piece by piece.
constexpr std::size_t kMaxBody = 16 << 20;

// Where the bytes of an answer go while it arrives. Runs inside libcurl.
struct Body {
  CURL* handle = nullptr;
  std::string text = {};
  bool too_large = false;
  // Streaming: every complete line of a 200 answer is one JSON document, handed over at once.
  const ChunkHandler* on_chunk = nullptr;
  std::optional<Error> chunk_error =
      std::nullopt;  // what ended the stream, when the handler or decoding did

  bool Streaming() const {
    if (on_chunk == nullptr) return false;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
  // Hands over the document in text[0, end) and drops it. False ends the transfer.
  bool Deliver(std::size_t end) {
    std::string_view line(text.data(), end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) {
      auto chunk = DecodeResponse(line);
      if (!chunk) {
        chunk_error = chunk.error();
        return false;
      }
      if (auto r = (*on_chunk)(*chunk); !r) {
        chunk_error = r.error();
        return false;
      }
    }
    text.erase(0, std::min(text.size(), end + 1));
    return true;
  }
};

// Runs inside libcurl: nothing may escape. Returning less than given aborts the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) noexcept {
  auto* body = static_cast<Body*>(out);
  const size_t n = size * count;
  if (n > kMaxBody - body->text.size()) {
    body->too_large = true;
    return 0;
  }
  try {
    const std::size_t scanned = body->text.size();
    body->text.append(data, n);
    if (!body->Streaming()) return n;
    for (std::size_t nl = body->text.find('\n', scanned); nl != std::string::npos;
         nl = body->text.find('\n')) {
      if (!body->Deliver(nl)) return 0;
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// libcurl asks about once a second even while a frozen server sends nothing: the stop's way in.
int CheckStopped(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::atomic<bool>*>(stopped)->load() ? 1 : 0;
}

ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kUnavailable;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCanceled;
    default:
      return ErrorKind::kIO;
  }
}

class httpClient final : public HTTPClient {
 public:
  httpClient(HTTPConfig config, std::string base)
      : config_(std::move(config)), base_(std::move(base)) {}

  base::Result<void> Start() override {
    stopped_ = false;
    return {};
  }

  base::Result<void> Stop() override {
    stopped_ = true;
    return {};
  }

  base::Result<Response> Query(const timeseries::Query& query) override {
    auto answer = Post(base_ + "/query", QueryForm(query), "application/x-www-form-urlencoded");
    if (!answer) return Fail(answer.error());
    auto response = DecodeResponse(answer->body);
    if (answer->status == 200) return response;
    // A refused request says why in the body ("authorization failed", a query that does not
    // parse): that is the server's answer, not a failure to reach it.
    if (response && !response->error.empty()) return response;
    return Fail(StatusError(answer->status));
  }

  base::Result<void> QueryChunks(const timeseries::Query& query, std::size_t chunk_size,
                                 const ChunkHandler& on_chunk) override {
    std::string form = QueryForm(query);
    AddParam(form, "chunked", "true");
    AddParam(form, "chunk_size", std::to_string(std::max<std::size_t>(chunk_size, 1)));
    auto answer = Post(base_ + "/query", form, "application/x-www-form-urlencoded", &on_chunk);
    if (!answer) return Fail(answer.error());
    if (answer->status == 200) return {};
    if (auto response = DecodeResponse(answer->body); response && !response->error.empty())
      return on_chunk(*response);
    return Fail(StatusError(answer->status));
  }

  base::Result<void> Write(const BatchPoints& batch) override {
    if (batch.Points().empty()) return {};
    std::string params;
    AddParam(params, "db", batch.Config().database);
    AddParam(params, "rp", batch.Config().retention_policy);
    AddParam(params, "precision", batch.Config().precision);
    auto answer = Post(base_ + "/write?" + params, batch.Lines(), "text/plain; charset=utf-8");
    if (!answer) return Fail(answer.error());
    if (answer->status / 100 == 2) return {};
    if (auto response = DecodeResponse(answer->body); response && !response->error.empty())
      return Fail("influxdb: write failed with status code {}: {}", answer->status,
                  base::QuotePeerText(response->error));
    return Fail(StatusError(answer->status));
  }

 private:
  struct Answer {
    long status = 0;
    std::string body;  // what was not streamed
  };

  static std::string QueryForm(const timeseries::Query& query) {
    std::string form;
    AddParam(form, "q", query.command);
    AddParam(form, "db", query.database);
    AddParam(form, "rp", query.retention_policy);
    AddParam(form, "epoch", query.precision);
    return form;
  }

  static Error StatusError(long status) {
    return Error::Kind(status >= 500 ? ErrorKind::kUnavailable : ErrorKind::kUnknown,
                       "influxdb: received status code {} from server", status);
  }

  Error StoppedError(const std::string& url) const {
    return Error::Kind(ErrorKind::kCanceled, "influxdb: POST {}: the client was stopped", url);
  }

  base::Result<Answer> Post(const std::string& url, const std::string& body,
                            const char* content_type,
                            const ChunkHandler* on_chunk = nullptr) const {
    if (stopped_) return Fail(StoppedError(url));
    // One handle per request: handles are not shareable between threads, and requests are rare.
    CurlHandle h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return Fail(Error::Kind(ErrorKind::kIO, "influxdb: unable to prepare a request"));
    const std::string type = std::string("Content-Type: ") + content_type;
    // "Expect:" off: a large batch should not wait for a 100-continue round trip.
    CurlHeaders headers(curl_slist_append(curl_slist_append(nullptr, type.c_str()), "Expect:"),
                        &curl_slist_free_all);

    Body received{.handle = h.get(),
                  .text = {},
                  .too_large = false,
                  .on_chunk = on_chunk,
                  .chunk_error = std::nullopt};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (!config_.username.empty() || !config_.password.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, config_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CheckStopped);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopped_);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK && received.Streaming() && !received.text.empty() &&
        !received.Deliver(received.text.size()))
      code = CURLE_WRITE_ERROR;
    if (code != CURLE_OK) {
      if (received.chunk_error) return Fail(*std::move(received.chunk_error));
      if (received.too_large)
        return Fail(Error::Kind(ErrorKind::kIO,
                                "influxdb: POST {}: the answer is larger than {} bytes", url,
                                kMaxBody));
      if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(StoppedError(url));
      std::string why = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return Fail(Error::Kind(KindOf(code), "influxdb: POST {}: {}", url, why));
    }
    Answer answer{.body = std::move(received.text)};
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

  const HTTPConfig config_;
  const std::string base_;  // the address without credentials and a trailing slash
  // Set by Stop, read by every request and by libcurl's progress callback.
  std::atomic<bool> stopped_ = false;
};

struct Address {
  std::string base;  // without credentials
  std::string user;
  std::string password;
};

// Never echo the address in an error: a mistaken one may hold a password.
base::Result<Address> SplitAddress(const std::string& address) {
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
    return Fail(
        Error::Kind(ErrorKind::kInvalid, "influxdb: the server address is not a valid URL"));
  auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  if (std::string scheme = part(CURLUPART_SCHEME); scheme != "http" && scheme != "https")
    return Fail(
        Error::Kind(ErrorKind::kInvalid, "influxdb: the server address must use http or https"));
  Address out{.base = address,
              .user = part(CURLUPART_USER, CURLU_URLDECODE),
              .password = part(CURLUPART_PASSWORD, CURLU_URLDECODE)};
  if (!out.user.empty() || !out.password.empty()) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    out.base = part(CURLUPART_URL);
    if (out.base.empty())
      return Fail(
          Error::Kind(ErrorKind::kInvalid, "influxdb: the server address is not a valid URL"));
  }
  while (!out.base.empty() && out.base.back() == '/') out.base.pop_back();
  return out;
}

}  // namespace

std::string_view KindName(Cell::Kind kind) {
  switch (kind) {
    case Cell::Kind::kNull:
      return "null";
    case Cell::Kind::kBool:
      return "boolean";
    case Cell::Kind::kNumber:
      return "number";
    case Cell::Kind::kText:
      return "text";
    case Cell::Kind::kArray:
      return "array";
    case Cell::Kind::kObject:
      return "object";
  }
  return "unknown";
}

std::string Response::Error() const {
  if (!error.empty()) return error;
  for (const auto& r : results) {
    if (!r.error.empty()) return r.error;
  }
  return "";
}

base::Result<Response> DecodeResponse(std::string_view body) {
  // Depth-limited: cells are re-serialised recursively, and the answer comes from outside.
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object()) return DecodeFailure("not a JSON object");
  const json& j = *parsed;
  Response response;
  if (!ReadText(j, "error", response.error)) return DecodeFailure("malformed error");
  if (auto results = j.find("results"); results != j.end() && !results->is_null()) {
    if (!results->is_array()) return DecodeFailure("malformed results");
    for (const auto& r : *results) {
      auto decoded = DecodeStatement(r);
      if (!decoded) return Fail(decoded.error());
      response.results.push_back(*std::move(decoded));
    }
  }
  return response;
}

base::Result<void> Client::QueryChunks(const timeseries::Query& query, std::size_t,
                                       const ChunkHandler& on_chunk) {
  auto answer = Query(query);
  if (!answer) return Fail(answer.error());
  return on_chunk(*answer);
}

base::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(HTTPConfig config) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto address = SplitAddress(config.address);
  if (!address) return Fail(address.error());
  // The settings, when either is given, win over credentials in the address.
  if (config.username.empty() && config.password.empty()) {
    config.username = std::move(address->user);
    config.password = std::move(address->password);
  }
  config.address = address->base;
  return std::make_shared<httpClient>(std::move(config), std::move(address->base));
}

}  // namespace loadwarden::timeseries
