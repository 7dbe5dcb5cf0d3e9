#pragma once

#include <QIcon>
#include <QString>

#include <string_view>

namespace kestrova {

// A message box with no owner, modal to the whole program. The style value chooses buttons and
// icon: the low four bits the buttons (0 OK, 1 OK and Cancel), the next four the icon (16 error,
// 32 question, 48 warning, 64 information). Lines of `text` may be separated by CR LF. Answers
// kAnswerOk, or kAnswerCancel when a box with Cancel is cancelled or closed otherwise.
int ShowMessageBox(std::string_view text, std::string_view title, int style, const QIcon& icon);

// A text of the program for a Qt label: its lines are separated by CR LF, Qt's by LF alone.
QString LabelText(std::string_view text);

}  // namespace kestrova
