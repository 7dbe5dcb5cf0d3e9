#include "app/qt/login_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

namespace kestrova {
namespace {

// The client area: the window's outer 279 × 209 pixels less the classic frame (3-pixel borders
// and a 25-pixel title bar).
constexpr int kClientWidth = 273;
constexpr int kClientHeight = 178;
constexpr int kLeft = 50;
constexpr int kTop = 50;

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, QRect place) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setGeometry(place);
  return label;
}

QLineEdit* MakeBox(QWidget* parent, const char* name, QRect place) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QString::fromUtf8(name));
  box->setGeometry(place);
  return box;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, QRect place) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::fromUtf8(name));
  button->setGeometry(place);
  return button;
}

}  // namespace

LoginWindow::LoginWindow(SignIn signIn, QWidget* parent)
    : QDialog(parent), signIn_(std::move(signIn)) {
  setObjectName(QStringLiteral("LoginWindow"));
  setWindowTitle(QStringLiteral("登录"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setModal(true);
  setFixedSize(kClientWidth, kClientHeight);
  move(kLeft, kTop);

  MakeLabel(this, "标签1", "账号：", QRect(16, 21, 40, 24));
  account_ = MakeBox(this, "编辑框1", QRect(65, 16, 168, 32));
  MakeLabel(this, "标签2", "密码：", QRect(16, 59, 56, 32));
  password_ = MakeBox(this, "编辑框2", QRect(65, 57, 168, 32));
  password_->setEchoMode(QLineEdit::Password);
  // Each character shows as "*", whatever the style's own mask.
  password_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  MakeLabel(this, "标签3", "验证码：", QRect(16, 102, 56, 32));
  captcha_ = MakeBox(this, "编辑框3", QRect(66, 102, 96, 32));
  captcha_->setReadOnly(true);
  captcha_->setFocusPolicy(Qt::NoFocus);  // never read, so never in the way of Tab
  picture_ = MakeLabel(this, "图片框1", "", QRect(178, 91, 72, 40));
  signInButton_ = MakeButton(this, "按钮1", "登录", QRect(33, 148, 56, 24));
  cancelButton_ = MakeButton(this, "按钮2", "取消", QRect(183, 148, 56, 24));

  // Return in either box signs in; Esc (and "取消") closes the window and does nothing else.
  signInButton_->setDefault(true);
  setTabOrder(account_, password_);
  setTabOrder(password_, signInButton_);
  setTabOrder(signInButton_, cancelButton_);
  account_->setFocus();
  connect(signInButton_, &QPushButton::clicked, this, &LoginWindow::OnSignIn);
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
}

void LoginWindow::OnSignIn() {
  if (!signIn_) return;
  signIn_(account_->text().toStdString(), password_->text().toStdString(), [this] { accept(); });
}

}  // namespace kestrova
