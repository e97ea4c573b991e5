#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"
#include "platform/http/date.h"
#include "platform/url/url.h"

namespace nuvra::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr Steady::time_point kNever = Steady::time_point::max();
// How often each I/O thread looks for connections past their limits.
constexpr auto kSweepPeriod = std::chrono::milliseconds(250);
// Bytes read from one connection before the others get their turn.
constexpr size_t kReadBudget = size_t{256} << 10;
// Bytes written to one connection before the others get their turn.
constexpr size_t kWriteBudget = size_t{256} << 10;
// The most handed to one write call: a TLS write that must wait is retried
// with the same length, whatever budget is left then.
constexpr size_t kWriteChunk = size_t{64} << 10;
// Buffered requests one connection answers before the others get their
// turn.
constexpr size_t kAnswerBurst = 16;
// Answers up to this size go out with their head in one write.
constexpr size_t kJoinedWrite = size_t{16} << 10;
// After an answer that leaves a body unread, what the peer still sends is
// read and dropped for a while, so that the answer reaches it before the
// close turns into a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t{1} << 20;

std::chrono::nanoseconds asNanos(Duration d) { return std::chrono::nanoseconds(d.ns); }

// ALPN wire format: each name preceded by its length.
std::string alpnWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) continue;
    wire += static_cast<char>(n.size());
    wire += n;
  }
  return wire;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The socket BIO of OpenSSL, but sending with MSG_NOSIGNAL: a peer that
// has gone raises no SIGPIPE in this process, the write fails instead.
int quietWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

const BIO_METHOD* quietSocket() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    BIO_meth_set_write(m, quietWrite);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// Workers for the handlers that block. Their threads are not joined: a
// stopped server does not wait for a handler that hangs (on a file system,
// say); each thread ends once its current job has.
class Pool {
 public:
  explicit Pool(size_t n) : st_(std::make_shared<State>()) {
    for (size_t i = 0; i < n; ++i) std::thread([st = st_] { run(*st); }).detach();
  }
  ~Pool() { Stop(); }

  bool Submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->stopping) return false;
      st_->queue.push_back(std::move(job));
    }
    st_->cv.notify_one();
    return true;
  }

  // Jobs not started yet are dropped.
  void Stop() {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->stopping = true;
      dropped.swap(st_->queue);
    }
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> queue;  // guarded by mu
    bool stopping = false;                              // guarded by mu
  };

  static void run(State& st) {
    std::unique_lock lock(st.mu);
    for (;;) {
      st.cv.wait(lock, [&] { return st.stopping || !st.queue.empty(); });
      if (st.queue.empty()) return;
      auto job = std::move(st.queue.front());
      st.queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> st_;
};

// What the server's threads share; jobs on the workers keep it alive.
struct Core {
  ServerLimits limits;
  std::shared_ptr<const ServerHandler> handler;
  SSL_CTX* ctx = nullptr;
  std::string alpn;  // the offered protocols, wire format; read by ctx
  std::unique_ptr<Pool> pool;
  std::function<void(const std::string&)> warn;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};

  ~Core() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

ServerResponse failedHandler() {
  ServerResponse res;
  res.status = 500;
  res.close = true;
  return res;
}

// A handler that throws answers 500 and ends its connection; the server
// goes on.
ServerResponse serveSafely(const ServerHandler& handler, ServerRequest req) {
  try {
    return handler.Serve(std::move(req));
  } catch (...) {
    return failedHandler();
  }
}

std::optional<ServerResponse> headSafely(const ServerHandler& handler, ServerRequest& req) {
  try {
    return handler.Head(req);
  } catch (...) {
    return failedHandler();
  }
}

// Whether a header field can go into an answer as it is: a name of token
// characters, and a value without line breaks or NUL bytes, which would end
// the field, or the head, where the client reads it.
bool validField(const Header& h) {
  if (h.name.empty()) return false;
  for (const unsigned char c : h.name) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

class Conn;

// One I/O thread with its connections.
struct Loop : std::enable_shared_from_this<Loop> {
  explicit Loop(size_t capacity) : sweep(io), cap(capacity) {}

  // Runs the loop on a thread of its own, which keeps the loop alive.
  void Start() {
    work.emplace(io.get_executor());
    thread = std::thread([self = shared_from_this()] {
      for (;;) {
        try {
          self->io.run();
          break;
        } catch (...) {
          // A failing step ends its connection, never the server.
        }
      }
      std::lock_guard lock(self->endedLock);
      self->ended = true;
      self->endedCond.notify_all();
    });
  }

  // Joins the thread when it ends by deadline; otherwise lets it go (it is
  // inside a handler that waits) and it ends on its own.
  void JoinBy(std::chrono::steady_clock::time_point deadline) {
    if (!thread.joinable()) return;
    std::unique_lock lock(endedLock);
    const bool done = endedCond.wait_until(lock, deadline, [this] { return ended; });
    lock.unlock();
    if (done) {
      thread.join();
    } else {
      thread.detach();
    }
  }

  asio::io_context io{1};
  asio::steady_timer sweep;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex endedLock;
  std::condition_variable endedCond;
  bool ended = false;  // guarded by endedLock: the thread left the loop
  size_t cap;
  // Touched on the loop's thread only (or before it starts).
  std::list<std::shared_ptr<Conn>> conns;
  std::list<Conn*> idle;  // kept connections waiting for a request, oldest first
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Loop& loop, std::shared_ptr<Core> core, tcp::socket sock)
      : loop_(loop), core_(std::move(core)), sock_(std::move(sock)) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  std::list<std::shared_ptr<Conn>>::iterator self;

  void Start() {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) return Close(true);
    sock_.set_option(tcp::no_delay(true), ec);
    if (ec) return Close(true);
    if (core_->ctx == nullptr) return awaitRequest(true);
    ssl_ = SSL_new(core_->ctx);
    BIO* bio = ssl_ != nullptr ? BIO_new(quietSocket()) : nullptr;
    if (bio == nullptr) {
      ERR_clear_error();
      return Close(true);
    }
    BIO_set_fd(bio, sock_.native_handle(), BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
    state_ = State::kHandshake;
    deadline_ = Steady::now() + asNanos(core_->limits.handshakeTimeout);
    handshake();
  }

  // Closes the connection when it is past its current limit.
  void Expire(Steady::time_point now) {
    if (state_ == State::kClosed || now < deadline_) return;
    Close(state_ != State::kIdle && state_ != State::kLingering);
  }

  bool Idle() const { return state_ == State::kIdle; }

  // An abortive close resets the connection: its peer stops sending at
  // once instead of filling a window nobody reads.
  void Close(bool abortive) {
    if (state_ == State::kClosed) return;
    auto keep = shared_from_this();
    leaveIdle();
    const bool wasLingering = state_ == State::kLingering;
    state_ = State::kClosed;
    if (ssl_ != nullptr && !abortive && !wasLingering) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    boost::system::error_code ec;
    if (abortive) sock_.set_option(asio::socket_base::linger(true, 0), ec);
    sock_.close(ec);
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    parser_.reset();
    std::string().swap(in_);
    std::string().swap(out_);
    outBody_.reset();
    core_->open.fetch_sub(1, std::memory_order_relaxed);
    loop_.conns.erase(self);
  }

 private:
  enum class State {
    kHandshake,
    kHead,       // a request head is awaited or arriving
    kIdle,       // a kept connection waits for its next request
    kBody,       // a request body is arriving
    kHandling,   // the handler has the request
    kWriting,    // the answer goes out
    kLingering,  // closing: what the peer still sends is dropped
    kClosed,
  };
  enum class IO { kDone, kWantRead, kWantWrite, kEof, kError };

  void leaveIdle() {
    if (!idlePos_) return;
    loop_.idle.erase(*idlePos_);
    idlePos_.reset();
  }

  void wait(IO what, void (Conn::*next)()) {
    auto self = shared_from_this();
    sock_.async_wait(what == IO::kWantWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
                     [self, next](const boost::system::error_code& ec) {
                       if (ec || self->state_ == State::kClosed) return;
                       ((*self).*next)();
                     });
  }

  IO sslResult(int r) {
    const int e = SSL_get_error(ssl_, r);
    const int saved = errno;
    ERR_clear_error();
    switch (e) {
      case SSL_ERROR_WANT_READ:
        return IO::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return IO::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return IO::kEof;
      case SSL_ERROR_SYSCALL:
        return saved == 0 ? IO::kEof : IO::kError;
      default:
        return IO::kError;
    }
  }

  IO readSome(char* buf, size_t cap, size_t& got) {
    if (ssl_ != nullptr && state_ != State::kLingering) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, static_cast<int>(cap));
      if (n > 0) {
        got = static_cast<size_t>(n);
        return IO::kDone;
      }
      return sslResult(n);
    }
    for (;;) {
      const ssize_t n = ::recv(sock_.native_handle(), buf, cap, 0);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return IO::kDone;
      }
      if (n == 0) return IO::kEof;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? IO::kWantRead : IO::kError;
    }
  }

  IO writeSome(const char* buf, size_t len, size_t& put) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int n = SSL_write(
          ssl_, buf, static_cast<int>(std::min<size_t>(len, std::numeric_limits<int>::max())));
      if (n > 0) {
        put = static_cast<size_t>(n);
        return IO::kDone;
      }
      return sslResult(n);
    }
    for (;;) {
      const ssize_t n = ::send(sock_.native_handle(), buf, len, MSG_NOSIGNAL);
      if (n >= 0) {
        put = static_cast<size_t>(n);
        return IO::kDone;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? IO::kWantWrite : IO::kError;
    }
  }

  void handshake() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      ERR_clear_error();
      return awaitRequest(true);
    }
    const IO io = sslResult(r);
    if (io == IO::kWantRead || io == IO::kWantWrite) return wait(io, &Conn::handshake);
    Close(true);
  }

  // The next request: bytes already here are its start (pipelining);
  // otherwise the connection waits, for its first request under the head
  // limit, for a later one under the idle limit.
  void awaitRequest(bool first) {
    const auto now = Steady::now();
    if (first || inPos_ < in_.size()) {
      state_ = State::kHead;
      deadline_ = now + asNanos(core_->limits.headTimeout);
      if (inPos_ < in_.size() && !parse()) return;
      return readMore();
    }
    state_ = State::kIdle;
    deadline_ = now + asNanos(core_->limits.idleTimeout);
    std::string().swap(in_);
    inPos_ = 0;
    idlePos_ = loop_.idle.insert(loop_.idle.end(), this);
    readMore();
  }

  void readMore() {
    thread_local char scratch[16 << 10];
    size_t budget = kReadBudget;
    for (;;) {
      size_t got = 0;
      const IO r = readSome(scratch, sizeof scratch, got);
      if (r == IO::kWantRead || r == IO::kWantWrite) return wait(r, &Conn::readMore);
      if (r != IO::kDone) {
        // A peer that ends its side mid-request, or while idle, is gone.
        return Close(r == IO::kError);
      }
      const auto now = Steady::now();
      if (state_ == State::kLingering) {
        lingered_ += got;
        if (lingered_ > kLingerBytes) return Close(true);
        continue;
      }
      if (state_ == State::kIdle) {
        leaveIdle();
        state_ = State::kHead;
        deadline_ = now + asNanos(core_->limits.headTimeout);
      } else if (state_ == State::kBody) {
        deadline_ = now + asNanos(core_->limits.bodyTimeout);
      }
      in_.append(scratch, got);
      if (!parse()) return;
      if (got >= budget) {
        // Others' turn; this connection goes on afterwards.
        auto self = shared_from_this();
        asio::post(loop_.io, [self] {
          if (self->state_ == State::kHead || self->state_ == State::kBody) self->readMore();
        });
        return;
      }
      budget -= got;
    }
  }

  void consume(size_t n) {
    inPos_ += n;
    if (inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    } else if (inPos_ >= (size_t{64} << 10) && inPos_ * 2 >= in_.size()) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
  }

  // Feeds what was read to the request's parser. True when it needs more
  // input; false when the request went on elsewhere (to its handler, to an
  // answer, or the connection was closed).
  bool parse() {
    for (;;) {
      if (inPos_ == in_.size()) return true;
      if (!parser_) {
        parser_ = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<size_t>(core_->limits.maxHeadBytes, std::numeric_limits<uint32_t>::max())));
        // The cap is applied once the handler has seen the head.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_->eager(false);
        headDone_ = false;
      }
      boost::system::error_code ec;
      const size_t n =
          parser_->put(asio::const_buffer(in_.data() + inPos_, in_.size() - inPos_), ec);
      consume(n);
      if (ec == bhttp::error::need_more) return true;
      if (ec) {
        const bool tooLarge = ec == bhttp::error::header_limit;
        const bool bodyTooLarge = ec == bhttp::error::body_limit;
        refuse(tooLarge ? 431 : bodyTooLarge ? 413 : 400, ec.message());
        return false;
      }
      if (!headDone_ && parser_->is_header_done()) {
        headDone_ = true;
        if (!onHead()) return false;
      }
      if (parser_->is_done()) {
        dispatch();
        return false;
      }
    }
  }

  // The head has arrived. True when its body is to be read now.
  bool onHead() {
    auto& msg = parser_->get();
    request_ = ServerRequest{};
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    for (const auto& f : msg) {
      request_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    keepAlive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    isHead_ = msg.method() == bhttp::verb::head;
    const bool chunked = parser_->chunked();
    const boost::optional<std::uint64_t> length = parser_->content_length();
    bodyAnnounced_ = chunked || (length && *length > 0);
    // A transfer coding other than chunked last leaves the body's end
    // unknown: nothing after this head can be read as a request.
    if (request_.Has("Transfer-Encoding") && !chunked) {
      refuse(501, "Not Implemented: transfer coding");
      return false;
    }
    auto parsed = url::ParseRequestURI(request_.target);
    if (!parsed) {
      refuse(400, "Bad Request: " + parsed.error().text());
      return false;
    }
    request_.path = std::move(parsed->path);
    request_.rawQuery = std::move(parsed->raw_query);

    if (auto early = headSafely(*core_->handler, request_)) {
      if (bodyAnnounced_) early->close = true;
      respond(std::move(*early));
      return false;
    }
    if (length && *length > core_->limits.maxBodyBytes) {
      refuse(413, "Request Entity Too Large");
      return false;
    }
    if (!bodyAnnounced_) return true;
    parser_->body_limit(core_->limits.maxBodyBytes);
    parser_->eager(true);
    state_ = State::kBody;
    deadline_ = Steady::now() + asNanos(core_->limits.bodyTimeout);
    if (!http10_ && AsciiEqualFold(request_.Get("Expect").value_or(""), "100-continue")) {
      // The client waits for leave to send its body.
      continueAfter_ = true;
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      outPos_ = 0;
      state_ = State::kWriting;
      deadline_ = Steady::now() + asNanos(core_->limits.writeTimeout);
      writeMore();
      return false;
    }
    return true;
  }

  // A request the server itself refuses: the connection ends after the
  // answer, since what follows may be part of its body.
  void refuse(int status, std::string_view why) {
    bodyAnnounced_ = true;
    isHead_ = false;
    ServerResponse res = TextResponse(status, why);
    res.close = true;
    respond(std::move(res));
  }

  void dispatch() {
    request_.body = std::move(parser_->get().body());
    parser_.reset();
    bodyAnnounced_ = false;
    state_ = State::kHandling;
    deadline_ = kNever;
    const ServerHandler& handler = *core_->handler;
    bool blocks = false;
    try {
      blocks = core_->pool && handler.Blocks(request_);
    } catch (...) {
      // Answered like a handler that throws: 500, and the connection ends.
      return respond(failedHandler());
    }
    if (!blocks) return respond(serveSafely(handler, std::move(request_)));
    auto job = [self = shared_from_this(), loop = loop_.shared_from_this(), core = core_,
                req = std::move(request_)]() mutable {
      ServerResponse res = serveSafely(*core->handler, std::move(req));
      asio::post(loop->io, [self = std::move(self), res = std::move(res)]() mutable {
        self->respond(std::move(res));
      });
    };
    if (!core_->pool->Submit(std::move(job))) Close(true);
  }

  void respond(ServerResponse res) {
    if (state_ == State::kClosed) return;
    parser_.reset();
    const int code = res.status;
    const bool noBody = (code >= 100 && code < 200) || code == 204 || code == 304;
    closeAfter_ = res.close || !keepAlive_ || core_->stopping.load(std::memory_order_relaxed);
    const auto known = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(code)));
    std::string_view reason(known.data(), known.size());
    if (reason == "<unknown-status>") reason = "Unknown";
    out_.clear();
    outPos_ = 0;
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(code);
    out_ += ' ';
    out_ += reason;
    out_ += "\r\n";
    bool lengthGiven = false;
    for (const auto& h : res.headers) {
      if (!validField(h)) {
        if (core_->warn) {
          core_->warn(Sprintf(
              "http: the header field %q of a %d answer is left out: its name is not a token "
              "or its value holds a line break or a NUL byte",
              h.name, code));
        }
        continue;
      }
      if (AsciiEqualFold(h.name, "Connection") || AsciiEqualFold(h.name, "Transfer-Encoding")) {
        if (AsciiEqualFold(h.name, "Connection") && AsciiEqualFold(h.value, "close")) {
          closeAfter_ = true;
        }
        continue;
      }
      if (AsciiEqualFold(h.name, "Content-Length")) {
        // Only an answer to HEAD may tell a length other than its body's.
        if (!isHead_ || noBody) continue;
        lengthGiven = true;
      }
      out_ += h.name;
      out_ += ": ";
      out_ += h.value;
      out_ += "\r\n";
    }
    if (!res.Get("Date")) {
      out_ += "Date: ";
      out_ += FormatHTTPDate(std::chrono::system_clock::now());
      out_ += "\r\n";
    }
    const std::string_view body = res.Body();
    if (!noBody && !isHead_) {
      out_ += "Content-Length: ";
      out_ += std::to_string(body.size());
      out_ += "\r\n";
    } else if (isHead_ && !noBody && !lengthGiven && !body.empty()) {
      out_ += "Content-Length: ";
      out_ += std::to_string(body.size());
      out_ += "\r\n";
    }
    if (closeAfter_) {
      out_ += "Connection: close\r\n";
    } else if (http10_) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    outBody_.reset();
    bodyPos_ = 0;
    if (!noBody && !isHead_) {
      if (body.size() <= kJoinedWrite) {
        out_ += body;
      } else if (res.sharedBody) {
        outBody_ = std::move(res.sharedBody);
      } else {
        outBody_ = std::make_shared<const std::string>(std::move(res.body));
      }
    }
    state_ = State::kWriting;
    deadline_ = Steady::now() + asNanos(core_->limits.writeTimeout);
    writeMore();
  }

  // Writes until the peer's window is full or the answer is out; after a
  // budget of bytes the connection lets the others on its thread go first.
  void writeMore() {
    size_t written = 0;
    for (;;) {
      const bool inHead = outPos_ < out_.size();
      const std::string_view part = inHead     ? std::string_view(out_)
                                    : outBody_ ? std::string_view(*outBody_)
                                               : "";
      size_t& pos = inHead ? outPos_ : bodyPos_;
      if (pos >= part.size()) break;
      if (written >= kWriteBudget) {
        asio::post(loop_.io, [self = shared_from_this()] {
          if (self->state_ == State::kWriting) self->writeMore();
        });
        return;
      }
      size_t put = 0;
      const IO r = writeSome(part.data() + pos, std::min(part.size() - pos, kWriteChunk), put);
      if (r == IO::kWantRead || r == IO::kWantWrite) return wait(r, &Conn::writeMore);
      if (r != IO::kDone) return Close(true);
      pos += put;
      written += put;
      deadline_ = Steady::now() + asNanos(core_->limits.writeTimeout);
    }
    std::string().swap(out_);
    outBody_.reset();
    outPos_ = bodyPos_ = 0;
    answered();
  }

  void answered() {
    if (continueAfter_) {
      // The client now sends the body.
      continueAfter_ = false;
      state_ = State::kBody;
      deadline_ = Steady::now() + asNanos(core_->limits.bodyTimeout);
      if (!parse()) return;
      return readMore();
    }
    if (closeAfter_) return bodyAnnounced_ ? linger() : Close(false);
    if (inBurst_) {
      // Called from within answerBuffered's loop, which goes on with the
      // next request once this call has unwound.
      again_ = true;
      return;
    }
    answerBuffered();
  }

  // The next requests, one after another in a loop, never by recursion: an
  // answer written at once would otherwise call for the next request from
  // inside itself, and a client that sent thousands of requests in one
  // stream would take the stack as deep as it liked. After a burst of
  // answers the connection yields its thread to the others.
  void answerBuffered() {
    auto self = shared_from_this();
    inBurst_ = true;
    for (size_t answers = 0;; ++answers) {
      if (answers == kAnswerBurst) {
        inBurst_ = false;
        state_ = State::kHead;
        deadline_ = Steady::now() + asNanos(core_->limits.headTimeout);
        asio::post(loop_.io, [self] {
          if (self->state_ == State::kHead) self->answerBuffered();
        });
        return;
      }
      again_ = false;
      awaitRequest(false);
      if (!again_ || state_ == State::kClosed) break;
    }
    inBurst_ = false;
  }

  void linger() {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(sock_.native_handle(), SHUT_WR);
    parser_.reset();
    state_ = State::kLingering;
    deadline_ = Steady::now() + kLingerTime;
    lingered_ = 0;
    readMore();
  }

  Loop& loop_;
  const std::shared_ptr<Core> core_;
  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  State state_ = State::kHead;
  Steady::time_point deadline_ = kNever;
  std::optional<std::list<Conn*>::iterator> idlePos_;
  // Bytes read and not parsed yet, from inPos_ on.
  std::string in_;
  size_t inPos_ = 0;
  std::unique_ptr<bhttp::request_parser<bhttp::string_body>> parser_;
  bool headDone_ = false;
  ServerRequest request_;
  bool bodyAnnounced_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool isHead_ = false;
  bool continueAfter_ = false;
  bool closeAfter_ = false;
  // The answer: its head (and a small body) in out_, a large body apart.
  std::string out_;
  size_t outPos_ = 0;
  std::shared_ptr<const std::string> outBody_;
  size_t bodyPos_ = 0;
  size_t lingered_ = 0;
  // answerBuffered's loop is running; again_: the request it started was
  // answered at once, so the loop goes on.
  bool inBurst_ = false;
  bool again_ = false;
};

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

bool transientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

class Server::Impl {
 public:
  std::shared_ptr<Core> core;
  std::vector<std::shared_ptr<Loop>> loops;
  // The listening socket has a thread of its own, which runs no handler:
  // Stop closes it at once whatever the connections' threads are doing.
  std::shared_ptr<Loop> acceptLoop = std::make_shared<Loop>(0);
  // On acceptLoop; destroyed before it.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  size_t next = 0;  // on acceptLoop's thread: where the next connection goes
  size_t cap = 0;

  mutable std::mutex mu;
  bool listening = false;        // guarded by mu: a Listen call has taken the server
  bool started = false;          // guarded by mu
  bool stopped = false;          // guarded by mu
  bool done = false;             // guarded by mu
  std::optional<Error> failure;  // guarded by mu

  ~Impl() { stop(); }

  void accept() {
    if (core->stopping.load()) return;
    Loop& target = *loops[next++ % loops.size()];
    acceptor->async_accept(
        target.io, [this, &target](const boost::system::error_code& ec, tcp::socket sock) {
          if (ec == asio::error::operation_aborted || core->stopping.load()) return;
          if (ec) {
            if (!transientAcceptError(ec)) return fail(ec);
            if (ec.value() == EMFILE || ec.value() == ENFILE) {
              // Out of descriptors: the longest idle connections make room.
              for (auto& l : loops) {
                asio::post(l->io, [l = l.get()] {
                  if (!l->idle.empty()) {
                    Conn* oldest = l->idle.front();
                    oldest->Close(false);
                  }
                });
              }
              acceptPause->expires_after(std::chrono::milliseconds(100));
              acceptPause->async_wait([this](const boost::system::error_code& e) {
                if (!e) accept();
              });
              return;
            }
            return accept();
          }
          asio::post(target.io, [&target, core = core, sock = std::move(sock)]() mutable {
            adopt(target, core, std::move(sock));
          });
          accept();
        });
  }

  static void adopt(Loop& loop, const std::shared_ptr<Core>& core, tcp::socket sock) {
    if (core->stopping.load()) return;
    if (loop.conns.size() >= loop.cap) {
      if (loop.idle.empty()) {
        boost::system::error_code ec;
        sock.close(ec);
        return;
      }
      Conn* oldest = loop.idle.front();
      oldest->Close(false);
    }
    auto c = std::make_shared<Conn>(loop, core, std::move(sock));
    c->self = loop.conns.insert(loop.conns.end(), c);
    core->open.fetch_add(1, std::memory_order_relaxed);
    c->Start();
  }

  static void sweep(Loop& loop) {
    const auto now = Steady::now();
    for (auto it = loop.conns.begin(); it != loop.conns.end();) {
      std::shared_ptr<Conn> c = *it++;
      c->Expire(now);
    }
    loop.sweep.expires_after(kSweepPeriod);
    loop.sweep.async_wait([&loop](const boost::system::error_code& ec) {
      if (!ec) sweep(loop);
    });
  }

  // On the loop's thread: every connection is cut.
  static void closeAll(Loop& loop) {
    while (!loop.conns.empty()) {
      std::shared_ptr<Conn> c = loop.conns.front();
      c->Close(true);
    }
  }

  // On acceptLoop's thread.
  void fail(const boost::system::error_code& ec) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = Error::Errno(ec.value(), "accept");
      done = true;
    }
    core->stopping = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    for (auto& l : loops) asio::post(l->io, [l = l.get()] { closeAll(*l); });
  }

  void stop() {
    bool running = false;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      done = true;
      running = started;
    }
    core->stopping = true;
    if (core->pool) core->pool->Stop();
    // Each thread closes what it runs, and ends; none is waited for longer
    // than a moment, so a handler that hangs does not hold Stop.
    const auto deadline = Steady::now() + std::chrono::seconds(2);
    auto closeAcceptor = [this] {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
      if (acceptPause) acceptPause->cancel();
    };
    if (!running) {
      closeAcceptor();
      return;
    }
    asio::post(acceptLoop->io, [this, closeAcceptor] {
      closeAcceptor();
      acceptLoop->io.stop();
    });
    for (auto& l : loops) {
      asio::post(l->io, [l = l.get()] {
        closeAll(*l);
        l->sweep.cancel();
        l->io.stop();
      });
    }
    // The listening thread runs no handler of anyone's: it ends at once.
    acceptLoop->JoinBy(Steady::time_point::max());
    for (auto& l : loops) l->JoinBy(deadline);
  }
};

std::optional<std::string_view> ServerRequest::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (AsciiEqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

size_t ServerRequest::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const Header& h) {
    return AsciiEqualFold(h.name, name);
  }));
}

void ServerResponse::Set(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (AsciiEqualFold(h.name, name)) {
      h.value = std::move(value);
      std::erase_if(headers, [&, first = &h](const Header& o) {
        return &o != first && AsciiEqualFold(o.name, name);
      });
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

void ServerResponse::Erase(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return AsciiEqualFold(h.name, name); });
}

std::string_view ServerResponse::Body() const {
  return sharedBody ? std::string_view(*sharedBody) : std::string_view(body);
}

std::optional<std::string_view> ServerResponse::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (AsciiEqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

ServerResponse TextResponse(int status, std::string_view message) {
  ServerResponse res;
  res.status = status;
  res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  res.headers.push_back({"X-Content-Type-Options", "nosniff"});
  res.body = std::string(message) + "\n";
  return res;
}

size_t ConnectionCapFor(size_t openFileLimit) {
  if (openFileLimit < 64) return std::max<size_t>(1, openFileLimit / 2);
  return openFileLimit - std::max<size_t>(64, openFileLimit / 8);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) impl_->stop();
}

Result<std::shared_ptr<Server>> Server::New(ServerOptions options,
                                            std::shared_ptr<const ServerHandler> handler) {
  if (!handler) return std::unexpected(Error("http: a server needs a handler"));
  auto core = std::make_shared<Core>();
  core->limits = options.limits;
  core->limits.ioThreads = std::max<size_t>(1, core->limits.ioThreads);
  core->handler = std::move(handler);
  core->warn = std::move(options.onWarning);
  if (options.tls) {
    const ServerTLS& tls = *options.tls;
    if (tls.chain.empty() || tls.key == nullptr) {
      return std::unexpected(Error("tls: no certificate or key to serve with"));
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
      ERR_clear_error();
      return std::unexpected(Error("tls: cannot make a server context"));
    }
    core->ctx = ctx;
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // An idle connection keeps no record buffers; answers go out in parts.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Resumption goes by tickets the clients keep; the server keeps no
    // session per client.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate(ctx, tls.chain.front()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, tls.key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return std::unexpected(Error("tls: cannot use the certificate and key"));
    }
    for (size_t i = 1; i < tls.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, tls.chain[i]) != 1) {
        ERR_clear_error();
        return std::unexpected(Error("tls: cannot use the certificate chain"));
      }
    }
    core->alpn = alpnWire(tls.alpn);
    if (!core->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, selectALPN, &core->alpn);
  }
  size_t cap = core->limits.maxConnections;
  if (cap == 0) {
    rlimit lim{};
    size_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      files = lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(lim.rlim_cur);
    }
    cap = ConnectionCapFor(files);
  }
  if (core->limits.workers > 0) core->pool = std::make_unique<Pool>(core->limits.workers);

  auto impl = std::make_shared<Impl>();
  impl->core = core;
  impl->cap = cap;
  const size_t n = core->limits.ioThreads;
  for (size_t i = 0; i < n; ++i) {
    // The cap is shared out: each thread keeps to its part.
    impl->loops.push_back(std::make_shared<Loop>(std::max<size_t>(1, (cap + n - 1) / n)));
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Result<int> Server::Listen(const std::string& host, int port) {
  Impl& m = *impl_;
  {
    // Taken before the socket is made, so that of two calls at once only
    // one goes on.
    std::lock_guard lock(m.mu);
    if (m.listening) return std::unexpected(Error("http: the server listens already"));
    m.listening = true;
  }
  auto listened = listen(host, port);
  if (!listened) {
    std::lock_guard lock(m.mu);
    m.listening = false;
  }
  return listened;
}

Result<int> Server::listen(const std::string& host, int port) {
  Impl& m = *impl_;
  if (port < 0 || port > 65535) {
    return std::unexpected(Error(Sprintf("listen tcp %s: invalid port", hostPort(host, port))));
  }
  const bool every = host.empty() || host == "::";
  auto open = [&](const std::string& name, sockaddr_storage& addr,
                  socklen_t addrLen) -> Result<UniqueFd> {
    const std::string where = "listen tcp " + hostPort(name, port);
    UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(Error::Errno(errno, where));
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (addr.ss_family == AF_INET6 && every) {
      const int no = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      return std::unexpected(Error::Errno(errno, where));
    }
    return fd;
  };
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  Result<UniqueFd> fd = std::unexpected(Error("listen: no address"));
  if (every) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    fd = open("::", addr, sizeof(sockaddr_in6));
    if (!fd && fd.error().errnum() == EAFNOSUPPORT) {
      addr = {};
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      a4->sin_port = htons(static_cast<uint16_t>(port));
      fd = open("0.0.0.0", addr, sizeof(sockaddr_in));
    }
  } else {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      return std::unexpected(Error(Sprintf("listen tcp %s: lookup %s: %s", hostPort(name, port),
                                           name, rc != 0 ? ::gai_strerror(rc) : "no address")));
    }
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    addrLen = static_cast<socklen_t>(found->ai_addrlen);
    ::freeaddrinfo(found);
    fd = open(name, addr, addrLen);
  }
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
  const int got =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::lock_guard lock(m.mu);
  if (m.stopped) return std::unexpected(Error("http: the server was stopped"));
  boost::system::error_code ec;
  m.acceptor.emplace(m.acceptLoop->io);
  m.acceptor->assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
  if (ec) {
    m.acceptor.reset();
    return std::unexpected(Error::Errno(ec.value(), "listen tcp " + hostPort(host, got)));
  }
  (void)fd->Release();
  m.acceptPause.emplace(m.acceptLoop->io);
  return got;
}

Status Server::Start() {
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.started) return std::unexpected(Error("http: the server was started already"));
  if (m.stopped) return std::unexpected(Error("http: the server was stopped"));
  if (!m.acceptor) return std::unexpected(Error("http: the server does not listen"));
  m.started = true;
  for (auto& l : m.loops) {
    Impl::sweep(*l);
    l->Start();
  }
  m.acceptLoop->Start();
  asio::post(m.acceptLoop->io, [impl = impl_.get()] { impl->accept(); });
  return OkStatus();
}

void Server::Stop() { impl_->stop(); }

bool Server::Done() const {
  std::lock_guard lock(impl_->mu);
  return impl_->done;
}

std::optional<Error> Server::Failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

size_t Server::OpenConnections() const { return impl_->core->open.load(std::memory_order_relaxed); }

size_t Server::MaxConnections() const { return impl_->cap; }

}  // namespace nuvra::http
