// One WebVisit against a loopback server that answers with a body of the given size (MiB),
// announced by Content-Length or ended by the close, ASCII or GBK text; prints what came back
// and the process's peak resident memory before and after the request.
//   page_memory SIZE_MIB [--unannounced] [--gbk]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "web/web_visit.h"

namespace {

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Serves one connection: the head, then `size` bytes of body in slices made on the fly, so the
// server itself holds next to nothing.
void ServeOnce(int listenFd, unsigned long long size, bool announced, bool gbk) {
  const int fd = accept(listenFd, nullptr, nullptr);
  if (fd < 0) return;
  char buffer[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<size_t>(got));
  }
  std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  if (announced) answer += "Content-Length: " + std::to_string(size) + "\r\n";
  answer += "\r\n";
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  std::string slice;
  while (slice.size() < 1024 * 1024) slice += gbk ? "\xD6\xD0\xCE\xC4" : "text";
  unsigned long long sent = 0;
  while (sent < size) {
    const size_t count =
        static_cast<size_t>(std::min<unsigned long long>(slice.size(), size - sent));
    const ssize_t wrote = send(fd, slice.data(), count, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<unsigned long long>(wrote);
  }
  std::printf("server sent %llu of %llu body bytes\n", sent, size);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SIZE_MIB [--unannounced] [--gbk]\n", argv[0]);
    return 2;
  }
  const unsigned long long size = std::strtoull(argv[1], nullptr, 10) * 1024 * 1024;
  bool announced = true;
  bool gbk = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unannounced") == 0) announced = false;
    if (std::strcmp(argv[i], "--gbk") == 0) gbk = true;
  }

  const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd, 1) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback socket");
    return 1;
  }
  std::thread server(ServeOnce, listenFd, size, announced, gbk);

  const long before = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  const std::string text =
      kestrova::WebVisit("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/page");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = PeakKiB();
  server.join();
  close(listenFd);

  std::printf(
      "body %llu MiB (%s%s): %zu bytes of text back in %.2f s; peak memory %ld MiB "
      "before the request, %ld MiB after (bound %zu MiB)\n",
      size / (1024 * 1024), announced ? "announced" : "ended by the close", gbk ? ", GBK" : "",
      text.size(), seconds, before / 1024, after / 1024,
      kestrova::CurrentWebSettings().bodyLimit / (1024 * 1024));
  return 0;
}
