// The lesson fetch and the video addresses, headless against the site imitation: the status
// texts in order, the lesson file's bytes and where it lands, the hand-over, the failures.
#include "site/lessons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "site_catalogue.h"
#include "state/disk_text.h"
#include "state/item_list.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/site_world.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::FileBytes;
using testing::SiteWorld;

// Each test gets a started SiteWorld; the counters are filled by the hand-over callback that Fetch
// passes to FetchLessons.
class LessonsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.Started()); }

  std::string Page(std::string_view path) {
    // Builds an absolute address on the imitation's main host, matching the addresses held in the
    // list rows.
    return "http://" + world_.endpoints.mainHost + std::string(path);
  }
  // One row of the list, made current.
  void ChooseCourse(std::string_view name, std::string_view page) {
    // The row is appended in the not-downloaded state and then made current, because the fetch
    // works on the current row's name and address.
    world_.window.AppendRow(name, Page(page), "未下载");
    world_.state.SetCurrentRow(world_.window.RowCount() - 1);
  }
  // Runs the fetch; the hand-over records what the download worker would find.
  void Fetch() {
    // Events are counted before the fetch. The hand-over records the event count at the moment it
    // runs, so a test can prove that nothing reached the window after it.
    eventsBefore_ = world_.window.Events().size();
    FetchLessons(world_.parts, [this] {
      ++handOvers_;
      eventsAtHandOver_ = world_.window.Events().size();
    });
  }
  std::vector<std::string> NewEvents() const { return world_.window.EventsSince(eventsBefore_); }
  // The lesson file's text: one line per lesson, the video addresses of the given keys (an
  // empty key: no address).
  std::string LessonText(const std::vector<std::string>& titles,
                         const std::vector<std::string>& keys) const {
    // Builds the expected text with one CRLF-ended line per title, numbered from 1. An empty key
    // leaves u= with nothing after it, so titles {"A"} and keys {""} give "n=1&t=A&u=\r\n". keys
    // must be at least as long as titles.
    std::string text;
    for (size_t i = 0; i < titles.size(); ++i) {
      text += "n=" + std::to_string(i + 1) + "&t=" + titles[i] +
              "&u=" + (keys[i].empty() ? std::string() : world_.site->VideoAddress(keys[i])) +
              "\r\n";
    }
    return text;
  }
  bool Requested(std::string_view target) const {
    // This searches the site's whole request log, not only the requests made since a mark.
    const auto requests = world_.site->Requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& request) { return request.target == target; });
  }
  // Every file under the run folder, relative to it.
  std::set<std::string> FilesInRunFolder() const {
    std::set<std::string> files;
    // The folder is walked recursively and only regular files are kept. Paths are made relative
    // and converted to UTF-8, so names with Chinese or four-byte characters compare as plain
    // strings.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world_.temp.path())) {
      if (entry.is_regular_file()) {
        files.insert(PathToUtf8(entry.path().lexically_relative(world_.temp.path())));
      }
    }
    return files;
  }

  SiteWorld world_;
  size_t eventsBefore_ = 0;
  int handOvers_ = 0;
  size_t eventsAtHandOver_ = 0;
};

TEST_F(LessonsTest, ACoursePageWithThreeLessons) {
  // The password contains &, =, + and %, so sign-in must encode it before the course page can be
  // reached.
  ASSERT_TRUE(world_.SignIn("课程学员", "kx&a=b+c%41"));
  // The characters ':', '*' and '?' in this name come back as '_' in the lesson file's name
  // checked below.
  ChooseCourse("Linux: 权限*管理?", "/2300001-230001.html");
  Fetch();

  // The expected order is: button 3 enabled, then one pane text per lesson, then success, then a
  // beep, then the row's state changes to downloading, and last the start text.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"enabled 3: true", "pane 0: 正在获取课程信息...",
                                                   "pane 0: 共3节 正在获取 第1节 下载信息...",
                                                   "pane 0: 共3节 正在获取 第2节 下载信息...",
                                                   "pane 0: 共3节 正在获取 第3节 下载信息...",
                                                   "pane 0: 获取课程信息成功 共3节", "beep",
                                                   "cell 0,2: 正在下载", "pane 0: 开始下载..."}));
  // The hand-over comes last, with the lesson file written.
  EXPECT_EQ(handOvers_, 1);
  // Equal counts mean the hand-over was the last thing to happen, after every window event
  // including the start text.
  EXPECT_EQ(eventsAtHandOver_, world_.window.Events().size());
  const std::filesystem::path file = world_.paths.DataDir() / PathFromUtf8("Linux_ 权限_管理_.txt");
  EXPECT_EQ(FileBytes(file), TextToDiskBytes(LessonText(
                                 {"第1课-权限概述", "第2课-输入&输出", "第3课-chmod 与 chown"},
                                 {"2300001-1", "2300001-2", "2300001-3"})));
  // The written file must also read back through ReadItemList as three entries, in page order.
  const std::vector<ItemEntry> lessons = ReadItemList(file);
  ASSERT_EQ(lessons.size(), 3u);
  EXPECT_EQ(lessons[1].title, "第2课-输入&输出");
  // The address leads to the lesson's video.
  EXPECT_EQ(testing::Sha256Hex(SiteWorld::FetchBytes(lessons[1].address)),
            testing::Sha256Hex(imitation::VideoBytes(2300001002, 0, 5 * 1024 * 1024 / 2)));
  // The fetch leaves a kcourse cookie carrying the course's first number in the stored login
  // cookies.
  EXPECT_NE(world_.state.LoginCookies().find("kcourse=2300001"), std::string::npos);
}

struct CourseCase {
  const char* name;
  std::string course;
  std::string page;
  std::vector<std::string> titles;
  std::vector<std::string> keys;  // empty: the lesson has no video address
  // Expected in the second-to-last place of the message pane's history, because one more pane text
  // still follows the result.
  std::string finalText;

  friend void PrintTo(const CourseCase& c, std::ostream* os) { *os << c.name; }
};

class LessonsCourseTest : public LessonsTest, public ::testing::WithParamInterface<CourseCase> {};

TEST_P(LessonsCourseTest, WritesEveryLessonInPageOrder) {
  const CourseCase& c = GetParam();
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  ChooseCourse(c.course, c.page);
  Fetch();

  // LessonFile gives the path, so this case checks the file-name mapping and the exact bytes
  // together.
  const std::string bytes = FileBytes(world_.paths.LessonFile(c.course));
  EXPECT_EQ(bytes, TextToDiskBytes(LessonText(c.titles, c.keys)));
  const std::string written = TextFromDiskBytes(bytes);
  // One newline per title proves there are no extra or blank lines, and the HTTP/ check shows no
  // response header got into the file.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), static_cast<long>(c.titles.size()));
  EXPECT_EQ(written.find("HTTP/"), std::string::npos);
  const auto panes = world_.window.PaneHistory(kPaneMessage);
  ASSERT_GE(panes.size(), 2u);
  // The case with two lessons that lack a video adds their count to the success text instead of
  // dropping those lines.
  EXPECT_EQ(panes[panes.size() - 2], c.finalText);
  EXPECT_EQ(handOvers_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Courses, LessonsCourseTest,
    ::testing::Values(
        CourseCase{"GbkPageOldTemplate",
                   "旧版课程 GBK",
                   "/2300004-230004.html",
                   {"第一讲-旧版课程介绍", "第二讲-复习"},
                   {"2300004-1", "2300004-2"},
                   "获取课程信息成功 共2节"},
        CourseCase{"ListedAddressMoved",
                   "Moved course",
                   "/2300005-230005.html",
                   {"Unit 1-Intro", "Unit 2-Outro"},
                   {"2300005-1", "2300005-2"},
                   "获取课程信息成功 共2节"},
        // No identifier on the second lesson's page; the third's lookup answers without
        // Location: both keep their lines, without an address, and the user is told.
        CourseCase{"LessonsWithoutVideo",
                   "缺视频的课程",
                   "/2300006-230006.html",
                   {"第1课-有视频", "第2课-无视频标识", "第3课-无跳转地址"},
                   {"2300006-1", "", ""},
                   "获取课程信息成功 共3节（2节无视频地址）"}),
    testing::CaseName);

// Each case compares only the requests made by its own call. The lesson page is always requested
// first, even when it does not exist or the course is not joined; a video lookup follows only when
// the page carries an identifier.
TEST_F(LessonsTest, ResolvingVideoAddresses) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  struct Case {
    const char* name;
    std::string lessonPage;
    std::string key;     // of the expected address; empty: no address
    std::string lookup;  // the lookup that must have been made; empty: none
  };
  const Case cases[] = {
      {"a lesson with its video", "/lesson/2300006-1.html", "2300006-1", "/getvideo/2300006-1"},
      {"no identifier on the page: no lookup", "/lesson/2300006-2.html", "", ""},
      {"a lookup answered without Location", "/lesson/2300006-3.html", "", "/getvideo/2300006-3"},
      {"no such lesson page", "/lesson/9999999-1.html", "", ""},
      {"a course not joined", "/lesson/2300002-1.html", "", ""},
  };
  for (const Case& c : cases) {
    const size_t requestsBefore = world_.site->Requests().size();
    const std::string address = ResolveVideoAddress(world_.parts, Page(c.lessonPage));
    EXPECT_EQ(address, c.key.empty() ? "" : world_.site->VideoAddress(c.key)) << c.name;
    const auto requests = world_.site->Requests();
    std::vector<std::string> targets;
    for (size_t i = requestsBefore; i < requests.size(); ++i) targets.push_back(requests[i].target);
    std::vector<std::string> expected = {c.lessonPage};
    if (!c.lookup.empty()) expected.push_back(c.lookup);
    EXPECT_EQ(targets, expected) << c.name;
  }
}

// The cases share one fixture, so rows, cookies, the switch button and the hand-over count are
// reset at the start of each pass.
TEST_F(LessonsTest, NoLessonsFoundTellsTheUserAndStartsNothing) {
  struct Case {
    const char* name;
    std::string account, password;
    bool row;  // false: the list is empty and row 0 reads as empty text
    std::string page;
  };
  const Case cases[] = {
      {"not signed in", "", "", true, "/2300001-230001.html"},
      {"a course the user has not joined", "student", "secret-123", true, "/2300002-230002.html"},
      {"download all on an empty list", "student", "secret-123", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.window.RemoveAllRows();
    // Clears the previous pass's session, so the not-signed-in case really sends no login cookies.
    world_.state.SetLoginCookies("");
    if (!c.account.empty()) {
      ASSERT_TRUE(world_.SignIn(c.account, c.password));
    }
    if (c.row) {
      ChooseCourse("Linux: 权限*管理?", c.page);
    } else {
      // With no rows, row 0 is still current, so the fetch runs and reads empty text for both the
      // name and the address.
      world_.state.SetCurrentRow(0);
    }
    // The switch button is disabled first, so the later check can only pass if the fetch enabled
    // it again, which it does even when it fails.
    world_.window.SetButtonEnabled(kButtonSwitch, false);
    const size_t messagesBefore = world_.window.Messages().size();
    handOvers_ = 0;
    Fetch();

    EXPECT_EQ(NewEvents(),
              (std::vector<std::string>{"enabled 3: true", "pane 0: 正在获取课程信息...",
                                        "message: 获取课程信息失败 请登录后重试！",
                                        "pane 0: 获取课程信息失败！"}));
    const auto messages = world_.window.Messages();
    ASSERT_EQ(messages.size(), messagesBefore + 1);
    EXPECT_EQ(messages.back().title, "提示");
    EXPECT_EQ(messages.back().style, kStyleInformation);
    // The switch stays enabled, the row keeps its state, nothing is written or started.
    EXPECT_TRUE(world_.window.ButtonEnabled(kButtonSwitch));
    if (c.row) {
      EXPECT_EQ(world_.window.CellText(0, kColumnState), "未下载");
    }
    EXPECT_EQ(handOvers_, 0);
    // No lesson file may exist for the course name even after a failed fetch.
    EXPECT_FALSE(std::filesystem::exists(world_.paths.LessonFile("Linux: 权限*管理?")));
  }
}

TEST_F(LessonsTest, NoCurrentRowDoesNothingAtAll) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  ChooseCourse("Linux: 权限*管理?", "/2300001-230001.html");
  // A current row of -1 makes the fetch return before it touches the window or sends any request.
  world_.state.SetCurrentRow(-1);
  const size_t requestsBefore = world_.site->Requests().size();
  Fetch();
  EXPECT_TRUE(NewEvents().empty());
  EXPECT_EQ(world_.site->Requests().size(), requestsBefore);
  EXPECT_EQ(handOvers_, 0);
}

TEST_F(LessonsTest, ASecondFetchRewritesTheLessonFile) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  ChooseCourse("Moved course", "/2300005-230005.html");
  const std::filesystem::path file = world_.paths.LessonFile("Moved course");
  std::string longer;
  // The old file has twenty lines, more than the new text. If the rewrite did not truncate, old
  // lines would remain and the byte comparison would fail.
  for (int i = 1; i <= 20; ++i) longer += "n=" + std::to_string(i) + "&t=old&u=http://old/\r\n";
  testing::PutFileBytes(file, longer);
  const std::string expected =
      TextToDiskBytes(LessonText({"Unit 1-Intro", "Unit 2-Outro"}, {"2300005-1", "2300005-2"}));

  Fetch();
  EXPECT_EQ(FileBytes(file), expected);
  // A second fetch must leave the same bytes, not append to them, and it hands over again.
  Fetch();
  EXPECT_EQ(FileBytes(file), expected);
  EXPECT_EQ(handOvers_, 2);
}

// Course names from the list go into the lesson file's name made safe, as into the course
// folder's: the file lands in data, never on another state file, and nothing is written
// anywhere else.
TEST_F(LessonsTest, CourseNamesThatCannotBeFileNames) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  struct Case {
    std::string course;
    std::string fileName;
  };
  // The traces are as follows. '/', ':', '*' and '?' become '_'. A name that is only ".." becomes
  // "_". A four-byte character passes through unchanged. "cookie" gains a leading '_'.
  const Case cases[] = {
      {"../x", ".._x.txt"},
      {"a/b", "a_b.txt"},
      {"..", "_.txt"},
      {"Linux: 权限*管理?", "Linux_ 权限_管理_.txt"},
      {"𠮷 数据结构", "𠮷 数据结构.txt"},
      {"cookie", "_cookie.txt"},
  };
  // This snapshot is taken after sign-in, so the only files the loop may add are the lesson files
  // named in the table.
  std::set<std::string> expectedFiles = FilesInRunFolder();
  for (const Case& c : cases) {
    ChooseCourse(c.course, "/2300005-230005.html");
    Fetch();
    const std::filesystem::path file = world_.paths.DataDir() / PathFromUtf8(c.fileName);
    EXPECT_EQ(world_.paths.LessonFile(c.course), file) << c.course;
    EXPECT_EQ(FileBytes(file), TextToDiskBytes(LessonText({"Unit 1-Intro", "Unit 2-Outro"},
                                                          {"2300005-1", "2300005-2"})))
        << c.course;
    // The prefix matches the relative, slash-separated form that FilesInRunFolder produces.
    expectedFiles.insert("data/" + c.fileName);
  }
  EXPECT_EQ(FilesInRunFolder(), expectedFiles);
}

TEST_F(LessonsTest, EndsWithoutWritingWhenTheWorkersAreToStop) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  ChooseCourse("Moved course", "/2300005-230005.html");
  // The workers are stopped and joined before the fetch starts, so the fetch sees the stop request
  // and writes nothing.
  ASSERT_TRUE(world_.workers.StopAndJoin(testing::kHangGuard));
  Fetch();
  EXPECT_FALSE(std::filesystem::exists(world_.paths.LessonFile("Moved course")));
  EXPECT_EQ(handOvers_, 0);
  // Only the first lesson's lookup is checked; if it is absent, the fetch stopped before resolving
  // any video.
  EXPECT_FALSE(Requested("/getvideo/2300005-1"));
}

// The exit during the wait after the closing beep ends the wait: the fetch hands nothing over.
TEST_F(LessonsTest, AStopEndsTheWaitAfterTheBeep) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  ChooseCourse("Moved course", "/2300005-230005.html");
  // Longer than any hang guard: only the stop ends it.
  world_.timings.afterLessonsFetched = std::chrono::minutes(2);
  // The fetch runs on a worker, so the test thread can watch for the beep and then request the
  // stop.
  world_.workers.Start([this] { Fetch(); });
  // One beep means the fetch has reached the wait that follows its success text.
  ASSERT_TRUE(testing::WaitUntil([this] { return world_.window.Beeps() == 1; }));
  world_.workers.RequestStop();
  ASSERT_TRUE(testing::WaitUntil([this] { return world_.workers.Running() == 0; }));
  EXPECT_EQ(handOvers_, 0);
  // The beep is the last event: the row state and the start text that come after a completed wait
  // never appear.
  EXPECT_EQ(NewEvents().back(), "beep");
}

}  // namespace
}  // namespace kestrova
