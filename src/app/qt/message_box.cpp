#include "app/qt/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include "runtime/window_seam.h"

namespace kestrova {

int ShowMessageBox(std::string_view text, std::string_view title, int style, const QIcon& icon) {
  const bool withCancel = (style & 0x0F) == 1;
  QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
  switch (style & 0xF0) {
    case 0x10:
      boxIcon = QMessageBox::Critical;
      break;
    case 0x20:
      boxIcon = QMessageBox::Question;
      break;
    case 0x30:
      boxIcon = QMessageBox::Warning;
      break;
    case 0x40:
      boxIcon = QMessageBox::Information;
      break;
    default:
      break;
  }
  QMessageBox box(boxIcon, QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                  LabelText(text),
                  withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowIcon(icon);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  if (!withCancel) return kAnswerOk;
  return box.clickedButton() == box.button(QMessageBox::Ok) ? kAnswerOk : kAnswerCancel;
}

QString LabelText(std::string_view text) {
  QString label = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  label.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return label;
}

}  // namespace kestrova
