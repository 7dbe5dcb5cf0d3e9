#pragma once

#include "runtime/program_parts.h"

namespace kestrova {

// The my-courses fetch, on a worker thread of its own (the command has emptied the list): reads
// the student course page with the signed-in user's cookies and fills the list with one row per
// course link, "未下载" in the state column; writes the same list to data/我的课程.txt and beeps.
// Forgets an unfinished download (data/download.ini and download.dat) whatever the outcome. A
// page without the title marker means the site refused the cookies ("请重新登录"); a page with
// it but without a course says "课程获取失败！" ("请重新登录后重试"); both show "未登录" in pane 2.
void FetchMyCourses(ProgramParts& parts);

}  // namespace kestrova
