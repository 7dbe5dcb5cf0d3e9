// kestrova-site: the local imitation of the course site, for people and for tests that run it as
// a program. It prints one ready line and serves until it receives SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "site_imitation.h"

namespace {

// Prints the help text to the given stream. It goes to stdout for --help, and to stderr just
// before the exit with code 2 after a bad command line.
void Usage(std::FILE* to) {
  std::fputs(
      "usage: kestrova-site [--passport-port N] [--site-passport-port N] [--main-port N]\n"
      "                     [--video-port N] [--cert-dir DIR] [--throttle BYTES_PER_SECOND]\n"
      "                     [--state-file FILE]\n"
      "Ports default to 0: a free port the system picks. The run-time CA's certificate is\n"
      "written to DIR/ca.pem (default: the system's temporary folder). The throttle limits each\n"
      "video connection (0: no limit). The state file keeps the signing key of the video\n"
      "addresses, the site's sessions and the joined courses across restarts (default: none,\n"
      "all in memory). One line on stdout says when it is ready:\n"
      "  kestrova-site ready passport=P site-passport=P main=P video=P ca=FILE\n",
      to);
}

// Parses a plain decimal with no sign or blanks. It gives nothing for empty text, for any other
// character or for a value above max. The check after each digit keeps value at most 10 * max + 9,
// so with the caps used here (65535 and 2^40) the multiplication cannot overflow. Example: "70000"
// with max 65535 fails at its fifth digit.
std::optional<long long> Number(std::string_view text, long long max) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

// Reads the options as pairs, starts the four servers, prints the ready line and blocks until
// SIGINT or SIGTERM arrives.
int main(int argc, char** argv) {
  kestrova::imitation::ImitationOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // This is checked before the pair rule, so --help works even as the last argument.
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      return 0;
    }
    // Every other argument must be followed by its value; an option left at the end exits with 2.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kestrova-site: %s needs a value\n", argv[i]);
      Usage(stderr);
      return 2;
    }
    // The value is parsed both ways up front and each branch uses the form it needs. So
    // "--video-port 70000" fails the port check and falls through to the bad-option error.
    const std::string_view value = argv[++i];
    const auto port = Number(value, 65535);
    const auto bytesPerSecond = Number(value, 1LL << 40);
    if (option == "--passport-port" && port) {
      options.passportPort = static_cast<int>(*port);
    } else if (option == "--site-passport-port" && port) {
      options.sitePassportPort = static_cast<int>(*port);
    } else if (option == "--main-port" && port) {
      options.mainPort = static_cast<int>(*port);
    } else if (option == "--video-port" && port) {
      options.videoPort = static_cast<int>(*port);
    } else if (option == "--cert-dir") {
      options.certFolder = std::string(value);
    } else if (option == "--state-file" && !value.empty()) {
      options.stateFile = std::string(value);
    } else if (option == "--throttle" && bytesPerSecond) {
      options.videoBytesPerSecond = *bytesPerSecond;
    } else {
      std::fprintf(stderr, "kestrova-site: bad option %s %s\n", argv[i - 1], argv[i]);
      Usage(stderr);
      return 2;
    }
  }

  // The servers' threads must not take the signals: the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This is done before any server thread exists, because new threads inherit this mask. The
  // signals then stay pending for sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-answer must not end the program.
  signal(SIGPIPE, SIG_IGN);

  kestrova::imitation::SiteImitation site(options);
  std::string error;
  // When Start fails it has already stopped whatever it had started, so only the message and exit
  // code 1 remain.
  if (!site.Start(&error)) {
    std::fprintf(stderr, "kestrova-site: %s\n", error.c_str());
    return 1;
  }
  // std::endl flushes, so a test reading stdout through a pipe sees the line as soon as all four
  // servers listen.
  std::cout << "kestrova-site ready passport=" << site.PassportPort()
            << " site-passport=" << site.SitePassportPort() << " main=" << site.MainPort()
            << " video=" << site.VideoPort() << " ca=" << site.CaFile().string() << std::endl;

  int received = 0;
  // Returns on the first SIGINT or SIGTERM; which of the two arrived is not used.
  sigwait(&signals, &received);
  // Ends the servers and joins their threads before the exit; the destructor calls Stop again and
  // then finds no threads left.
  site.Stop();
  return 0;
}
