#pragma once

class QCoreApplication;

namespace kestrova {

// Makes Qt's own texts (the standard buttons of message boxes and dialogs, "确定" and "取消")
// Chinese, whatever the machine's locale: the program speaks Chinese throughout. Loads Qt's
// Simplified Chinese catalogue from Qt's translations folder and installs it on `app`. False when
// the catalogue is missing; Qt's texts then stay English.
bool InstallChineseTranslations(QCoreApplication& app);

}  // namespace kestrova
