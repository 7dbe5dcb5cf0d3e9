/*
 * Shows the program's modal message boxes in Qt and turns its CR LF texts into Qt's LF-separated
 * lines. ShowMessageBox decodes the style bits into buttons and icon, runs the box, and maps the
 * click to kAnswerOk or kAnswerCancel, using LabelText for the body.
 */
#include "app/qt/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include <array>

#include "runtime/window_seam.h"

namespace kestrova {

int ShowMessageBox(std::string_view text, std::string_view title, int style, const QIcon& icon) {
  const bool withCancel = (style & 0x0F) == 1;
  // By the style's second four bits: none, 16 error, 32 question, 48 warning, 64 information.
  static constexpr std::array<QMessageBox::Icon, 5> kIcons = {
      QMessageBox::NoIcon, QMessageBox::Critical, QMessageBox::Question, QMessageBox::Warning,
      QMessageBox::Information};
  // Example: style 49 (48 + 1) gives icon index 3, a warning, with OK and Cancel; an index of 5 or
  // more falls back to no icon.
  const size_t iconIndex = static_cast<size_t>((style >> 4) & 0x0F);
  const QMessageBox::Icon boxIcon =
      iconIndex < kIcons.size() ? kIcons[iconIndex] : QMessageBox::NoIcon;
  QMessageBox box(boxIcon, QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                  LabelText(text),
                  withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowIcon(icon);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  if (!withCancel) return kAnswerOk;
  // Any way of closing that does not press OK answers kAnswerCancel.
  return box.clickedButton() == box.button(QMessageBox::Ok) ? kAnswerOk : kAnswerCancel;
}

QString LabelText(std::string_view text) {
  QString label = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  label.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return label;
}

}  // namespace kestrova
