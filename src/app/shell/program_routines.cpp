#include "app/shell/program_routines.h"

#include <functional>
#include <memory>

#include "app/shell/exit_and_restore.h"
#include "download/download_worker.h"

namespace kestrova {

Routines ProgramRoutines(ProgramParts& parts) {
  Routines routines;

  // One course job: the lesson fetch hands the course to the download worker, which in
  // download-all mode hands the next row back to the lesson fetch. Each starts the other on a
  // new worker thread; the routines hold the job, the hand-overs only look it up.
  struct CourseJob {
    std::function<void()> fetchLessons;
    std::function<void()> downloadCourse;
  };
  const auto job = std::make_shared<CourseJob>();
  const auto startOnWorker =
      [&parts, weak = std::weak_ptr<CourseJob>(job)](std::function<void()> CourseJob::*routine) {
        return [&parts, weak, routine] {
          const std::shared_ptr<CourseJob> held = weak.lock();
          if (held && (*held).*routine) parts.workers.Start((*held).*routine);
        };
      };
  job->downloadCourse = [&parts, next = startOnWorker(&CourseJob::fetchLessons)] {
    DownloadCourse(parts, next);
  };
  routines.downloadCourse = [job] { job->downloadCourse(); };

  routines.offerRestore = [&parts] { OfferRestore(parts); };
  routines.saveAndEnd = [&parts] { SaveAndEnd(parts); };
  // Sign-out, my courses, joining and the lesson fetch (job->fetchLessons, handing over through
  // startOnWorker(&CourseJob::downloadCourse)) are joined here as they are written. Until then
  // their commands tell the user that they are not available.
  return routines;
}

}  // namespace kestrova
