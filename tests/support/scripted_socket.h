#pragma once
// A VSocket fed from a script: each receive hands out at most the rest of
// the current piece (so frames arrive in the pieces the test chooses), then
// 0 as a closed peer would; a piece may instead be a failure (-1 with a last
// error). Sent bytes are collected.

#include <algorithm>
#include <deque>
#include <string>

#include "transport/win_socket.h"

namespace vault_test {

class ScriptedSocket : public VSocket {
 public:
  // A piece of received bytes.
  void feed(const std::string& bytes) { pieces_.push_back(Piece{bytes, 0}); }
  // A receive that fails with `error`.
  void fail(int error) { pieces_.push_back(Piece{std::string(), error}); }

  boost::shared_ptr<VSocket> accept() override { return boost::shared_ptr<VSocket>(); }
  int send(unsigned char* data, unsigned len) override {
    sent.append(reinterpret_cast<const char*>(data), len);
    return sendResult >= 0 ? sendResult : static_cast<int>(len);
  }
  int recv(unsigned char* data, unsigned len, std::uint32_t) override {
    ++receives;
    if (pieces_.empty()) return 0;
    Piece& piece = pieces_.front();
    if (piece.error) {
      lastError = piece.error;
      pieces_.pop_front();
      return -1;
    }
    const std::size_t n = std::min<std::size_t>(len, piece.bytes.size());
    std::copy(piece.bytes.begin(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(n), data);
    piece.bytes.erase(0, n);
    if (piece.bytes.empty()) pieces_.pop_front();
    return static_cast<int>(n);
  }
  int close() override { return 1; }
  int getLastError() override { return lastError; }

  // Bytes not handed out yet.
  std::string unread() const {
    std::string rest;
    for (const Piece& piece : pieces_) rest += piece.bytes;
    return rest;
  }

  std::string sent;
  int sendResult = -1;  // -1: every byte is taken
  int lastError = 0;
  int receives = 0;

 private:
  struct Piece {
    std::string bytes;
    int error;
  };
  std::deque<Piece> pieces_;
};

}  // namespace vault_test
