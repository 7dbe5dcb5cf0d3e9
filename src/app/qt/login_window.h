#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrova {

// The login window "登录": the account and password boxes, the captcha box and picture (never
// used), "登录", which signs in, and "取消", which closes the window and does nothing else.
// Return in a box signs in too, Esc closes. Shown modally on the window's thread.
class LoginWindow : public QDialog {
  Q_OBJECT

 public:
  // The sign-in: the account name and the password as typed (UTF-8), and what closes this
  // window, which a successful sign-in calls. The window stays open with its texts otherwise.
  using SignIn = std::function<void(const std::string& account, const std::string& password,
                                    const std::function<void()>& closeWindow)>;

  explicit LoginWindow(SignIn signIn, QWidget* parent = nullptr);

  QLineEdit* AccountBox() const { return account_; }
  QLineEdit* PasswordBox() const { return password_; }
  QLineEdit* CaptchaBox() const { return captcha_; }
  QLabel* CaptchaPicture() const { return picture_; }
  QPushButton* SignInButton() const { return signInButton_; }
  QPushButton* CancelButton() const { return cancelButton_; }

 private:
  void OnSignIn();

  SignIn signIn_;
  QLineEdit* account_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* captcha_ = nullptr;
  QLabel* picture_ = nullptr;
  QPushButton* signInButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace kestrova
