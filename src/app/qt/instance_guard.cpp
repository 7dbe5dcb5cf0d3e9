#include "app/qt/instance_guard.h"

#include <QCryptographicHash>
#include <QLocalSocket>
#include <QTimer>

#include <system_error>

#include "state/paths.h"

namespace kestrova {
namespace {

// What a second copy sends; anything else is ignored.
constexpr char kComeForward[] = "come-forward\n";
constexpr int kComeForwardSize = sizeof kComeForward - 1;
// How long a second copy waits for the first one's socket. A first copy that is busy still
// takes the connection at once (the kernel queues it), so this only guards against a hang.
constexpr int kConnectWaitMs = 2000;
// A first copy that ends between our failed listen and our connect leaves the name free: try
// again a few times before giving up.
constexpr int kClaimAttempts = 3;
// A connection that never sends its request is dropped after this long.
constexpr int kRequestWaitMs = 5000;

#ifdef Q_OS_LINUX
constexpr QLocalServer::SocketOptions kServerOptions = QLocalServer::AbstractNamespaceOption;
constexpr QLocalSocket::SocketOptions kSocketOptions = QLocalSocket::AbstractNamespaceOption;
#else
constexpr QLocalServer::SocketOptions kServerOptions = QLocalServer::UserAccessOption;
constexpr QLocalSocket::SocketOptions kSocketOptions = QLocalSocket::NoOptions;
#endif

}  // namespace

InstanceGuard::InstanceGuard(const std::filesystem::path& runFolder, QObject* parent)
    : QObject(parent), name_(NameFor(runFolder)) {
  server_.setSocketOptions(kServerOptions);
  connect(&server_, &QLocalServer::newConnection, this, [this] { ServeConnection(); });
}

InstanceGuard::~InstanceGuard() {
  server_.close();
}

QString InstanceGuard::NameFor(const std::filesystem::path& runFolder) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::weakly_canonical(runFolder, error);
  if (error) folder = std::filesystem::absolute(runFolder, error).lexically_normal();
  const std::string text = PathToUtf8(folder);
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                               QCryptographicHash::Sha256)
          .toHex()
          .left(32);
  return QStringLiteral("kestrova-downloader-") + QString::fromLatin1(digest);
}

InstanceGuard::Claim InstanceGuard::ClaimFolder() {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (server_.listen(name_)) return Claim::kHeld;
    if (server_.serverError() != QAbstractSocket::AddressInUseError) break;
    if (AskHolderToComeForward()) return Claim::kAlreadyRunning;
  }
  errorText_ = server_.errorString();
  return Claim::kUnguarded;
}

bool InstanceGuard::AskHolderToComeForward() {
  QLocalSocket socket;
  socket.setSocketOptions(kSocketOptions);
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kConnectWaitMs)) return false;
  socket.write(kComeForward, kComeForwardSize);
  socket.waitForBytesWritten(kConnectWaitMs);
  socket.disconnectFromServer();
  return true;
}

void InstanceGuard::ServeConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kRequestWaitMs, socket, [socket] { socket->abort(); });
    // The request is a few bytes; it may still arrive in parts.
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() < kComeForwardSize) return;
      const QByteArray request = socket->read(kComeForwardSize);
      socket->disconnectFromServer();
      if (request == QByteArray(kComeForward, kComeForwardSize)) emit comeForwardRequested();
    });
  }
}

}  // namespace kestrova
