// A WebSocket client for the engine's terminals: one reader, any number of
// concurrent writers, and a close from any thread. It applies the same TLS
// policy as every other connection to the engine, and the command's context
// ends it at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vorn::api {

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Opens a connection to a ws:// or wss:// address with these request
  // headers. The opening handshake (name lookup, connection, TLS and the
  // upgrade) must finish within `limit`. A refusal of the upgrade is an
  // error reading "<status line>" (with the answer's detail when it has
  // one). Proxies named by https_proxy/http_proxy (and no_proxy) are used
  // as curl would, through an HTTP CONNECT tunnel.
  static Result<std::unique_ptr<WebSocket>> Dial(const ContextPtr& ctx, const std::string& url,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::chrono::milliseconds limit);

  // How reading ended.
  struct Ending {
    int closeCode = 0;  // the code the peer closed with; 0 when it did not
    Error err;          // why reading stopped when the peer did not close
  };
  // Reads messages until the connection ends or `ctx` is cancelled, handing
  // the bytes of every message to `onData` as they arrive, piece by piece
  // (a message is never gathered whole). Called by one thread only.
  virtual Ending ReadAll(const ContextPtr& ctx, const std::function<void(std::string_view)>& onData) = 0;

  // Sends one message; safe from any thread. Messages are written whole and
  // in the order they were given, never interleaved. An error once the
  // connection is gone.
  virtual Error Send(std::string_view data, bool binary) = 0;

  // Starts a normal close (1000, empty reason); safe from any thread. The
  // reader sees the connection end.
  virtual void Close() = 0;

  // Drops the connection at once; safe from any thread.
  virtual void Abort() = 0;
};

}  // namespace vorn::api
