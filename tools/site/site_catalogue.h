#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the site imitation serves: its accounts, its courses with their lessons and the videos of
// those lessons. Fixed data, so that tests and people can rely on it (tools/site/README.md lists
// it); the videos are made from a seed, so their bytes and hashes can be made again anywhere.
namespace kestrova::imitation {

// How a lesson's video address is answered.
enum class VideoLookup {
  kRedirect,               // the lesson page names its video, whose address answers 302 to the file
  kNoIdentifier,           // the lesson page names no video
  kAnswerWithoutLocation,  // the video's address answers 200 and names no file
};

struct LessonData {
  std::string part;  // the text of the lesson's "p_left" block
  std::string name;  // the text of the span after it
  VideoLookup lookup = VideoLookup::kRedirect;
  std::int64_t videoSize = 0;
  std::uint64_t seed = 0;
};

enum class CourseKind { kJoinable, kFree, kPaid };

enum class CoursePage {
  kUtf8,       // the current template, UTF-8
  kGbkOld,     // the old template (upper-case tags, a table), GBK bytes
  kMovedUtf8,  // the listed address answers 301 to "/c/" + the same name
};

struct CourseData {
  std::string sid;       // 5 to 10 digits
  std::string courseId;  // 5 to 10 digits
  std::string name;
  CourseKind kind = CourseKind::kJoinable;
  CoursePage page = CoursePage::kUtf8;
  std::vector<LessonData> lessons;

  // "/" + sid + "-" + courseId + ".html": the page's path on the main host.
  std::string PagePath() const;
  // The key of a lesson's page and video: sid + "-" + lesson number (1-based).
  std::string LessonKey(size_t number) const;
};

struct AccountData {
  std::string name;  // UTF-8
  std::string password;
  bool frozen = false;              // the passport refuses it whatever the password
  std::vector<std::string> joined;  // sids of the courses joined at start
};

const std::vector<CourseData>& Courses();
const std::vector<AccountData>& Accounts();

// The course with this sid; null when there is none.
const CourseData* FindCourse(std::string_view sid);
// The course with this sid and course id; null when there is none.
const CourseData* FindCourse(std::string_view sid, std::string_view courseId);
// The course and 1-based lesson number of a lesson key ("2300001-2"); false when it names none.
bool FindLesson(std::string_view key, const CourseData** course, size_t* number);

// The free course that the join dialog's example address names.
inline constexpr std::string_view kFreeSid = "1266915";
inline constexpr std::string_view kFreeCourseId = "128693";

// `count` bytes of a video from byte `offset` on: byte i depends on the seed and i alone.
std::string VideoBytes(std::uint64_t seed, std::int64_t offset, size_t count);

}  // namespace kestrova::imitation
