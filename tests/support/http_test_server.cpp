/*
 * Runs the loopback test server. The constructor loads the optional TLS context, binds a listening
 * socket and starts an accept thread, which gives each accepted socket a Connection and a thread
 * running Serve. Serve reads one request at a time: the head up to the blank line, then
 * Content-Length body bytes. It records the request, calls a copy of the handler and writes the
 * reply, then keeps the connection, holds it or closes it. Requests, connections, threads, the
 * handler and the stop flag are shared under mutex_. The destructor shuts sockets down to wake
 * every blocked call before joining.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/loopback.h"
#include "web/text.h"

namespace kestrova::testing {
namespace {

// A request head larger than this closes the connection.
constexpr size_t kMaxHead = 1024 * 1024;

// An unknown status still gets a reason word, so the status line always has its three parts.
const char* ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::filesystem::path TlsDataDir() {
  return std::filesystem::path(KESTROVA_TEST_DATA_DIR) / "tls";
}

}  // namespace

// With repeated header lines, the first one in arrival order wins.
std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  auto values = Headers(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Names match after trimming and lowering the part before the first colon, and lines without a
// colon are skipped: "X-A :  1 " asked for as "x-a" gives "1".
std::vector<std::string> ReceivedRequest::Headers(std::string_view name) const {
  std::vector<std::string> values;
  const std::string wanted = AsciiLower(name);
  for (const std::string& line : headerLines) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && AsciiLower(TrimAsciiSpace(line.substr(0, colon))) == wanted) {
      values.emplace_back(TrimAsciiSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return values;
}

ServerReply HttpReply(int status, std::vector<std::string> headerLines, std::string_view body) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
  for (const std::string& line : headerLines) bytes += line + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bytes += body;
  return ServerReply{std::move(bytes)};
}

// A linear search, so when two routes share a target, the earlier one answers.
std::function<ServerReply(const ReceivedRequest&)> RouteByTarget(
    std::vector<std::pair<std::string, ServerReply>> routes) {
  return [routes = std::move(routes)](const ReceivedRequest& request) {
    for (const auto& [target, reply] : routes) {
      if (target == request.target) return reply;
    }
    return HttpReply(404, {}, "no such page");
  };
}

// The head keeps its closing blank line. Bytes with no blank line, such as a Silence reply, are
// returned whole.
std::string ReplyHead(const ServerReply& reply) {
  const size_t end = reply.bytes.find("\r\n\r\n");
  return end == std::string::npos ? reply.bytes : reply.bytes.substr(0, end + 4);
}

TlsFiles TestServerTls() {
  return TlsFiles{TlsDataDir() / "server.pem", TlsDataDir() / "server.key"};
}
std::filesystem::path TestCaFile() {
  return TlsDataDir() / "test_ca.pem";
}
std::filesystem::path UntrustedCaFile() {
  return TlsDataDir() / "other_ca.pem";
}

// Bound but never listening, so the system refuses each connection to this port.
RefusingPort::RefusingPort() {
  fd_ = BindLoopback(port_, false);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

// Shared by the serving thread and the destructor through shared_ptr; ssl stays null on plain
// connections.
struct HttpTestServer::Connection {
  int fd = -1;  // -1 once closed; guarded by the server's mutex
  SSL* ssl = nullptr;

  // Returns the byte count, or 0 or less once the peer closed or an error occurred; Serve treats
  // both as the end of the connection.
  long Read(char* buffer, size_t size) {
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  // Send calls may take only part of the bytes, so the loop resends the rest. MSG_NOSIGNAL turns a
  // vanished peer into a failed send instead of a signal.
  bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const long sent = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                            : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
};

// The TLS context is made first, so bad key files throw before any socket exists. The accept
// thread starts last, once listenFd_ and port_ are set.
HttpTestServer::HttpTestServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), tlsFiles_(std::move(tls)) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test program
  if (tlsFiles_) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context ||
        SSL_CTX_use_certificate_chain_file(context, tlsFiles_->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tlsFiles_->privateKey.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      SSL_CTX_free(context);
      throw std::runtime_error("test server: cannot load the TLS certificate or key");
    }
    tlsContext_ = context;
  }
  try {
    listenFd_ = BindLoopback(port_, true);
  } catch (...) {
    // In plain mode the context is null, and SSL_CTX_free accepts null.
    SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
    throw;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// Open connections are shut down under the lock so that blocked reads return. Held replies are
// woken, and the accept thread is joined before threads_, because until it ends it may still add
// threads.
HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& connection : connections_) {
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes the accept call
  acceptThread_.join();
  // No thread is added once the accept loop has ended.
  for (std::thread& thread : threads_) thread.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string HttpTestServer::Address() const {
  return std::string(tlsFiles_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// The stop flag is checked under the lock after accept returns, so a socket accepted during
// shutdown is closed rather than served. A failed accept while running is retried.
void HttpTestServer::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connections_.push_back(connection);
    // The thread holds its own shared_ptr, so the Connection lives until both the thread and the
    // list drop it.
    threads_.emplace_back([this, connection] { Serve(connection); });
  }
}

void HttpTestServer::Serve(std::shared_ptr<Connection> connection) {
  // Closing under the lock and setting fd to -1 keeps the destructor from shutting down a
  // descriptor that is already closed.
  const auto finish = [&] {
    std::lock_guard lock(mutex_);
    if (connection->ssl) SSL_free(connection->ssl);
    connection->ssl = nullptr;
    ::close(connection->fd);
    connection->fd = -1;
  };
  if (tlsContext_) {
    connection->ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
    if (!connection->ssl || SSL_set_fd(connection->ssl, connection->fd) != 1 ||
        SSL_accept(connection->ssl) != 1) {
      // Clears this thread's OpenSSL error queue so that a failed handshake leaves no errors for
      // later TLS calls on it.
      ERR_clear_error();  // a client that refuses the certificate ends here
      finish();
      return;
    }
  }

  // The buffer keeps bytes past the current request, so pipelined requests are served from it in
  // order.
  std::string buffer;
  char chunk[16384];
  while (true) {
    // The head: everything up to the first empty line.
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each read, so the head may grow up to one chunk past kMaxHead
      // before the connection closes.
      if (buffer.size() > kMaxHead) return finish();
      const long got = connection->Read(chunk, sizeof chunk);
      if (got <= 0) return finish();
      buffer.append(chunk, static_cast<size_t>(got));
    }
    ReceivedRequest request;
    request.head = buffer.substr(0, headEnd + 4);
    buffer.erase(0, headEnd + 4);
    size_t lineStart = 0;
    bool firstLine = true;
    // headEnd points at the blank line: "GET / HTTP/1.1\r\nHost: a\r\n\r\n" yields the request
    // line "GET / HTTP/1.1" and one header "Host: a". A head that starts with the blank line
    // leaves every field empty.
    while (lineStart < headEnd) {
      size_t lineEnd = request.head.find("\r\n", lineStart);
      std::string line = request.head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (firstLine) {
        request.requestLine = line;
        firstLine = false;
      } else {
        request.headerLines.push_back(line);
      }
    }
    // The method ends at the first space and the target at the last: "GET /a?b=1 HTTP/1.1" gives
    // "/a?b=1". With a single space, "GET /x" gives "/x"; with none, the target stays empty.
    const size_t methodEnd = request.requestLine.find(' ');
    request.method = request.requestLine.substr(0, methodEnd);
    if (methodEnd != std::string::npos) {
      const size_t targetEnd = request.requestLine.rfind(' ');
      request.target = request.requestLine.substr(
          methodEnd + 1, targetEnd > methodEnd ? targetEnd - methodEnd - 1 : std::string::npos);
    }
    // A missing or non-numeric Content-Length reads as 0, and of repeated ones, the first counts.
    const size_t bodyLength =
        std::strtoul(request.Header("Content-Length").value_or("0").c_str(), nullptr, 10);
    while (buffer.size() < bodyLength) {
      const long got = connection->Read(chunk, sizeof chunk);
      if (got <= 0) return finish();
      buffer.append(chunk, static_cast<size_t>(got));
    }
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);

    // The handler is copied under the lock and called outside it, so a handler may call Requests
    // or SetHandler without deadlock. A replacement takes effect from the next request.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    const ServerReply reply = handler(request);
    if (!connection->WriteAll(reply.bytes)) return finish();
    // A held connection waits for the destructor's notify and only then closes.
    if (reply.hold) {
      std::unique_lock lock(mutex_);
      stopped_.wait(lock, [this] { return stopping_; });
      lock.unlock();
      return finish();
    }
    if (reply.close) return finish();
  }
}

}  // namespace kestrova::testing
