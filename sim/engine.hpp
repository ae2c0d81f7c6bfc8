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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;   // without the query, percent-escapes kept
  std::string query;  // without the "?"
  Headers headers;    // names in lower case
  std::string body;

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
  std::uint64_t blobSize = 0;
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
  Reply handle(Request& req);
  void unsubscribe(const std::shared_ptr<Subscriber>& sub);
  // Loading the start state failed (bad fixture): the message, else empty.
  const std::string& startError() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Stand-alone helpers shared by main and the tests of this directory.
std::string randomHex(std::size_t bytes);

}  // namespace sim
