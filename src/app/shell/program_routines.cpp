#include "app/shell/program_routines.h"

#include <memory>
#include <utility>

#include "runtime/jobs.h"
#include "site/join_course.h"
#include "site/lessons.h"
#include "site/login.h"
#include "site/my_courses.h"

namespace kestrova {
namespace {

// The routines of the two links. The routines own it and every running link holds it; the
// hand-overs reach it only weakly, so it never owns itself.
struct CourseChain {
  std::function<void()> fetchLessons;
  std::function<void()> downloadCourse;
};

std::function<void()> HandOverTo(ProgramParts& parts, const std::shared_ptr<CourseChain>& chain,
                                 std::function<void()> CourseChain::*link) {
  return [&parts, weak = std::weak_ptr<CourseChain>(chain), link] {
    std::shared_ptr<CourseChain> held = weak.lock();
    if (!held || !((*held).*link)) return;
    HandOverJob(parts.state, parts.workers, [held, link] { ((*held).*link)(); });
  };
}

// The routine that runs one link of `chain`; empty when the link is.
std::function<void()> LinkRoutine(ProgramParts& parts, const std::shared_ptr<CourseChain>& chain,
                                  CourseLink link, std::function<void()> CourseChain::*next) {
  if (!link) return {};
  return [&parts, link = std::move(link), handOver = HandOverTo(parts, chain, next)] {
    link(parts, handOver);
  };
}

}  // namespace

void JoinCourseChain(Routines& routines, ProgramParts& parts, CourseLink fetchLessons,
                     CourseLink downloadCourse) {
  auto chain = std::make_shared<CourseChain>();
  chain->fetchLessons =
      LinkRoutine(parts, chain, std::move(fetchLessons), &CourseChain::downloadCourse);
  chain->downloadCourse =
      LinkRoutine(parts, chain, std::move(downloadCourse), &CourseChain::fetchLessons);
  routines.fetchLessons = {};
  routines.downloadCourse = {};
  if (chain->fetchLessons) routines.fetchLessons = [chain] { chain->fetchLessons(); };
  if (chain->downloadCourse) routines.downloadCourse = [chain] { chain->downloadCourse(); };
}

Routines ProgramRoutines(ProgramParts& parts) {
  Routines routines;
  routines.logout = [&parts] { Logout(parts); };
  routines.joinCourse = [&parts] { JoinCourse(parts); };
  routines.fetchMyCourses = [&parts] { FetchMyCourses(parts); };
  // The download worker is the chain's second link; until it is joined here, the lesson fetch
  // is the last link of its job.
  JoinCourseChain(routines, parts, FetchLessons, {});
  // The exit's saving and the restore at start are joined here as they are written.
  return routines;
}

}  // namespace kestrova
