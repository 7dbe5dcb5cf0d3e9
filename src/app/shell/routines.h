#pragma once

#include <functional>

namespace kestrova {

// The routines of the rest of the program that the window's commands start. Each comes with the
// thread it runs on; a worker routine is started with no argument and takes what it needs from
// the shared state. A routine that is not there is left empty: the command that needs it tells
// the user that it is not available and changes nothing.
struct Routines {
  // Window's thread.
  std::function<void()> loginWindow;  // shows the login window modally
  std::function<void()> logout;
  std::function<void()> joinCourse;
  // A new worker thread each.
  std::function<void()> fetchMyCourses;
  std::function<void()> fetchLessons;
  std::function<void()> downloadCourse;
  // Window's thread: the start-up's question about an unfinished download and the restore, run
  // after the sign-in state has been restored.
  std::function<void()> offerRestore;
  // Window's thread: the exit's saving and waiting while a course is being fetched or
  // downloaded; it always ends the program itself, after a bounded wait for the download to stop.
  std::function<void()> saveAndEnd;
};

}  // namespace kestrova
