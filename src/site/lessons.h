#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/endpoints.h"
#include "runtime/program_parts.h"

namespace kestrova {

// The lesson fetch of the row CurrentRow, on a worker thread of its own; nothing at all when
// CurrentRow is -1. Enables the switch (button 3), reads the course page (column 1) and every
// lesson's video address, writes the lesson file of the course named in column 0, marks the row
// "正在下载" and ends by calling `startDownloadCourse`, which starts the download worker for the
// same row. A page without lessons says "获取课程信息失败 请登录后重试！" and starts nothing; the
// switch stays enabled. A lesson without a video address keeps its number but cannot be written
// to the lesson file (its reader skips an entry with an empty address): pane 0 names how many
// there are when the fetch ends. Ends early, writing nothing, when the workers are asked to stop.
void FetchLessons(ProgramParts& parts, const std::function<void()>& startDownloadCourse);

// The video file's address of one lesson: reads the lesson page, takes the video's identifier
// from it and asks the site for that video without following the redirect; the redirect's
// Location is the address. Empty when the page names no video or the answer has no Location.
std::string ResolveVideoAddress(ProgramParts& parts, std::string_view lessonPageAddress);

// The pattern that finds the lesson blocks on a course page: group 1 the "p_left" text, group 2
// the span after it, group 3 the lesson page's address on the site's main host.
std::string LessonPattern(const Endpoints& endpoints);

}  // namespace kestrova
