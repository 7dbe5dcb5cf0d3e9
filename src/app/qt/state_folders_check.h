#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "runtime/window_seam.h"
#include "state/paths.h"

namespace kestrova {

// A state folder the program cannot write into, and the system's reason.
struct UnwritableFolder {
  std::filesystem::path folder;
  std::error_code reason;
};

// Whether the program can keep its state: data/ and download/ are made when missing (one level,
// as at every start) and must take a new file. The first one that does not, with the reason; the
// check leaves no file behind.
std::optional<UnwritableFolder> FindUnwritableStateFolder(const StatePaths& paths);

// What the user is told at start when the program cannot keep its state: the folder and the
// system's reason.
std::string UnwritableFolderText(const UnwritableFolder& problem);

// At start: tells the user in a message box when the program cannot keep its state. True when it
// told. The program runs on either way.
bool WarnWhenStateCannotBeKept(MainWindowSeam& window, const StatePaths& paths);

}  // namespace kestrova
