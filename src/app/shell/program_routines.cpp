#include "app/shell/program_routines.h"

#include <memory>
#include <utility>

#include "app/shell/exit_and_restore.h"
#include "download/download_worker.h"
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
  // One course job: the lesson fetch hands the course to the download worker, which in
  // download-all mode hands the next row back to the lesson fetch.
  JoinCourseChain(routines, parts, FetchLessons, DownloadCourse);
  routines.offerRestore = [&parts] { OfferRestore(parts); };
  routines.saveAndEnd = [&parts] { SaveAndEnd(parts); };
  return routines;
}

}  // namespace kestrova
