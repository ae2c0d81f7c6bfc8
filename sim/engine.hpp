// The substitute engine: accounts, sessions, the collections and their jobs,
// the event stream's subscribers and the control interface. No networking
// here; server.cpp turns HTTP requests into Request and writes back Reply.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes a request body piece by piece as it streams in (an image upload),
// instead of the server collecting it whole.
struct BodySink {
  virtual ~BodySink() = default;
  // False stops the reading (the request then gets no answer).
  virtual bool write(const char* data, std::size_t n) = 0;
};

// Gives a reply body piece by piece as it is sent (a stored image).
struct BodySource {
  virtual ~BodySource() = default;
  // Fills up to n bytes; 0 at the end.
  virtual std::size_t read(char* data, std::size_t n) = 0;
};

struct Request {
  std::string method;
  std::string path;   // without the query, percent-escapes kept
  std::string query;  // without the "?"
  Headers headers;    // names in lower case
  std::string body;
  std::shared_ptr<BodySink> sink;  // set when the body streamed into it

  const std::string* header(std::string_view name) const;
};

// One listener of the event stream. The engine appends whole SSE frames to
// `frames` and calls `notify`; the server drains them.
struct Subscriber {
  std::mutex mu;
  std::deque<std::string> frames;
  std::function<void()> notify;
  std::string account;  // whose events it sees
  bool everything = false;
  bool closed = false;
};

struct Reply {
  enum class Kind { Normal, Blob, Events, Drop, Stall };
  Kind kind = Kind::Normal;
  int status = 200;
  std::string contentType = "application/json";
  Headers headers;
  std::string body;
  std::shared_ptr<const std::string> shared;  // used instead of body when set
  // Blob: `source` when set, else a byte pattern of blobSize; chunked
  // without a declared length when `chunked`. A blob may be cut after
  // `cutAfter` bytes (-1: never): the connection is closed, or held open
  // without another byte when `stallAtCut`.
  std::uint64_t blobSize = 0;
  std::shared_ptr<BodySource> source;
  bool chunked = false;
  std::int64_t cutAfter = -1;
  bool stallAtCut = false;
  // Blob: at most this many bytes a second (0: as fast as it goes).
  std::uint64_t pace = 0;
  int delayMs = 0;
  std::shared_ptr<Subscriber> subscriber;

  const std::string& payload() const { return shared ? *shared : body; }
};

struct Options {
  bool control = false;
  bool demo = false;
  std::string fixtureFile;
  int transitionMs = 1500;
  std::string adminPassword;
  std::string userPassword;
};

// The node's side of a terminal relayed over a WebSocket (a shell or a
// serial console).
class TerminalPeer {
 public:
  virtual ~TerminalPeer() = default;
  // A closing code to end the session with right after the upgrade (0: it
  // opens).
  int closeAtOnce = 0;
  // The closing frame is followed by no tear-down at all: the connection is
  // cut (no TLS close_notify, no wait for the client's reply).
  bool cutAfterClose = false;
  // Printed once the session is open.
  std::string greeting;
  // What the node does with one message from the client. `reply` gets what
  // it prints back, and `bulk` a count of filler bytes to print after it.
  // Returns a closing code when the node ends the session, -1 to drop the
  // connection, else 0.
  virtual int onMessage(bool binary, std::string_view data, std::string& reply, std::uint64_t& bulk) = 0;
};

class Engine {
 public:
  explicit Engine(Options opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Whether this request is the control sink, whose body the server hashes
  // as it streams in instead of collecting it.
  bool isSink(const std::string& method, const std::string& path) const;
  Reply sinkReply(std::uint64_t bytes, const std::string& sha256hex) const;
  // The sink that takes this request's body as it streams in, when a route
  // wants it so; handle() then answers the request with req.sink set.
  std::shared_ptr<BodySink> bodySink(const Request& req);
  Reply handle(Request& req);
  void unsubscribe(const std::shared_ptr<Subscriber>& sub);
  // Whether a request asks to upgrade to a node's terminal.
  bool isTerminal(const Request& req) const;
  // Decides such an upgrade: the node's side of the session, or null with
  // `refusal` the HTTP answer to give instead.
  std::shared_ptr<TerminalPeer> openTerminal(Request& req, Reply& refusal);
  // Loading the start state failed (bad fixture): the message, else empty.
  const std::string& startError() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Stand-alone helpers shared by main and the tests of this directory.
std::string randomHex(std::size_t bytes);

}  // namespace sim
