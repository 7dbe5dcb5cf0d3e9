/*
 * Builds the fixed catalogue of courses and accounts once, on first use, and looks it up by sid,
 * by sid and course id, or by lesson key. Each lesson gets a seed from its course's sid and its
 * position. VideoBytes turns a seed and a byte offset into video content computed byte by byte, so
 * any range of any video can be produced without storing it. Lookups scan the small vectors and
 * return pointers into the static catalogue, which stay valid for the life of the program.
 */
#include "site_catalogue.h"

#include <algorithm>
#include <charconv>

namespace kestrova::imitation {
namespace {

// Sizes below are written in KiB and MiB; 5 * kMiB / 2 is 2.5 MiB, or 2621440 bytes.
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// The seed is left at 0 here and filled by MakeCourses, and a lesson's video redirects unless a
// lookup is given.
LessonData Lesson(std::string part, std::string name, std::int64_t videoSize,
                  VideoLookup lookup = VideoLookup::kRedirect) {
  return LessonData{std::move(part), std::move(name), lookup, videoSize, 0};
}

// Courses come in this order wherever the catalogue is walked: the student course list and
// JoinedCourses both follow it.
std::vector<CourseData> MakeCourses() {
  std::vector<CourseData> courses = {
      {std::string(kFreeSid),
       std::string(kFreeCourseId),
       "Linux 免费入门课",
       CourseKind::kFree,
       CoursePage::kUtf8,
       {Lesson("第1课", "安装与启动", 1 * kMiB), Lesson("第2课", "常用命令", 1 * kMiB)}},
      // The courses of the Chinese account: names that cannot be file names as they stand, a
      // lesson title holding "&", videos of a few MB.
      {"2300001",
       "230001",
       "Linux: 权限*管理?",
       CourseKind::kJoinable,
       CoursePage::kUtf8,
       {Lesson("第1课", "权限概述", 3 * kMiB), Lesson("第2课", "输入&输出", 5 * kMiB / 2),
        Lesson("第3课", "chmod 与 chown", 2 * kMiB)}},
      {"2300002",
       "230002",
       "a/b 网络基础",
       CourseKind::kJoinable,
       CoursePage::kUtf8,
       {Lesson("第1讲", "TCP 握手", 2 * kMiB), Lesson("第2讲", "UDP 与 DNS", 2 * kMiB)}},
      {"2300003",
       "230003",
       "../𠮷 数据结构",
       CourseKind::kJoinable,
       CoursePage::kUtf8,
       {Lesson("第1节", "数组", 3 * kMiB / 2), Lesson("第2节", "链表", 3 * kMiB / 2)}},
      // The courses of the plain ASCII account: the unusual pages.
      {"2300004",
       "230004",
       "旧版课程 GBK",
       CourseKind::kJoinable,
       CoursePage::kGbkOld,
       {Lesson("第一讲", "旧版课程介绍", 200 * kKiB), Lesson("第二讲", "复习", 200 * kKiB)}},
      {"2300005",
       "230005",
       "Moved course",
       CourseKind::kJoinable,
       CoursePage::kMovedUtf8,
       {Lesson("Unit 1", "Intro", 150 * kKiB), Lesson("Unit 2", "Outro", 150 * kKiB)}},
      {"2300006",
       "230006",
       "缺视频的课程",
       CourseKind::kJoinable,
       CoursePage::kUtf8,
       {Lesson("第1课", "有视频", 100 * kKiB),
        Lesson("第2课", "无视频标识", 0, VideoLookup::kNoIdentifier),
        Lesson("第3课", "无跳转地址", 0, VideoLookup::kAnswerWithoutLocation)}},
      {"2300007",
       "230007",
       "问答&u=技巧",
       CourseKind::kJoinable,
       CoursePage::kUtf8,
       {Lesson("第1课", "提问", 64 * kKiB), Lesson("第2课", "回答", 64 * kKiB)}},
      {"2300008",
       "230008",
       "付费高级课",
       CourseKind::kPaid,
       CoursePage::kUtf8,
       {Lesson("第1课", "高级话题", 64 * kKiB), Lesson("第2课", "更多话题", 64 * kKiB)}},
  };
  // Every video has a seed of its own, made of the course's sid and the lesson's number.
  for (CourseData& course : courses) {
    std::uint64_t sid = 0;
    // from_chars leaves sid at 0 if the text does not start with digits; every sid listed here is
    // all digits.
    std::from_chars(course.sid.data(), course.sid.data() + course.sid.size(), sid);
    // Example: the second lesson (i = 1) of course 2300002 gets seed 2300002002. Since no course
    // has 1000 lessons, no two lessons share a seed.
    for (size_t i = 0; i < course.lessons.size(); ++i) course.lessons[i].seed = sid * 1000 + i + 1;
  }
  return courses;
}

// SplitMix64: a good spread of bits from a counter.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

// Example: sid 2300001 and course id 230001 give "/2300001-230001.html", the shape the main host's
// course route matches.
std::string CourseData::PagePath() const {
  return "/" + sid + "-" + courseId + ".html";
}

// number is not checked against the lesson count; "2300001-2" names the second lesson.
std::string CourseData::LessonKey(size_t number) const {
  return sid + "-" + std::to_string(number);
}

const std::vector<CourseData>& Courses() {
  // A function-local static is initialised once, even when several threads call this at the same
  // time, and every later call returns the same vector.
  static const std::vector<CourseData> courses = MakeCourses();
  return courses;
}

const std::vector<AccountData>& Accounts() {
  // An account's position in this vector is the index that the imitation's session maps and joined
  // sets store, so the order matters to them.
  static const std::vector<AccountData> accounts = {
      {"课程学员", "kx&a=b+c%41", false, {"2300001", "2300002", "2300003"}},
      {"student", "secret-123", false, {"2300001", "2300004", "2300005", "2300006", "2300007"}},
      {"newbie", "newbie-123", false, {}},
      {"frozen", "frozen-123", true, {}},
  };
  return accounts;
}

const CourseData* FindCourse(std::string_view sid) {
  for (const CourseData& course : Courses()) {
    // A linear scan over the catalogue; the returned pointer refers into the static vector.
    if (course.sid == sid) return &course;
  }
  return nullptr;
}

const CourseData* FindCourse(std::string_view sid, std::string_view courseId) {
  const CourseData* course = FindCourse(sid);
  // A known sid with a different course id counts as no course.
  return course != nullptr && course->courseId == courseId ? course : nullptr;
}

bool FindLesson(std::string_view key, const CourseData** course, size_t* number) {
  // Splits at the first dash: "2300001-2" gives sid 2300001 and number 2. On false the
  // out-parameters are left as they were.
  const size_t dash = key.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view sid = key.substr(0, dash);
  const std::string_view digits = key.substr(dash + 1);
  size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no sign, so "-3" or an empty number fails, and any trailing text is refused
  // by the end check.
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  const CourseData* found = FindCourse(sid);
  // The number must be between 1 and the course's lesson count; 0 and "2300001-9" both fail.
  if (found == nullptr || value < 1 || value > found->lessons.size()) return false;
  *course = found;
  *number = value;
  return true;
}

// Bytes 8k to 8k + 7 all come from one mixed word of the seed and k, and byte at takes bits (at &
// 7) * 8 of that word. The result therefore depends only on the seed and the absolute position,
// and a range read from any offset matches the same bytes of a whole read. Example: at = 13 uses
// word k = 1 and its byte 5.
std::string VideoBytes(std::uint64_t seed, std::int64_t offset, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::uint64_t>(offset) + i;
    const std::uint64_t word = Mix(seed * 0x100000001B3ULL + (at >> 3));
    bytes[i] = static_cast<char>((word >> ((at & 7) * 8)) & 0xFF);
  }
  return bytes;
}

}  // namespace kestrova::imitation
