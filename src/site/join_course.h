#pragma once

#include <string>

#include "config/endpoints.h"
#include "runtime/program_parts.h"

namespace kestrova {

// Joining a free course, on the window's thread: asks for the course page's address (the
// dialog offers the example address), takes its first two runs of 5 to 10 digits as the
// course's sid and courseid and asks the site for a free order. Says "加入成功！" or "加入失败！";
// an address without such a number (or a cancelled dialog) says "课程地址有误！" and sends nothing.
// Touches no list row, status pane or file.
void JoinCourse(ProgramParts& parts);

// The example address the join dialog shows: the main host's page "/1266915-128693.html".
std::string JoinExampleAddress(const Endpoints& endpoints);

}  // namespace kestrova
