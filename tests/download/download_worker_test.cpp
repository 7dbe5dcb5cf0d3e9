// The download worker, headless through the window in memory: real lesson files in a temporary
// run folder, a real engine and a loopback video server; every finished video checked by its
// SHA-256.
#include "download/download_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/resume_data.h"
#include "download/resume_marker.h"
#include "engine_test_support.h"
#include "state/files.h"
#include "state/resume_ini.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::FileBytes;
using testing::FolderNames;
using testing::PatternBytes;
using testing::PutFileBytes;
using testing::RangeFault;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestProgram;
using testing::WaitUntil;

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The lesson numbers the progress lines named, in order, each once.
std::vector<int> LessonsInProgressLines(const std::vector<std::string>& texts) {
  std::vector<int> lessons;
  const std::string start = "进行下载第";
  for (const std::string& text : texts) {
    if (text.rfind(start, 0) != 0) continue;
    const int lesson = std::stoi(text.substr(start.size()));
    if (lessons.empty() || lessons.back() != lesson) lessons.push_back(lesson);
  }
  return lessons;
}

// A transfer that starts afresh asks for the file from its first byte: without a Range, or with
// an open range from 0 (the first request of a file that may be fetched in pieces).
bool AsksFromTheStart(const std::string& range) {
  return range.empty() || range == "bytes=0-";
}

class DownloadWorkerTest : public ::testing::Test {
 protected:
  // Serves lesson `n` of a course at /v<n>.flv with content of its own.
  std::string ServeLesson(int n, std::size_t size = 300000) {
    std::string content = PatternBytes(size, static_cast<unsigned>(n) * 7 + 1);
    server_.SetFile("/v" + std::to_string(n) + ".flv", content);
    return content;
  }
  std::string Url(int n) const { return server_.Url("/v" + std::to_string(n) + ".flv"); }
  fs::path Video(const std::string& course, const std::string& title) const {
    return program_.paths.VideoFile(course, title);
  }
  // Runs the course of `row` to its end.
  void RunCourse(int row) {
    program_.StartCourse(row);
    ASSERT_TRUE(program_.WorkersEnded());
  }
  // Resume data of a transfer into `target` stopped after `bytes` of `path`, as a pause leaves it.
  std::string StoppedTransfer(const std::string& path, const fs::path& target, std::int64_t bytes) {
    server_.QueueFaults({{RangeFaultKind::kHoldAfter, bytes}});
    Download engine;
    EXPECT_TRUE(engine.AddTask(testing::TestTask(server_.Url(path), target)));
    EXPECT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == bytes; }));
    std::string resumeData;
    EXPECT_TRUE(engine.StopTask(resumeData, 2));
    return resumeData;
  }
  // The end of a course that no other course follows: its texts, the switch disabled, the
  // marker gone, one beep.
  void ExpectCourseEnded(const std::string& pane, const std::string& column) {
    EXPECT_EQ(program_.window.PaneText(kPaneMessage), pane);
    EXPECT_EQ(program_.window.CellText(0, kColumnState), column);
    EXPECT_FALSE(program_.window.ButtonEnabled(kButtonSwitch));
    EXPECT_EQ(program_.window.Beeps(), 1);
    EXPECT_FALSE(program_.window.ProgressBar().has_value());
    EXPECT_FALSE(fs::exists(program_.paths.ResumeIni()));
    EXPECT_FALSE(fs::exists(program_.paths.ResumeDataFile()));
  }
  // The requests the server received for one path.
  std::vector<testing::RangeRequest> RequestsFor(const std::string& path) const {
    std::vector<testing::RangeRequest> out;
    for (const auto& request : server_.Requests()) {
      if (request.target == path) out.push_back(request);
    }
    return out;
  }

  RangeFileServer server_;
  TempDir run_;
  TestProgram program_{run_.path()};
};

TEST_F(DownloadWorkerTest, ThreeLessonsInOrder) {
  const std::vector<std::string> contents = {ServeLesson(1), ServeLesson(2), ServeLesson(3)};
  program_.AddCourse("数据结构");
  program_.WriteLessons("数据结构",
                        {{"第1讲-绪论", Url(1)}, {"第2讲-线性表", Url(2)}, {"第3讲-栈", Url(3)}});
  // Each lesson is held in the middle until its progress line shows; meanwhile the row, the
  // progress bar and the marker say which lesson runs.
  const RangeFault half{RangeFaultKind::kHoldAfter, 150000};
  server_.QueueFaults({half, half, half});
  program_.StartCourse(0);
  for (int lesson = 1; lesson <= 3; ++lesson) {
    const std::string line = "进行下载第" + std::to_string(lesson) + "个视频——";
    ASSERT_TRUE(WaitUntil([&] {
      return program_.window.PaneText(kPaneMessage).rfind(line, 0) == 0 &&
             ReadIniValue(program_.paths.ResumeIni(), "download", "n") == std::to_string(lesson);
    })) << lesson;
    const std::string pane = program_.window.PaneText(kPaneMessage);
    const std::string end = "KB/S——已下载50%";
    EXPECT_EQ(pane.substr(pane.size() - std::min(pane.size(), end.size())), end);
    EXPECT_EQ(program_.window.CellText(0, kColumnState), "正在下载");
    EXPECT_EQ(program_.state.CurrentLesson(), lesson);
    EXPECT_EQ(ReadIniValue(program_.paths.ResumeIni(), "download", "m"), "1");
    EXPECT_EQ(program_.window.ProgressBar(), (testing::MemoryWindow::Progress{50, lesson, 3}));
    server_.ReleaseHeld();
  }
  ASSERT_TRUE(program_.WorkersEnded());

  const std::vector<std::string> titles = {"第1讲-绪论", "第2讲-线性表", "第3讲-栈"};
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(Sha256OfFile(Video("数据结构", titles[i])), Sha256Hex(contents[i])) << titles[i];
  }
  std::vector<std::string> order;
  for (const auto& request : server_.Requests()) order.push_back(request.target);
  EXPECT_EQ(order, (std::vector<std::string>{"/v1.flv", "/v2.flv", "/v3.flv"}));
  EXPECT_EQ(LessonsInProgressLines(program_.window.PaneHistory(kPaneMessage)),
            (std::vector<int>{1, 2, 3}));
  ExpectCourseEnded("当前任务下载完成！", "下载完成");
  EXPECT_EQ(FolderNames(program_.paths.CourseFolder("数据结构")),
            (std::vector<std::string>{"第1讲-绪论.flv", "第2讲-线性表.flv", "第3讲-栈.flv"}));
}

// After a restore with key "n" at 2: lesson 1 is skipped, lesson 2 continues from ResumeData
// (the old marker goes at that moment: what is on disk from then on is the running lesson's
// own), lesson 3 starts afresh.
TEST_F(DownloadWorkerTest, ContinuesTheSavedLessonOnly) {
  const std::string second = ServeLesson(2, 400000);
  const std::string third = ServeLesson(3);
  const std::string first = ServeLesson(1);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}, {"三", Url(3)}});
  fs::create_directories(program_.paths.CourseFolder("C"));
  PutFileBytes(Video("C", "一"), first);  // as the earlier run left it
  const std::string saved = StoppedTransfer("/v2.flv", Video("C", "二"), 150000);
  ASSERT_TRUE(WriteMarkerKeys(program_.paths, 0, 2, false));
  ASSERT_TRUE(WriteBytesFile(program_.paths.ResumeDataFile(), "the restored record"));
  program_.state.SetResumeData(saved);

  server_.QueueFaults({{RangeFaultKind::kHoldAfter, 100000}});
  program_.StartCourse(0);
  ASSERT_TRUE(WaitUntil([&] { return RequestsFor("/v2.flv").size() == 2; }));
  // The marker on disk is the running lesson's: its number, and its record as it grows.
  ASSERT_TRUE(WaitUntil([&] {
    const auto record = DecodeResumeData(FileBytes(program_.paths.ResumeDataFile()));
    return ReadIniValue(program_.paths.ResumeIni(), "download", "n") == "2" && record &&
           record->doneLength > 150000;
  }));
  const auto record = DecodeResumeData(FileBytes(program_.paths.ResumeDataFile()));
  EXPECT_EQ(record->targetFile, PathToUtf8(Video("C", "二")));
  EXPECT_EQ(program_.state.ResumeData(), "") << "the saved transfer continues once";
  server_.ReleaseHeld();
  ASSERT_TRUE(program_.WorkersEnded());

  EXPECT_TRUE(RequestsFor("/v1.flv").empty());
  const auto lesson2 = RequestsFor("/v2.flv");
  EXPECT_EQ(lesson2.back().range, "bytes=150000-");
  EXPECT_EQ(lesson2.back().ifRange, server_.ETagOf("/v2.flv"));
  const auto lesson3 = RequestsFor("/v3.flv");
  ASSERT_EQ(lesson3.size(), 1u);
  EXPECT_PRED1(AsksFromTheStart, lesson3[0].range);
  EXPECT_EQ(Sha256OfFile(Video("C", "一")), Sha256Hex(first));
  EXPECT_EQ(Sha256OfFile(Video("C", "二")), Sha256Hex(second));
  EXPECT_EQ(Sha256OfFile(Video("C", "三")), Sha256Hex(third));
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成");
}

// A lesson before the saved one whose video is not there (it failed in the earlier run) is not
// fetched now, but the course never reads as done without it: it is named and counted.
TEST_F(DownloadWorkerTest, AMissingLessonBeforeTheSavedOneIsCounted) {
  const std::string first = ServeLesson(1);
  ServeLesson(2);
  const std::string third = ServeLesson(3);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}, {"三", Url(3)}});
  fs::create_directories(program_.paths.CourseFolder("C"));
  PutFileBytes(Video("C", "一"), first);
  ASSERT_TRUE(WriteMarkerKeys(program_.paths, 0, 3, false));
  RunCourse(0);

  EXPECT_TRUE(RequestsFor("/v1.flv").empty());
  EXPECT_TRUE(RequestsFor("/v2.flv").empty());
  EXPECT_TRUE(Contains(program_.window.PaneHistory(kPaneMessage),
                       "第2个视频未下载完成，重新下载该课程即可补齐：二"));
  ExpectCourseEnded("当前任务下载完成！（1节失败）", "下载完成（1节失败）");
  EXPECT_EQ(Sha256OfFile(Video("C", "三")), Sha256Hex(third));
}

// Lessons the lesson fetch found without a video address have lines with nothing after "&u=",
// which the reading rule leaves out: they are counted all the same, never silently dropped.
TEST_F(DownloadWorkerTest, LessonsWithoutAnAddressAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lessons;  // title, address ("" for none)
    const char* pane;
    const char* column;
  };
  const Case cases[] = {
      {"one of three",
       {{"一", Url(1)}, {"二", ""}, {"三", Url(3)}},
       "当前任务下载完成！（1节失败）",
       "下载完成（1节失败）"},
      {"all of them",
       {{"一", ""}, {"二", ""}},
       "当前任务下载完成！（2节失败）",
       "下载完成（2节失败）"},
  };
  const std::string first = ServeLesson(1);
  const std::string third = ServeLesson(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    TestProgram program(run.path());
    program.AddCourse("C");
    program.WriteLessons("C", c.lessons);
    program.StartCourse(0);
    ASSERT_TRUE(program.WorkersEnded());
    int missing = 0;
    for (const auto& [title, address] : c.lessons) {
      const fs::path video = program.paths.VideoFile("C", title);
      if (address.empty()) {
        ++missing;
        EXPECT_FALSE(fs::exists(video)) << title;
      } else {
        EXPECT_EQ(Sha256OfFile(video), Sha256Hex(address == Url(1) ? first : third)) << title;
      }
    }
    EXPECT_TRUE(Contains(program.window.PaneHistory(kPaneMessage),
                         "有" + std::to_string(missing) + "节没有视频地址，无法下载"));
    EXPECT_EQ(program.window.PaneText(kPaneMessage), c.pane);
    EXPECT_EQ(program.window.CellText(0, kColumnState), c.column);
  }
}

// Pause and continue in the middle of a lesson: the lesson number holds while paused, the
// paused transfer's resume data is on disk, and the lesson goes on from where it stopped to a
// whole, correct file. The next lesson starts afresh although the marker's lesson is above 0
// and resume data was kept in between.
TEST_F(DownloadWorkerTest, PauseAndContinueMidLesson) {
  const std::string first = ServeLesson(1, 500000);
  const std::string second = ServeLesson(2);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}});
  server_.QueueFaults({{RangeFaultKind::kHoldAfter, 200000}});
  program_.StartCourse(0);
  ASSERT_TRUE(WaitUntil([&] { return program_.state.DoneLength() == 200000; }));

  program_.window.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
  ASSERT_TRUE(WaitUntil([&] { return program_.state.TaskStopped(); }));
  const std::string paused = program_.state.ResumeData();
  const auto record = DecodeResumeData(paused);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->doneLength, 200000);
  EXPECT_EQ(record->targetFile, PathToUtf8(Video("C", "一")));
  EXPECT_EQ(FileBytes(program_.paths.ResumeDataFile()), paused);
  // Paused passes go by: the lesson stays, no progress line is shown.
  const std::string paneWhilePaused = program_.window.PaneText(kPaneMessage);
  const int runs = program_.window.PendingMessageRuns();
  ASSERT_TRUE(WaitUntil([&] { return program_.window.PendingMessageRuns() >= runs + 5; }));
  EXPECT_EQ(program_.state.CurrentLesson(), 1);
  EXPECT_EQ(program_.window.PaneText(kPaneMessage), paneWhilePaused);
  EXPECT_FALSE(fs::exists(Video("C", "一")));

  program_.window.SetButtonCaption(kButtonSwitch, kSwitchStopCaption);
  ASSERT_TRUE(program_.WorkersEnded());
  EXPECT_FALSE(program_.state.TaskStopped());
  EXPECT_EQ(Sha256OfFile(Video("C", "一")), Sha256Hex(first));
  EXPECT_EQ(Sha256OfFile(Video("C", "二")), Sha256Hex(second));
  const auto lesson1 = RequestsFor("/v1.flv");
  ASSERT_EQ(lesson1.size(), 2u);
  EXPECT_EQ(lesson1[1].range, "bytes=200000-");
  const auto lesson2 = RequestsFor("/v2.flv");
  ASSERT_EQ(lesson2.size(), 1u);
  EXPECT_PRED1(AsksFromTheStart, lesson2[0].range);
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成");
}

// Resume data of another lesson never continues into this one, whatever the marker says.
TEST_F(DownloadWorkerTest, ResumeDataOfAnotherLessonStartsAfresh) {
  const std::string second = ServeLesson(2);
  ServeLesson(1, 400000);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}});
  fs::create_directories(program_.paths.CourseFolder("C"));
  const std::string ofLesson1 = StoppedTransfer("/v1.flv", Video("C", "一"), 100000);
  const fs::path part1 = testing::PartOf(Video("C", "一"));
  const std::string part1Bytes = FileBytes(part1);
  ASSERT_TRUE(WriteMarkerKeys(program_.paths, 0, 2, false));
  program_.state.SetResumeData(ofLesson1);

  RunCourse(0);
  const auto lesson2 = RequestsFor("/v2.flv");
  ASSERT_EQ(lesson2.size(), 1u);
  EXPECT_PRED1(AsksFromTheStart, lesson2[0].range);
  EXPECT_EQ(Sha256OfFile(Video("C", "二")), Sha256Hex(second));
  EXPECT_EQ(FileBytes(part1), part1Bytes) << "the other lesson's partial file is left alone";
  EXPECT_EQ(RequestsFor("/v1.flv").size(), 1u) << "lesson 1 was skipped";
}

// While the engine has not reported a length, no progress line is shown: pane 0 keeps its text.
TEST_F(DownloadWorkerTest, NoProgressLineBeforeTheLengthIsKnown) {
  ServeLesson(1);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}});
  // The answer's head comes, its body does not.
  server_.QueueFaults({{RangeFaultKind::kHoldAfter, 0}});
  program_.window.SetPaneText(kPaneMessage, "开始下载...");
  program_.StartCourse(0);
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 1; }));
  const int runs = program_.window.PendingMessageRuns();
  ASSERT_TRUE(WaitUntil([&] { return program_.window.PendingMessageRuns() >= runs + 5; }));
  EXPECT_EQ(program_.state.TotalLength(), 0);
  EXPECT_EQ(program_.window.PaneText(kPaneMessage), "开始下载...");
  EXPECT_FALSE(program_.window.ProgressBar().has_value());
  server_.ReleaseHeld();
  ASSERT_TRUE(program_.WorkersEnded());
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成");
}

TEST(ProgressLine, Numbers) {
  struct Case {
    std::int64_t done;
    std::int64_t total;
    const char* percent;
  };
  const Case cases[] = {{4500, 10000, "45"},   {4525, 10000, "45.3"},
                        {10000, 10000, "100"}, {4524, 10000, "45.2"},
                        {1, 3, "33.3"},        {2, 3, "66.7"},
                        {0, 10000, "0"},       {5, 1000, "0.5"},
                        {4, 1000, "0.4"},      {3221225472, 4294967296, "75"}};
  for (const Case& c : cases) {
    EXPECT_EQ(PercentText(c.done, c.total), c.percent) << c.done << " of " << c.total;
  }
  const std::pair<std::int64_t, const char*> speeds[] = {
      {1999, "1KB/S"}, {999, "0KB/S"}, {0, "0KB/S"}, {1000, "1KB/S"}, {2500000, "2500KB/S"}};
  for (const auto& [bytes, text] : speeds) EXPECT_EQ(SpeedText(bytes), text) << bytes;
  EXPECT_EQ(ProgressLine(2, "1KB/S", "45.3"), "进行下载第2个视频——1KB/S——已下载45.3%");
}

// Two lessons whose titles give the same file name are saved apart, as a first download would
// name them, so neither is taken for the other one when the course is downloaded again.
TEST(PlanLessons, NamesOfTheirOwn) {
  const fs::path folder = "/run/download/C";
  const std::vector<ItemEntry> entries = {{"绪论", "u1"}, {"绪论", "u2"}, {"a/b", "u3"},
                                          {"a_b", "u4"},  {"绪论", "u5"}, {"绪论(1)", "u6"}};
  const std::vector<std::string> expected = {"绪论.flv",   "绪论(1).flv", "a_b.flv",
                                             "a_b(1).flv", "绪论(2).flv", "绪论(1)(1).flv"};
  const std::vector<PlannedLesson> lessons = PlanLessons(folder, entries);
  ASSERT_EQ(lessons.size(), expected.size());
  for (std::size_t i = 0; i < lessons.size(); ++i) {
    EXPECT_EQ(lessons[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(lessons[i].address, entries[i].address);
    EXPECT_EQ(lessons[i].target, folder / PathFromUtf8(expected[i])) << i;
  }
}

TEST_F(DownloadWorkerTest, LessonsOfTheSameTitleKeepTheirOwnFiles) {
  const std::string first = ServeLesson(1);
  const std::string second = ServeLesson(2);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"绪论", Url(1)}, {"绪论", Url(2)}});
  RunCourse(0);
  const fs::path folder = program_.paths.CourseFolder("C");
  EXPECT_EQ(Sha256OfFile(folder / PathFromUtf8("绪论.flv")), Sha256Hex(first));
  EXPECT_EQ(Sha256OfFile(folder / PathFromUtf8("绪论(1).flv")), Sha256Hex(second));
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成");
}

// A lesson that fails (404) and one the engine refuses (no usable address) are counted and
// shown, the others are downloaded; the next download of the course fetches exactly the
// lessons that are missing and skips the complete ones, with no second copies.
TEST_F(DownloadWorkerTest, FailedLessonsAreShownAndFetchedNextTime) {
  const std::string first = ServeLesson(1);
  const std::string fourth = ServeLesson(4);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}, {"三", "获取失败"}, {"四", Url(4)}});
  RunCourse(0);

  const std::vector<std::string> panes = program_.window.PaneHistory(kPaneMessage);
  EXPECT_TRUE(Contains(panes, "第2个视频下载失败：二"));
  EXPECT_TRUE(Contains(panes, "第3个视频下载失败，没有可用的视频地址：三"));
  ExpectCourseEnded("当前任务下载完成！（2节失败）", "下载完成（2节失败）");
  EXPECT_EQ(Sha256OfFile(Video("C", "一")), Sha256Hex(first));
  EXPECT_EQ(Sha256OfFile(Video("C", "四")), Sha256Hex(fourth));
  EXPECT_FALSE(fs::exists(Video("C", "二")));
  EXPECT_FALSE(fs::exists(Video("C", "三")));

  // The server has the file now, and the lesson fetch found the third lesson's address.
  const std::string second = ServeLesson(2);
  const std::string third = ServeLesson(3);
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}, {"三", Url(3)}, {"四", Url(4)}});
  const std::size_t before = server_.Requests().size();
  RunCourse(0);

  std::vector<std::string> fetched;
  const auto requests = server_.Requests();
  for (std::size_t i = before; i < requests.size(); ++i) fetched.push_back(requests[i].target);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/v2.flv", "/v3.flv"}));
  const std::vector<std::string> panesAfter = program_.window.PaneHistory(kPaneMessage);
  EXPECT_TRUE(Contains(panesAfter, "第1个视频已下载完成，跳过：一"));
  EXPECT_TRUE(Contains(panesAfter, "第4个视频已下载完成，跳过：四"));
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成");
  EXPECT_EQ(program_.window.PaneText(kPaneMessage), "当前任务下载完成！");
  EXPECT_EQ(Sha256OfFile(Video("C", "二")), Sha256Hex(second));
  EXPECT_EQ(Sha256OfFile(Video("C", "三")), Sha256Hex(third));
  EXPECT_EQ(FolderNames(program_.paths.CourseFolder("C")),
            (std::vector<std::string>{"一.flv", "三.flv", "二.flv", "四.flv"}));
}

// A lesson that fails after bytes have come (the server breaks off, then answers 500 until the
// tries run out) keeps them: the next download of the course continues it from there.
TEST_F(DownloadWorkerTest, AFailedLessonKeepsItsBytesForTheNextDownload) {
  const std::string video = ServeLesson(1, 400000);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}});
  server_.QueueFaults({{RangeFaultKind::kDropAfter, 120000}});
  server_.SetStandingFault({RangeFaultKind::kStatus, 500});
  RunCourse(0);
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成（1节失败）");
  EXPECT_FALSE(fs::exists(Video("C", "一")));

  server_.SetStandingFault({});
  const std::size_t before = server_.Requests().size();
  RunCourse(0);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().range, "bytes=120000-");
  EXPECT_EQ(Sha256OfFile(Video("C", "一")), Sha256Hex(video));
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成");
  EXPECT_EQ(FolderNames(program_.paths.CourseFolder("C")), std::vector<std::string>{"一.flv"});
}

// A link planted where the course's folder belongs is not followed: every lesson fails with a
// clear message and nothing lands in the linked folder.
TEST_F(DownloadWorkerTest, CourseFolderThatIsALinkIsRefused) {
  ServeLesson(1);
  ServeLesson(2);
  program_.AddCourse("C");
  program_.WriteLessons("C", {{"一", Url(1)}, {"二", Url(2)}});
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), program_.paths.CourseFolder("C"));
  RunCourse(0);

  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(server_.Requests().empty());
  const std::string folder = PathToUtf8(program_.paths.CourseFolder("C"));
  const std::vector<std::string> panes = program_.window.PaneHistory(kPaneMessage);
  EXPECT_TRUE(Contains(panes, "第1个视频下载失败，课程文件夹不存在或不是真实的文件夹：" + folder));
  EXPECT_TRUE(Contains(panes, "第2个视频下载失败，课程文件夹不存在或不是真实的文件夹：" + folder));
  EXPECT_EQ(program_.window.CellText(0, kColumnState), "下载完成（2节失败）");
  EXPECT_TRUE(fs::is_symlink(program_.paths.CourseFolder("C")));
}

// Download-all over three rows: after the first and the second course the lesson fetch of the
// next row starts with the switch still enabled; after the third the chain ends.
TEST_F(DownloadWorkerTest, DownloadAllRunsThroughTheRows) {
  const std::vector<std::string> names = {"甲", "乙", "丙"};
  std::vector<std::string> contents;
  for (int row = 0; row < 3; ++row) {
    contents.push_back(ServeLesson(row + 1));
    program_.AddCourse(names[static_cast<std::size_t>(row)]);
    program_.WriteLessons(names[static_cast<std::size_t>(row)], {{"第1讲", Url(row + 1)}});
  }
  struct Handover {
    int row;
    bool switchEnabled;
    int beeps;
    bool markerThere;
    std::string previousRowState;
  };
  std::mutex mutex;
  std::vector<Handover> handovers;
  std::function<void()> fetchLessons;
  fetchLessons = [&] {
    {
      std::lock_guard lock(mutex);
      const int row = program_.state.CurrentRow();
      handovers.push_back({row, program_.window.ButtonEnabled(kButtonSwitch),
                           program_.window.Beeps(), fs::exists(program_.paths.ResumeIni()),
                           program_.window.CellText(row - 1, kColumnState)});
    }
    // What the lesson fetch does at its end: hand the row to a new download worker.
    program_.StartDownloadCourse(fetchLessons);
  };
  const testing::JoinWorkersAtEnd joinWorkers(program_.workers);
  program_.StartCourse(0, true, fetchLessons);
  ASSERT_TRUE(WaitUntil([&] { return program_.window.Beeps() == 1; }));
  ASSERT_TRUE(program_.WorkersEnded());

  std::lock_guard lock(mutex);
  ASSERT_EQ(handovers.size(), 2u);
  for (std::size_t i = 0; i < handovers.size(); ++i) {
    EXPECT_EQ(handovers[i].row, static_cast<int>(i) + 1);
    EXPECT_TRUE(handovers[i].switchEnabled);
    EXPECT_EQ(handovers[i].beeps, 0);
    // The finished course's lesson number never reaches the next course.
    EXPECT_FALSE(handovers[i].markerThere);
    EXPECT_EQ(handovers[i].previousRowState, "下载完成");
  }
  EXPECT_EQ(program_.window.PaneText(kPaneMessage), "全部任务下载完成！");
  EXPECT_EQ(program_.state.CurrentRow(), -1);
  EXPECT_FALSE(program_.state.DownloadAll());
  EXPECT_FALSE(program_.window.ButtonEnabled(kButtonSwitch));
  EXPECT_FALSE(fs::exists(program_.paths.ResumeIni()));
  EXPECT_FALSE(fs::exists(program_.paths.ResumeDataFile()));
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(program_.window.CellText(row, kColumnState), "下载完成");
    EXPECT_EQ(Sha256OfFile(Video(names[static_cast<std::size_t>(row)], "第1讲")),
              Sha256Hex(contents[static_cast<std::size_t>(row)]));
  }
}

// A course whose lessons did not all arrive, or that had no lessons to download, is named at
// the end of the chain.
TEST_F(DownloadWorkerTest, DownloadAllEndNamesCoursesWithMissingVideos) {
  struct Case {
    const char* name;
    bool firstHasLessons;  // the first course's one lesson is at an address that answers 404
    const char* firstState;
  };
  const Case cases[] = {
      {"a lesson failed", true, "下载完成（1节失败）"},
      {"no lesson file", false, "未下载（无课程信息）"},
  };
  const std::string video = ServeLesson(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    TestProgram program(run.path());
    program.AddCourse("甲");
    program.AddCourse("乙");
    if (c.firstHasLessons) program.WriteLessons("甲", {{"第1讲", Url(9)}});
    program.WriteLessons("乙", {{"第1讲", Url(1)}});
    std::function<void()> fetchLessons = [&] { program.StartDownloadCourse(fetchLessons); };
    const testing::JoinWorkersAtEnd joinWorkers(program.workers);
    program.StartCourse(0, true, fetchLessons);
    ASSERT_TRUE(WaitUntil([&] { return program.window.Beeps() == 1; }));
    ASSERT_TRUE(program.WorkersEnded());
    EXPECT_EQ(program.window.CellText(0, kColumnState), c.firstState);
    EXPECT_EQ(program.window.CellText(1, kColumnState), "下载完成");
    EXPECT_EQ(program.window.PaneText(kPaneMessage), "全部任务下载完成！（1门课程有视频失败）");
    EXPECT_EQ(Sha256OfFile(program.paths.VideoFile("乙", "第1讲")), Sha256Hex(video));
  }
}

// No lesson file, or an empty one (a lesson fetch cut short by the exit, a file that could not
// be written): the course ends at once and says that nothing was downloaded, never "下载完成".
TEST_F(DownloadWorkerTest, NoLessons) {
  for (const bool emptyFile : {false, true}) {
    SCOPED_TRACE(emptyFile ? "empty lesson file" : "no lesson file");
    TempDir run;
    TestProgram program(run.path());
    program.AddCourse("C");
    if (emptyFile) program.WriteLessons("C", {});
    program.StartCourse(0);
    ASSERT_TRUE(program.WorkersEnded());
    EXPECT_EQ(program.window.PaneText(kPaneMessage),
              "当前任务没有课程信息，未下载任何视频！请重新下载该课程");
    EXPECT_EQ(program.window.CellText(0, kColumnState), "未下载（无课程信息）");
    EXPECT_FALSE(program.window.ButtonEnabled(kButtonSwitch));
    EXPECT_EQ(program.window.Beeps(), 1);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The engine's reports: only the end of a transfer that completed or failed ends a lesson. A
// stop's report may arrive after the transfer has been continued and must not end it.
TEST(OnEngineEvent, WhatEachReportChanges) {
  struct Case {
    const char* name;
    std::int32_t code;
    std::int32_t value;
    std::int32_t extra;
    bool finished;
    std::int32_t outcome;
    std::int64_t total;
  };
  const Case cases[] = {
      {"total length", kEventTotalLength, 12345, 0, false, -1, 12345},
      {"completed", kEventTaskEnded, 200, kTaskCompleted, true, kTaskCompleted, 0},
      {"failed", kEventTaskEnded, 404, kTaskFailed, true, kTaskFailed, 0},
      {"stopped", kEventTaskEnded, 206, kTaskStopped, false, -1, 0},
      {"connection ended", kEventConnectionEnded, 200, 0, false, -1, 0},
      {"connection failed", kEventConnectionFailed, 503, 1, false, -1, 0},
  };
  for (const Case& c : cases) {
    SharedState state;
    state.SetTaskOutcome(-1);
    EXPECT_EQ(OnEngineEvent(state, c.code, 1, c.value, c.extra, 1), 0) << c.name;
    EXPECT_EQ(state.TaskFinished(), c.finished) << c.name;
    EXPECT_EQ(state.TaskOutcome(), c.outcome) << c.name;
    EXPECT_EQ(state.TotalLength(), c.total) << c.name;
  }
}

// A pause that comes after the transfer has ended by itself finds nothing to stop: the older
// resume data stays, and so does the end report.
TEST_F(DownloadWorkerTest, PauseAfterTheTransferEndedStopsNothing) {
  ServeLesson(1);
  fs::create_directories(program_.paths.CourseFolder("C"));
  program_.state.SetResumeData("older");
  ASSERT_TRUE(StartTransfer(program_.parts, Url(1), PathToUtf8(Video("C", "一"))));
  ASSERT_TRUE(WaitUntil([&] { return program_.state.TaskFinished(); }));
  EXPECT_FALSE(PauseTransfer(program_.parts));
  EXPECT_EQ(program_.state.ResumeData(), "older");
  EXPECT_TRUE(program_.state.TaskFinished());
  EXPECT_EQ(program_.state.TaskOutcome(), kTaskCompleted);
  // Without a marker, resume data is never used: the transfer started afresh.
  EXPECT_PRED1(AsksFromTheStart, server_.Requests().back().range);
}

TEST_F(DownloadWorkerTest, RefusedStarts) {
  fs::create_directories(program_.paths.CourseFolder("C"));
  const std::string target = PathToUtf8(Video("C", "一"));
  for (const char* address : {"", "没有地址", "file:///etc/passwd", "javascript:alert(1)"}) {
    EXPECT_FALSE(StartTransfer(program_.parts, address, target)) << address;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// Saved resume data the engine cannot read, for the marker's lesson: the lesson starts afresh,
// and the marker and the data are used up as readable ones are. With no usable address either,
// nothing starts.
TEST_F(DownloadWorkerTest, UnreadableResumeDataStartsTheLessonAfresh) {
  const std::string video = ServeLesson(1);
  fs::create_directories(program_.paths.CourseFolder("C"));
  const std::string target = PathToUtf8(Video("C", "一"));
  ASSERT_TRUE(WriteMarkerKeys(program_.paths, 0, 1, false));
  program_.state.SetResumeData("not a record");
  EXPECT_FALSE(StartTransfer(program_.parts, "没有地址", target));
  EXPECT_TRUE(server_.Requests().empty());

  ASSERT_TRUE(WriteMarkerKeys(program_.paths, 0, 1, false));
  program_.state.SetResumeData("not a record");
  ASSERT_TRUE(StartTransfer(program_.parts, Url(1), target));
  EXPECT_EQ(program_.state.ResumeData(), "");
  EXPECT_FALSE(fs::exists(program_.paths.ResumeIni()));
  ASSERT_TRUE(WaitUntil([&] { return program_.state.TaskFinished(); }));
  EXPECT_EQ(program_.state.TaskOutcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(Video("C", "一")), Sha256Hex(video));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_PRED1(AsksFromTheStart, server_.Requests()[0].range);
}

}  // namespace
}  // namespace kestrova
