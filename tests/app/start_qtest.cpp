// The program's start in a folder: one copy per run folder (the guard, and the real program as
// its holder), and the word to the user when the folder takes no files.
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/qt/instance_guard.h"
#include "app/qt/main_window.h"
#include "app/qt/state_folders_check.h"
#include "qt_test_support.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::AnswerNextBox;
using testing::BoxLook;
using testing::kHangGuardMs;
using testing::Q;

// Every entry under `folder`, relative to it, sorted.
QStringList Tree(const fs::path& folder) {
  QStringList entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries << QString::fromStdString(fs::relative(entry.path(), folder).string());
  }
  entries.sort();
  return entries;
}

// The real program, copied into a run folder of its own (its state goes beside the program
// file), started on the offscreen platform.
class ProgramCopy {
 public:
  explicit ProgramCopy(const fs::path& runFolder)
      : file_(runFolder / fs::path(KESTROVA_PROGRAM_FILE).filename()) {
    fs::copy_file(KESTROVA_PROGRAM_FILE, file_);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process_.setProcessEnvironment(environment);
    process_.setWorkingDirectory(QDir::tempPath());
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
  }
  ~ProgramCopy() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kHangGuardMs);
    }
  }

  bool Start() {
    process_.start(QString::fromStdString(file_.string()), {});
    return process_.waitForStarted(kHangGuardMs);
  }
  // As `kill -9` ends it: no chance to clean up.
  bool Kill() {
    process_.kill();
    return process_.waitForFinished(kHangGuardMs) && process_.exitStatus() == QProcess::CrashExit;
  }
  bool Running() const { return process_.state() == QProcess::Running; }

 private:
  fs::path file_;
  QProcess process_;
};

// A folder where writing fails even for root: a read-only bind mount of a folder of its own
// (root), or a folder without write permission (anyone else). Undone when it goes away.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      ready_ = true;
      expected_ = EACCES;
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    ready_ =
        ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    expected_ = EROFS;
  }
  ~ReadOnlyFolder() {
    if (mounted_) ::umount(folder_.c_str());
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, ignored);
  }

  bool ready() const { return ready_; }
  int expectedError() const { return expected_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  bool ready_ = false;
  int expected_ = 0;
};

void PutFile(const fs::path& path) {
  testing::PutFileBytes(path, "not a folder");
}

}  // namespace

class StartTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

  // A second claim on a folder, however the folder is spelt, is refused and asks the holder to
  // come forward; a claim on another folder is granted.
  void secondClaim_data() {
    QTest::addColumn<QString>("spelling");
    QTest::addColumn<bool>("refused");
    QTest::newRow("the same path") << Q("") << true;
    QTest::newRow("with a trailing slash") << Q("/") << true;
    QTest::newRow("with dot segments") << Q("/./sub/..") << true;
    QTest::newRow("through a symbolic link") << Q("link") << true;
    QTest::newRow("another folder") << Q("other") << false;
  }
  void secondClaim() {
    QFETCH(QString, spelling);
    QFETCH(bool, refused);
    testing::TempDir temp;
    const fs::path run = temp.path() / "run";
    fs::create_directories(run / "sub");
    fs::create_directory_symlink(run, temp.path() / "link");
    fs::create_directories(temp.path() / "other");
    fs::path second;
    if (spelling == Q("link") || spelling == Q("other")) {
      second = temp.path() / spelling.toStdString();
    } else {
      second = fs::path(run.string() + spelling.toStdString());
    }

    InstanceGuard first(run);
    QCOMPARE(first.ClaimFolder(), InstanceGuard::Claim::kHeld);
    QSignalSpy requests(&first, &InstanceGuard::comeForwardRequested);
    InstanceGuard other(second);
    QCOMPARE(other.ClaimFolder(),
             refused ? InstanceGuard::Claim::kAlreadyRunning : InstanceGuard::Claim::kHeld);
    if (refused) QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, kHangGuardMs);
  }

  // Each refused copy asks once; the holder keeps the folder through all of them.
  void everyRefusedCopyAsks() {
    testing::TempDir temp;
    InstanceGuard first(temp.path());
    QCOMPARE(first.ClaimFolder(), InstanceGuard::Claim::kHeld);
    QSignalSpy requests(&first, &InstanceGuard::comeForwardRequested);
    for (int copy = 0; copy < 3; ++copy) {
      InstanceGuard second(temp.path());
      QCOMPARE(second.ClaimFolder(), InstanceGuard::Claim::kAlreadyRunning);
    }
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 3, kHangGuardMs);
  }

  // A copy that ends frees its folder.
  void holderThatEndsFreesTheFolder() {
    testing::TempDir temp;
    auto first = std::make_unique<InstanceGuard>(temp.path());
    QCOMPARE(first->ClaimFolder(), InstanceGuard::Claim::kHeld);
    first.reset();
    InstanceGuard second(temp.path());
    QCOMPARE(second.ClaimFolder(), InstanceGuard::Claim::kHeld);
  }

  // The real program holds its folder while it runs, and a `kill -9` of it does not lock the
  // folder out.
  void programHoldsItsFolderUntilKilled() {
    testing::TempDir temp;
    ProgramCopy program(temp.path());
    QVERIFY(program.Start());
    // The folders are made after the folder has been claimed.
    QTRY_VERIFY_WITH_TIMEOUT(
        fs::is_directory(temp.path() / "download") && fs::is_directory(temp.path() / "data"),
        kHangGuardMs);
    {
      InstanceGuard second(temp.path());
      QCOMPARE(second.ClaimFolder(), InstanceGuard::Claim::kAlreadyRunning);
    }
    QVERIFY(program.Running());
    QVERIFY(program.Kill());
    InstanceGuard after(temp.path());
    QCOMPARE(after.ClaimFolder(), InstanceGuard::Claim::kHeld);
  }

  // The real program started in a folder that another copy holds asks that copy to come forward
  // and makes nothing there: no folder, no file.
  void refusedProgramWritesNothing() {
    testing::TempDir temp;
    InstanceGuard first(temp.path());
    QCOMPARE(first.ClaimFolder(), InstanceGuard::Claim::kHeld);
    QSignalSpy requests(&first, &InstanceGuard::comeForwardRequested);
    ProgramCopy program(temp.path());
    const QStringList before = Tree(temp.path());
    QVERIFY(program.Start());
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, kHangGuardMs);
    // It now shows its message, which nobody answers here.
    QVERIFY(program.Kill());
    QCOMPARE(Tree(temp.path()), before);
  }

  // A folder that takes a new file in data/ and download/: nothing to say, the two folders made,
  // and nothing left in them.
  void writableFolderSaysNothing() {
    testing::TempDir temp;
    const StatePaths paths(temp.path());
    QVERIFY(!FindUnwritableStateFolder(paths));
    QCOMPARE(Tree(temp.path()), QStringList({Q("data"), Q("download")}));
    MainWindow window;
    QVERIFY(!WarnWhenStateCannotBeKept(window, paths));
  }

  // A folder where the state cannot be written: the folder and the system's reason, told once
  // at start in a warning box.
  void unwritableFolderIsTold_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("folder");  // the one that is named, relative to the run folder
    QTest::newRow("run folder on a read-only file system") << Q("read-only") << Q("data");
    QTest::newRow("run folder below a file") << Q("below a file") << Q("data");
    QTest::newRow("data is a file") << Q("data file") << Q("data");
    QTest::newRow("download is a file") << Q("download file") << Q("download");
  }
  void unwritableFolderIsTold() {
    QFETCH(QString, fixture);
    QFETCH(QString, folder);
    testing::TempDir temp;
    fs::path run = temp.path() / "run";
    int expected = ENOTDIR;
    std::optional<ReadOnlyFolder> readOnly;
    if (fixture == Q("read-only")) {
      readOnly.emplace(run);
      if (!readOnly->ready()) QSKIP("no read-only bind mount here (needs CAP_SYS_ADMIN as root)");
      expected = readOnly->expectedError();
    } else if (fixture == Q("below a file")) {
      PutFile(temp.path() / "file");
      run = temp.path() / "file" / "run";
    } else if (fixture == Q("data file")) {
      fs::create_directories(run);
      PutFile(run / "data");
    } else {
      fs::create_directories(run);
      PutFile(run / "download");
    }
    const StatePaths paths(run);

    const std::optional<UnwritableFolder> problem = FindUnwritableStateFolder(paths);
    QVERIFY(problem);
    QCOMPARE(QString::fromStdString(problem->folder.string()),
             QString::fromStdString((run / folder.toStdString()).string()));
    QCOMPARE(problem->reason.value(), expected);

    MainWindow window;
    BoxLook look;
    AnswerNextBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); }, &look);
    QVERIFY(WarnWhenStateCannotBeKept(window, paths));
    QCOMPARE(look.title, Q("提示"));
    QCOMPARE(look.icon, QMessageBox::Warning);
    QVERIFY2(look.text.contains(QString::fromStdString(problem->folder.string())),
             qPrintable(look.text));
    QVERIFY2(look.text.contains(QString::fromStdString(problem->reason.message())),
             qPrintable(look.text));
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::StartTest)
#include "start_qtest.moc"
