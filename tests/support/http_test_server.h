#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS, with byte-exact control:
// every request is kept as it arrived, and every reply is the exact bytes a handler scripts.
// Connections are kept alive between requests unless a reply asks to close.
namespace kestrova::testing {

// One request as it arrived on the wire.
struct ReceivedRequest {
  std::string head;                      // request line and header lines, each with its CR LF
  std::string requestLine;               // e.g. "GET /a?b=1 HTTP/1.1"
  std::string method;                    // "GET", "POST", "CONNECT"...
  std::string target;                    // the request target as sent
  std::vector<std::string> headerLines;  // in order, without their CR LF
  std::string body;                      // exactly Content-Length bytes

  // The value of the first header line with this name (letter case ignored), trimmed.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of the header lines with this name, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// What the server does with one request.
struct ServerReply {
  std::string bytes;   // sent exactly as they are
  bool close = false;  // close the connection after sending (a body that ends at the close)
  // After the bytes, send nothing more and keep the connection open until the server stops: a
  // server that never answers (no bytes) or one that stalls half-way.
  bool hold = false;

  static ServerReply Silence() { return ServerReply{{}, false, true}; }
};

// A reply made of a status line, header lines in the given order, a Content-Length line and the
// body: "HTTP/1.1 <status> <reason>\r\n" + lines + "Content-Length: n\r\n\r\n" + body.
ServerReply HttpReply(int status, std::vector<std::string> headerLines, std::string_view body);

// A handler that answers by request target (path and query, exactly); 404 for anything else.
std::function<ServerReply(const ReceivedRequest&)> RouteByTarget(
    std::vector<std::pair<std::string, ServerReply>> routes);

// The header part of a reply (everything before the body), as a client sees the header block.
std::string ReplyHead(const ServerReply& reply);

// The test TLS identity: a server certificate for 127.0.0.1 and localhost, issued by the test CA.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};
TlsFiles TestServerTls();
// The CA that issued TestServerTls(), and a second CA that issued nothing the servers use.
std::filesystem::path TestCaFile();
std::filesystem::path UntrustedCaFile();

// A port on 127.0.0.1 that refuses every connection: bound for the object's life (so nobody else
// takes it) but never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HttpTestServer {
 public:
  using Handler = std::function<ServerReply(const ReceivedRequest&)>;

  // Starts listening on 127.0.0.1 on a free port; with `tls`, every connection speaks TLS first.
  explicit HttpTestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing "/".
  std::string Address() const;
  // Every request received so far, in arrival order. A request is recorded before it is answered.
  std::vector<ReceivedRequest> Requests() const;
  // The handler may be replaced between requests.
  void SetHandler(Handler handler);

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);

  Handler handler_;
  std::optional<TlsFiles> tlsFiles_;
  void* tlsContext_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace kestrova::testing
