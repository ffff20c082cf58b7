// Reading requests from clients the agent does not control: an incremental parser that bounds the head (its
// total size, the target, the number of fields and each field's name and value), the HTTP version and the
// body, and names the answer for each violation (431, 414, 505, 413 or 400). Fields are kept in our own
// Headers, so no size limit of a library container can throw on a long field. No I/O: the HTTP server feeds
// it what it reads, and the fuzz targets feed it whole requests or one byte at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace ambertide::net {

struct RequestLimits {
  size_t head_bytes = 64 * 1024;  // request line, fields and line breaks together
  size_t target_bytes = 8 * 1024;
  size_t fields = 100;
  size_t field_name_bytes = 1024;
  size_t field_value_bytes = 16 * 1024;
  size_t body_bytes = 1 << 20;
};

// What the server answers to a request it refuses before any handler sees it. A status of 0 means no answer
// at all (the client closed in the middle of a request): the connection is just closed.
struct RequestRefusal {
  int status = 0;
  std::string code;
  std::string detail;
};

struct ParsedRequest {
  std::string method;
  std::string target;
  std::string proto;  // "HTTP/1.0" or "HTTP/1.1"
  Headers headers;
  std::string body;
  bool keep_alive = false;
};

class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kFailed };

  explicit RequestReader(RequestLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses one request from the front of pending and removes the bytes it used; bytes behind a complete
  // request (a pipelined request, a tunnel's first bytes) stay in pending. Call again with more bytes after
  // kNeedMore. After kDone take the request; after kFailed see refusal().
  State Parse(std::string& pending);
  // The client ended its side of the connection.
  State Eof();
  // Whether any byte of a request has been used (so the connection is no longer idle).
  bool started() const;

  ParsedRequest Take();
  const RequestRefusal& refusal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A problem document as the agent's refusals carry it: one JSON object and a line break, keys "code",
// "detail", "status", "title" (the standard reason phrase) and "type" ("about:blank").
std::string ProblemDocument(int status, std::string_view code, std::string_view detail);

// The whole answer to a refused request: status line, "Content-Type: application/problem+json",
// Content-Length, "Connection: close", and the problem document.
std::string RefusalAnswer(const RequestRefusal& refusal);

}  // namespace ambertide::net
