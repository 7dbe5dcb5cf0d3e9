#pragma once

#include <QIcon>

namespace kestrova {

// The program's own icon, drawn at run time in five sizes: a violet tile with a white arrow
// pointing down into a tray.
QIcon ProgramIcon();

}  // namespace kestrova
