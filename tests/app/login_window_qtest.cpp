// The login window, offscreen: its controls as the form has them, the password's mask, and
// what "登录", "取消", Return and Esc do.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <string>
#include <vector>

#include "app/qt/login_window.h"
#include "qt_test_support.h"

namespace kestrova {
namespace {

using testing::Q;
using testing::ShowActive;

// A login window whose sign-in records the texts it got and closes the window when told to.
struct Dialog {
  // The window's sign-in callback appends each account and password it receives to signIns. It
  // calls the closeWindow function the window hands it only when signInSucceeds is true. The
  // default, false, stands for a failed attempt, which leaves the window open.
  explicit Dialog(bool signInSucceeds = false)
      : window([this, signInSucceeds](const std::string& account, const std::string& password,
                                      const std::function<void()>& closeWindow) {
          signIns.push_back({account, password});
          if (signInSucceeds) closeWindow();
        }) {}

  // One recorded sign-in, holding the two texts exactly as the window passed them to the callback.
  struct Texts {
    std::string account;
    std::string password;
  };
  // Declared before window, so it is constructed before the callback that pushes into it exists
  // and is destroyed after the window.
  std::vector<Texts> signIns;
  LoginWindow window;
};

}  // namespace

class LoginWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Several tests hide or close the dialog on purpose; without this, closing the last window could
  // quit the application in the middle of the run.
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

  // Each row names a child control by its object name and gives its expected class, its geometry
  // in the parent's coordinates and its initial text. The empty texts belong to the three input
  // boxes and the picture label.
  void controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::newRow("标签1") << Q("标签1") << Q("QLabel") << QRect(16, 21, 40, 24) << Q("账号：");
    QTest::newRow("编辑框1") << Q("编辑框1") << Q("QLineEdit") << QRect(65, 16, 168, 32) << Q("");
    QTest::newRow("标签2") << Q("标签2") << Q("QLabel") << QRect(16, 59, 56, 32) << Q("密码：");
    QTest::newRow("编辑框2") << Q("编辑框2") << Q("QLineEdit") << QRect(65, 57, 168, 32) << Q("");
    QTest::newRow("标签3") << Q("标签3") << Q("QLabel") << QRect(16, 102, 56, 32) << Q("验证码：");
    QTest::newRow("编辑框3") << Q("编辑框3") << Q("QLineEdit") << QRect(66, 102, 96, 32) << Q("");
    QTest::newRow("图片框1") << Q("图片框1") << Q("QLabel") << QRect(178, 91, 72, 40) << Q("");
    QTest::newRow("按钮1") << Q("按钮1") << Q("QPushButton") << QRect(33, 148, 56, 24) << Q("登录");
    QTest::newRow("按钮2") << Q("按钮2") << Q("QPushButton") << QRect(183, 148, 56, 24)
                           << Q("取消");
  }
  // The control is found by object name. Its text is then compared only through whichever of the
  // three casts succeeds, so a row's text is checked against the widget type the control really
  // is.
  void controls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    Dialog dialog;
    QWidget* control = dialog.window.findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(QString::fromUtf8(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), place);
    if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), text);
    if (auto* box = qobject_cast<QLineEdit*>(control)) QCOMPARE(box->text(), text);
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
  }

  // Minimum size equal to maximum size makes the 273 x 178 window fixed in size. It must open at
  // 50, 50 and be modal.
  void window() {
    Dialog dialog;
    QCOMPARE(dialog.window.windowTitle(), Q("登录"));
    QCOMPARE(dialog.window.size(), QSize(273, 178));
    QCOMPARE(dialog.window.minimumSize(), dialog.window.maximumSize());
    QCOMPARE(dialog.window.pos(), QPoint(50, 50));
    QVERIFY(dialog.window.isModal());
    // The captcha box is never read and the picture never filled.
    QVERIFY(dialog.window.CaptchaBox()->isReadOnly());
    QVERIFY(dialog.window.CaptchaPicture()->pixmap().isNull());
    QVERIFY(dialog.window.CaptchaPicture()->text().isEmpty());
  }

  // Six typed characters show as six stars, while text() still returns the real characters. The
  // account box must echo normally.
  void passwordShowsStars() {
    Dialog dialog;
    ShowActive(dialog.window);
    QLineEdit* password = dialog.window.PasswordBox();
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QTest::keyClicks(password, Q("kx&a=b"));
    QCOMPARE(password->text(), Q("kx&a=b"));
    QCOMPARE(password->displayText(), Q("******"));
    QCOMPARE(dialog.window.AccountBox()->echoMode(), QLineEdit::Normal);
  }

  // The password mixes letters with &, =, + and %, and must reach the callback unchanged,
  // character for character as typed.
  void signInGetsTheTypedTexts() {
    Dialog dialog;
    ShowActive(dialog.window);
    // Chinese comes in as an input method commits it.
    dialog.window.AccountBox()->insert(Q("课程学员"));
    QTest::keyClicks(dialog.window.PasswordBox(), Q("kx&a=b+c%41"));
    // The default Dialog never calls closeWindow, so this click is a sign-in that does not close
    // the window.
    QTest::mouseClick(dialog.window.SignInButton(), Qt::LeftButton);
    QCOMPARE(dialog.signIns.size(), size_t{1});
    QCOMPARE(dialog.signIns[0].account, std::string("课程学员"));
    QCOMPARE(dialog.signIns[0].password, std::string("kx&a=b+c%41"));
    // A failed sign-in leaves the window open with its texts, for another try.
    QVERIFY(dialog.window.isVisible());
    QCOMPARE(dialog.window.AccountBox()->text(), Q("课程学员"));
    QCOMPARE(dialog.window.PasswordBox()->text(), Q("kx&a=b+c%41"));
  }

  // With closeWindow called inside the callback, one click both records the sign-in and hides the
  // window, leaving result() as Accepted.
  void successfulSignInClosesTheWindow() {
    Dialog dialog(true);
    ShowActive(dialog.window);
    QTest::mouseClick(dialog.window.SignInButton(), Qt::LeftButton);
    QCOMPARE(dialog.signIns.size(), size_t{1});
    QVERIFY(!dialog.window.isVisible());
    QCOMPARE(dialog.window.result(), int(QDialog::Accepted));
  }

  void returnInABoxSignsIn_data() {
    QTest::addColumn<bool>("inPassword");
    QTest::newRow("account box") << false;
    QTest::newRow("password box") << true;
  }
  // Return pressed in either box triggers exactly one sign-in carrying both boxes' texts,
  // whichever box holds the focus.
  void returnInABoxSignsIn() {
    QFETCH(bool, inPassword);
    Dialog dialog;
    ShowActive(dialog.window);
    QTest::keyClicks(dialog.window.AccountBox(), Q("student"));
    QTest::keyClicks(dialog.window.PasswordBox(), Q("secret-123"));
    QLineEdit* box = inPassword ? dialog.window.PasswordBox() : dialog.window.AccountBox();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    QCOMPARE(dialog.signIns.size(), size_t{1});
    QCOMPARE(dialog.signIns[0].account, std::string("student"));
    QCOMPARE(dialog.signIns[0].password, std::string("secret-123"));
  }

  // "取消" and Esc close the window and do nothing else.
  void cancelAndEscapeClose_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("取消") << false;
    QTest::newRow("Esc") << true;
  }
  // Text is typed first so that closing has something it could have submitted. Either path must
  // leave the window hidden with Rejected and no sign-in recorded.
  void cancelAndEscapeClose() {
    QFETCH(bool, escape);
    Dialog dialog;
    ShowActive(dialog.window);
    QTest::keyClicks(dialog.window.AccountBox(), Q("student"));
    if (escape) {
      QTest::keyClick(dialog.window.AccountBox(), Qt::Key_Escape);
    } else {
      QTest::mouseClick(dialog.window.CancelButton(), Qt::LeftButton);
    }
    QVERIFY(!dialog.window.isVisible());
    QCOMPARE(dialog.window.result(), int(QDialog::Rejected));
    QVERIFY(dialog.signIns.empty());
  }

  // The keyboard reaches the boxes and the buttons in order, and the control that has the focus
  // looks different from how it looks without it.
  void focusIsReachableAndVisible() {
    Dialog dialog;
    ShowActive(dialog.window);
    // Tab order starts at the account box and passes the captcha box and picture by. After the
    // cancel button the focus wraps back to the account box, which is checked after the loop.
    QWidget* const order[] = {dialog.window.AccountBox(), dialog.window.PasswordBox(),
                              dialog.window.SignInButton(), dialog.window.CancelButton()};
    QCOMPARE(QApplication::focusWidget(), order[0]);
    for (QWidget* control : order) {
      QCOMPARE(QApplication::focusWidget(), control);
      // Grabbed while the control still holds the focus, before Tab moves it on. The second grab
      // then shows the control without its focus mark.
      const QImage focused = control->grab().toImage();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QVERIFY(!control->hasFocus());
      QVERIFY2(control->grab().toImage() != focused,
               qPrintable(control->objectName() + Q(" shows no focus mark")));
    }
    QCOMPARE(QApplication::focusWidget(), order[0]);
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::LoginWindowTest)
#include "login_window_qtest.moc"
