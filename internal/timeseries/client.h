#pragma once
// A small InfluxDB 1.x HTTP client: queries in the server's query language and batched
// line-protocol writes.
//
//   auto client = NewHTTPClient({.address = url, .username = user, .password = password});
//   if (!client) return client.error();
//   auto answer = (*client)->Query({.command = "SHOW DATABASES"});
//   if (answer && !answer->Error().empty()) ...  // a statement the server refused
//
// A query that the server answered is a success of the exchange even when a statement failed:
// the server reports statement errors inside the answer, and the caller decides what they mean.
// Failures of the exchange itself (no connection, time-out, an answer that is not one) are errors.
//
// Thread-safe: one client serves every thread of the process at once.
//
// Ownership: the process builds one client and shares it; the application stops it (see
// HTTPClient) before the parts that may wait on a request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "brackenfold/root/service/service.h"
#include "internal/timeseries/point.h"

namespace loadwarden::timeseries {

// One query as sent. An empty database, retention policy or precision is not sent at all; with
// precision "s" the server writes every time as whole seconds since the Unix epoch.
struct Query {
  std::string command;
  std::string database = "";
  std::string retention_policy = "";
  std::string precision = "";
};

// One cell of an answer. Numbers keep their decimal text until a reader converts them.
struct Cell {
  enum class Kind { kNull, kBool, kNumber, kText, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // the number's or the text's own text; "true"/"false" for a bool
};
// "null", "boolean", "number", "text", "array", "object".
std::string_view KindName(Cell::Kind kind);

// One series of a statement's result: rows of cells under the column names.
struct ResultSeries {
  std::string name = "";
  std::map<std::string, std::string> tags = {};
  std::vector<std::string> columns = {};
  std::vector<std::vector<Cell>> values = {};
};

struct StatementResult {
  int statement_id = 0;
  std::vector<ResultSeries> series = {};
  std::string error = "";  // empty when the statement succeeded
};

struct Response {
  std::vector<StatementResult> results = {};
  std::string error = "";  // the answer's own error, when the server refused the whole request

  // The answer's own error, else the first statement error; empty when there is none.
  std::string Error() const;
};

// One piece of a streamed answer, as it arrived; an error returned ends the stream with it.
using ChunkHandler = std::function<base::Result<void>(const Response& chunk)>;

// The server's role for the repositories; the HTTP client below is the one implementation.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Response> Query(const Query& query) = 0;
  // The answer in pieces of at most `chunk_size` rows, each handed to `on_chunk` as it arrives
  // and then dropped, so that a large answer never stands in memory whole. A piece may carry a
  // statement error, as Query's answer may. This default asks Query and hands over its whole
  // answer as one piece.
  virtual base::Result<void> QueryChunks(const timeseries::Query& query, std::size_t chunk_size,
                                         const ChunkHandler& on_chunk);
  // Sends every point of the batch in one request. An empty batch sends nothing.
  virtual base::Result<void> Write(const BatchPoints& batch) = 0;
};

// The HTTP client is also a service of the application: Stop ends every request in flight at
// once (a frozen server cannot hold the service's stop for the request time-out) and refuses new
// ones with kind canceled until Start; Start lets requests through again. The client serves
// requests from the moment it is built, so start-up code may use it before the application
// starts. Start and Stop never fail and may be called again.
class HTTPClient : public Client, public brackenfold::root::Service {};

struct HTTPConfig {
  // "http://host:port", optionally with a path prefix and with "user:password@" before the host
  std::string address = "";
  std::string username = "";
  std::string password = "";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::string user_agent = "loadwarden";
};

// Checks the address and builds the client; contacts no server. The address must be http or
// https. Credentials in the address are taken out of it and sent by basic authentication, unless
// the user name or the password is set, in which case those two are sent; the address is never
// reported with credentials. Prepares the HTTP library for the whole process the first time it
// is called, so the first call belongs on the main thread before other threads start.
base::Result<std::shared_ptr<HTTPClient>> NewHTTPClient(HTTPConfig config);

// Reads the JSON body of a query answer.
base::Result<Response> DecodeResponse(std::string_view body);

}  // namespace loadwarden::timeseries
