#pragma once

// Helpers shared by the Qt tests of the application: the hang guard in Qt's milliseconds, a wait
// that does not serve the window's thread, showing a window, and answering the modal boxes that
// a command opens.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <utility>

#include "support/wait.h"

namespace kestrova::testing {

// The hang guard as Qt's waits take it.
inline constexpr int kHangGuardMs = static_cast<int>(std::chrono::milliseconds(kHangGuard).count());

// Waits, without serving the window's thread, until `condition` holds or the hang guard ends.
inline bool WaitWithoutEvents(const std::function<bool()>& condition) {
  return WaitUntil(condition);
}

inline QString Q(const char* text) {
  return QString::fromUtf8(text);
}

// Shows `window` on the screen, holding the keyboard.
inline void ShowActive(QWidget& window) {
  window.show();
  QApplication::setActiveWindow(&window);
  QVERIFY(QTest::qWaitForWindowActive(&window));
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
