#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <filesystem>

namespace kestrova {

// Keeps a second copy of the program from running in a run folder that a first copy already
// uses: both would share data/ and overwrite each other's state files.
//
// The guard is a local socket named after the run folder. On Linux it lives in the abstract
// namespace: it has no file, so claiming the folder writes nothing, and the kernel frees the name
// the moment its holder ends, however it ends (a crashed or killed copy never locks the folder
// out). Through the same socket a second copy asks the first to bring its window forward.
class InstanceGuard : public QObject {
  Q_OBJECT

 public:
  enum class Claim {
    kHeld,            // this copy is the only one in the folder and holds it until destroyed
    kAlreadyRunning,  // another copy holds the folder; it has been asked to come forward
    kUnguarded,       // the socket could not be made; the guard cannot tell
  };

  explicit InstanceGuard(const std::filesystem::path& runFolder, QObject* parent = nullptr);
  ~InstanceGuard() override;

  // Claims the run folder for this copy. Call once.
  Claim ClaimFolder();

  // The socket's name for a run folder: the same for every spelling of the same folder.
  static QString NameFor(const std::filesystem::path& runFolder);

  // Why the socket could not be made (after kUnguarded).
  QString ErrorText() const { return errorText_; }

 signals:
  // A second copy started in the same folder asks this copy's window to come forward.
  void comeForwardRequested();

 private:
  void ServeConnection();
  bool AskHolderToComeForward();

  QString name_;
  QLocalServer server_;
  QString errorText_;
};

}  // namespace kestrova
