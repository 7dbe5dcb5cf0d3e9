#include "app/shell/program_routines.h"

namespace kestrova {

Routines ProgramRoutines(ProgramParts& parts) {
  static_cast<void>(parts);
  // Sign-out, my courses, joining, the lesson fetch, the download worker, the restore at start
  // and the exit's saving are joined here as they are written. Until then their
  // commands tell the user that they are not available.
  return Routines{};
}

}  // namespace kestrova
