#pragma once

// Helpers shared by the Qt tests of the application: the hang guard, and answering the modal
// boxes that a command opens.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

namespace kestrova::testing {

// How long a test waits before it calls something hung. Never an expectation on speed.
inline constexpr auto kHangGuard = std::chrono::seconds(30);
inline constexpr int kHangGuardMs = 30000;

inline QString Q(const char* text) {
  return QString::fromUtf8(text);
}

// What a message box showed.
struct BoxLook {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
  QString okText;      // the OK button's caption
  QString cancelText;  // the Cancel button's caption; empty without one
};

// Answers the next modal box with `answer` once it is open; `seen` gets the box's look first.
inline void AnswerNextBox(std::function<void(QMessageBox&)> answer, BoxLook* seen) {
  QTimer::singleShot(10, [answer = std::move(answer), seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      AnswerNextBox(answer, seen);
      return;
    }
    if (seen) {
      auto caption = [box](QMessageBox::StandardButton which) {
        QAbstractButton* button = box->button(which);
        return button ? button->text() : QString();
      };
      *seen = {box->windowTitle(),
               box->text(),
               box->icon(),
               static_cast<int>(box->buttons().size()),
               caption(QMessageBox::Ok),
               caption(QMessageBox::Cancel)};
    }
    answer(*box);
  });
}

}  // namespace kestrova::testing
