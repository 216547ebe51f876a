/*
 * Carries a SOCKS5 negotiation between a client and the core, then hands the connection on
 * according to the requested command. Each greeting and login step is read through a buffer,
 * checked for form and written to the core, and the core's two-byte answer goes back to the client
 * before it is judged. The request itself is only collected by the handshake: forwardSOCKS sends
 * it on for CONNECT and starts the copy, or passes it along for a UDP association. A failed
 * handshake closes both sockets.
 */
#include "core/relay/relay_socks.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstring>

#include "core/relay/relay_internal.h"

namespace vesk::core {

using relaydetail::withEc;

namespace {

// Buffered reads of the client's side of the negotiation: a client that sends
// several steps at once costs one read, and whatever follows its request is kept
// to be passed on.
struct ClientReader {
  explicit ClientReader(asio::ip::tcp::socket& s) : sock(s) {}
  asio::ip::tcp::socket& sock;
  char buf[1024];
  size_t pos = 0;
  size_t end = 0;

  size_t avail() const { return end - pos; }

  // Returns once n unread bytes are buffered, without touching the socket if they already are. n
  // must fit in buf; the longest greeting, 2 + 255 = 257 bytes, does.
  asio::awaitable<asio::error_code> need(size_t n) {
    asio::error_code ec;
    if (avail() >= n) co_return ec;
    // Unread bytes move to the front only when n would not fit behind pos: with pos 900, end 950
    // and n 200, the 50 unread bytes move to 0 and end becomes 50.
    if (pos + n > sizeof buf) {
      std::memmove(buf, buf + pos, avail());
      end -= pos;
      pos = 0;
    }
    while (avail() < n) {
      size_t got = co_await sock.async_read_some(asio::buffer(buf + end, sizeof buf - end), withEc(ec));
      if (ec) co_return ec;
      end += got;
    }
    co_return ec;
  }
  // The view points into buf and the next need() may overwrite it, so callers copy it at once. The
  // n bytes must already be buffered.
  std::string_view take(size_t n) {
    std::string_view v(buf + pos, n);
    pos += n;
    return v;
  }
  uint8_t byteAt(size_t i) const { return static_cast<uint8_t>(buf[pos + i]); }
};

asio::awaitable<asio::error_code> readExact(asio::ip::tcp::socket& s, char* p, size_t n) {
  asio::error_code ec;
  co_await asio::async_read(s, asio::buffer(p, n), withEc(ec));
  co_return ec;
}

}  // namespace

asio::awaitable<Status> writePacket(asio::ip::tcp::socket& conn, std::string_view bytes) {
  asio::error_code ec;
  co_await asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), withEc(ec));
  if (ec) co_return fail(relaydetail::fromAsio(ec));
  co_return ok();
}

asio::awaitable<Result<std::string>> socksHeader(asio::ip::tcp::socket& conn) {
  std::string out(5, '\0');
  if (auto ec = co_await readExact(conn, out.data(), 4)) co_return fail(relaydetail::fromAsio(ec));
  size_t have = 4;
  // Address type 3 is a domain name, whose length is in the fifth byte; the header's size cannot
  // be worked out without it. Reading in exact steps leaves whatever follows the header in the
  // socket.
  if (out[3] == 3) {
    if (auto ec = co_await readExact(conn, out.data() + 4, 1)) co_return fail(relaydetail::fromAsio(ec));
    have = 5;
  }
  auto need = socksHeaderLength(std::string_view(out.data(), have));
  if (!need) co_return fail(need.error());
  out.resize(*need);
  if (auto ec = co_await readExact(conn, out.data() + have, *need - have)) co_return fail(relaydetail::fromAsio(ec));
  co_return out;
}

asio::awaitable<Status> socksHandshake(asio::ip::tcp::socket& client, asio::ip::tcp::socket& core,
                                       relaydetail::SocksNegotiation& out) {
  ClientReader rd(client);
  char two[2];

  // Greeting.
  if (auto ec = co_await rd.need(2)) co_return fail(socksError(kErrBadGreeting));
  if (rd.byteAt(0) != 5 || rd.byteAt(1) == 0) co_return fail(socksError(kErrBadGreeting));
  size_t methods = rd.byteAt(1);
  if (auto ec = co_await rd.need(2 + methods)) co_return fail(relaydetail::fromAsio(ec));
  out.greeting = rd.take(2 + methods);
  if (auto st = co_await writePacket(core, out.greeting); !st) co_return st;

  if (auto ec = co_await readExact(core, two, 2)) co_return fail(relaydetail::fromAsio(ec));
  if (auto st = co_await writePacket(client, std::string_view(two, 2)); !st) co_return st;
  // Checked after the answer has been passed on, so the client also sees a refusal. Only method 2,
  // user name and password, goes further.
  if (two[0] != 5 || two[1] != 2) co_return fail(socksError(kErrAuthRequired));

  // Username and password, passed on whole; the core decides.
  if (auto ec = co_await rd.need(2)) co_return fail(socksError(kErrBadAuth));
  if (rd.byteAt(0) != 1 || rd.byteAt(1) == 0) co_return fail(socksError(kErrBadAuth));
  size_t ulen = rd.byteAt(1);
  if (auto ec = co_await rd.need(2 + ulen)) co_return fail(relaydetail::fromAsio(ec));
  out.auth = rd.take(2 + ulen);
  if (auto ec = co_await rd.need(1)) co_return fail(socksError(kErrBadPassword));
  size_t plen = rd.byteAt(0);
  if (plen == 0) co_return fail(socksError(kErrBadPassword));
  if (auto ec = co_await rd.need(1 + plen)) co_return fail(relaydetail::fromAsio(ec));
  // The password joins the user name so the core gets one message: a name of 5 bytes and a
  // password of 8 make 2 + 5 + 1 + 8 = 16.
  out.auth.append(rd.take(1 + plen));
  if (auto st = co_await writePacket(core, out.auth); !st) co_return st;

  if (auto ec = co_await readExact(core, two, 2)) co_return fail(relaydetail::fromAsio(ec));
  if (auto st = co_await writePacket(client, std::string_view(two, 2)); !st) co_return st;
  if (two[0] != 1 || two[1] != 0) co_return fail(socksError(kErrAuthFailed));

  // The request: its header decides how much to read.
  if (auto ec = co_await rd.need(4)) co_return fail(relaydetail::fromAsio(ec));
  if (rd.byteAt(3) == 3)
    if (auto ec = co_await rd.need(5)) co_return fail(relaydetail::fromAsio(ec));
  auto len = socksHeaderLength(std::string_view(rd.buf + rd.pos, rd.avail()));
  if (!len) co_return fail(len.error());
  if (auto ec = co_await rd.need(*len)) co_return fail(relaydetail::fromAsio(ec));
  if (rd.byteAt(0) != 5 || rd.byteAt(2) != 0) co_return fail(socksError(kErrBadRequest));
  out.request = rd.take(*len);
  // Taken after the request, so this is exactly what the client sent early; it would be lost if it
  // stayed in the reader.
  out.leftover = rd.take(rd.avail());
  co_return ok();
}

asio::awaitable<void> localRelay::forwardSOCKS(std::shared_ptr<relaydetail::Stream> conn, uint64_t g) {
  auto neg = std::make_shared<relaydetail::SocksNegotiation>();
  // One deadline covers the whole handshake. When it passes, both sockets close, the pending read
  // or write fails and the handshake returns an error.
  conn->arm(std::chrono::seconds(5));
  Status st = co_await socksHandshake(conn->client, conn->core, *neg);
  conn->disarm();
  if (!st) {
    conn->closeBoth();
    co_return;
  }
  switch (neg->request[1]) {
    case 1: {  // CONNECT: the core's reply reaches the client through the copy
      // Early bytes go out right behind the request, ahead of anything the copy reads later, which
      // keeps the client's stream in order.
      neg->request.append(neg->leftover);
      if (!(co_await writePacket(conn->core, neg->request))) {
        conn->closeBoth();
        co_return;
      }
      // Returns at once; the handlers it starts hold their own references, so the stream outlives
      // this coroutine.
      conn->pump();
      co_return;
    }
    case 3:  // UDP ASSOCIATE
      co_await forwardAssociation(std::move(conn), g, std::move(neg));
      co_return;
    default:
      conn->closeBoth();
      co_return;
  }
}

}  // namespace vesk::core
