// The program's routines joined to the window's commands: the course chain as one job, and the
// commands leading to the site routines, headless against the site imitation.
#include "app/shell/program_routines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell.h"
#include "state/item_list.h"
#include "support/memory_window.h"
#include "support/range_file_server.h"
#include "support/site_world.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::WaitForNoJob;

// The chain with stand-in links that record what they saw.
class CourseChainTest : public ::testing::Test {
 protected:
  struct Visit {
    std::string link;
    int row = 0;
    bool secondJobRefused = false;
    std::thread::id thread;
  };

  CourseChainTest() : paths_(temp_.path()) {
    for (const char* name : {"a", "b", "c"}) window_.AppendRow(name, "http://127.0.0.1/", "未下载");
  }

  CourseLink Recording(const char* name, bool downloadAllMode) {
    return [this, name, downloadAllMode](ProgramParts& parts, const std::function<void()>& next) {
      const int row = parts.state.CurrentRow();
      {
        std::lock_guard lock(mutex_);
        visits_.push_back({name, row, !parts.state.TryBeginJob(), std::this_thread::get_id()});
      }
      // The download link goes on with the next row, as the download worker does in
      // download-all mode; the fetch link always hands over.
      if (downloadAllMode) {
        if (!parts.state.DownloadAll() || row + 1 >= parts.window.RowCount()) return;
        parts.state.SetCurrentRow(row + 1);
      }
      next();
    };
  }
  std::vector<Visit> Visits() {
    std::lock_guard lock(mutex_);
    return visits_;
  }

  testing::TempDir temp_;
  StatePaths paths_;
  SharedState state_;
  testing::MemoryWindow window_;
  Endpoints endpoints_;
  Timings timings_;
  std::mutex mutex_;
  std::vector<Visit> visits_;
  // After what the links write to: its end joins them first.
  WorkerThreads workers_;
  ProgramParts parts_{state_, window_, paths_, endpoints_, timings_, workers_};
};

TEST_F(CourseChainTest, DownloadAllRunsFetchAndDownloadInTurnAsOneJob) {
  Routines routines;
  JoinCourseChain(routines, parts_, Recording("fetch", false), Recording("download", true));
  Shell shell(state_, window_, paths_, workers_, routines);
  shell.OnDownloadAllItem();
  ASSERT_TRUE(WaitForNoJob(state_));

  const auto visits = Visits();
  const std::vector<std::pair<std::string, int>> expected = {
      {"fetch", 0}, {"download", 0}, {"fetch", 1}, {"download", 1}, {"fetch", 2}, {"download", 2}};
  ASSERT_EQ(visits.size(), expected.size());
  for (size_t i = 0; i < visits.size(); ++i) {
    EXPECT_EQ(visits[i].link, expected[i].first) << i;
    EXPECT_EQ(visits[i].row, expected[i].second) << i;
    // The job runs through every link: no second one could begin.
    EXPECT_TRUE(visits[i].secondJobRefused) << i;
    // Each link on a new worker thread, started while the link before it still runs.
    EXPECT_NE(visits[i].thread, std::this_thread::get_id()) << i;
    if (i > 0) {
      EXPECT_NE(visits[i].thread, visits[i - 1].thread) << i;
    }
  }
  // Over: the next command is taken.
  EXPECT_TRUE(state_.TryBeginJob());
  state_.EndJobLink();
  EXPECT_TRUE(window_.Messages().empty());
}

TEST_F(CourseChainTest, ContinueAfterARestoreStartsTheDownloadLink) {
  Routines routines;
  JoinCourseChain(routines, parts_, Recording("fetch", false), Recording("download", true));
  Shell shell(state_, window_, paths_, workers_, routines);
  state_.SetCurrentRow(1);
  state_.SetDownloadAll(true);
  window_.SetButtonEnabled(kButtonSwitch, true);
  window_.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
  window_.SetPaneText(kPaneMessage, "点击继续恢复下载！");
  shell.OnToolbarClick(kButtonSwitch);
  ASSERT_TRUE(WaitForNoJob(state_));

  std::vector<std::pair<std::string, int>> seen;
  for (const Visit& visit : Visits()) seen.emplace_back(visit.link, visit.row);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"download", 1}, {"fetch", 2}, {"download", 2}}));
}

TEST_F(CourseChainTest, WithoutADownloadLinkTheJobEndsWithTheFetch) {
  Routines routines;
  routines.downloadCourse = [] {};
  JoinCourseChain(routines, parts_, Recording("fetch", false), {});
  EXPECT_TRUE(routines.fetchLessons);
  EXPECT_FALSE(routines.downloadCourse);
  Shell shell(state_, window_, paths_, workers_, routines);
  window_.Select(1);
  for (int run = 0; run < 2; ++run) {
    shell.OnDownloadSelectedItem();
    ASSERT_TRUE(WaitForNoJob(state_));
  }
  const auto visits = Visits();
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[1].link, "fetch");
  EXPECT_EQ(visits[1].row, 1);
  EXPECT_TRUE(window_.Messages().empty());
}

// The whole video of lesson `key` ("<course>-<lesson>") as the video host serves it; nothing when
// the catalogue has no such lesson.
std::optional<std::string> LessonVideo(const std::string& key) {
  const imitation::CourseData* course = nullptr;
  size_t number = 0;
  if (!imitation::FindLesson(key, &course, &number)) return std::nullopt;
  const imitation::LessonData& lesson = course->lessons[number - 1];
  return imitation::VideoBytes(lesson.seed, 0, static_cast<size_t>(lesson.videoSize));
}

// The commands of the window against the site imitation, through the routines the program
// joins.
class ProgramRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.Started());
    shell_.emplace(world_.state, world_.window, world_.paths, world_.workers,
                   ProgramRoutines(world_.parts));
  }
  std::string LastMessage() {
    const auto messages = world_.window.Messages();
    return messages.empty() ? std::string() : messages.back().text;
  }

  testing::SiteWorld world_;
  std::optional<Shell> shell_;
};

TEST_F(ProgramRoutinesTest, JoinListFetchAndSignOutFromTheToolbar) {
  ASSERT_TRUE(world_.SignIn("newbie", "newbie-123"));
  ASSERT_EQ(world_.window.ButtonCaption(kButtonSignIn), "退出");

  world_.window.ScriptTexts({"http://" + world_.endpoints.mainHost + "/1266915-128693.html"});
  shell_->OnToolbarClick(kButtonJoin);
  EXPECT_EQ(LastMessage(), "加入成功！");

  shell_->OnToolbarClick(kButtonMyCourses);
  ASSERT_TRUE(WaitForNoJob(world_.state));
  const auto rows = world_.window.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kColumnName], "Linux 免费入门课");

  // The lesson fetch hands the course to the download worker: both videos arrive whole and the
  // switch goes off with the end of the job.
  world_.window.Select(0);
  shell_->OnDownloadSelectedItem();
  ASSERT_TRUE(WaitForNoJob(world_.state));
  EXPECT_EQ(world_.window.CellText(0, kColumnState), "下载完成");
  EXPECT_FALSE(world_.window.ButtonEnabled(kButtonSwitch));
  const auto lessons = ReadItemList(world_.paths.LessonFile("Linux 免费入门课"));
  ASSERT_EQ(lessons.size(), 2u);
  EXPECT_EQ(lessons[0].title, "第1课-安装与启动");
  EXPECT_EQ(lessons[0].address, world_.site->VideoAddress("1266915-1"));
  for (size_t number = 1; number <= lessons.size(); ++number) {
    const std::optional<std::string> video = LessonVideo("1266915-" + std::to_string(number));
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(testing::Sha256OfFile(
                  world_.paths.VideoFile("Linux 免费入门课", lessons[number - 1].title)),
              testing::Sha256Hex(*video))
        << lessons[number - 1].title;
  }

  shell_->OnToolbarClick(kButtonSignIn);
  EXPECT_EQ(LastMessage(), "退出成功！");
  EXPECT_EQ(world_.state.LoginCookies(), "");
  EXPECT_FALSE(std::filesystem::exists(world_.paths.CookieFile()));
}

// A course page whose lessons do not all have a video (a page without the identifier, a lookup
// answered without Location): the lessons with one arrive whole, the others are counted from the
// lesson fetch to the course's end, never reported as done.
TEST_F(ProgramRoutinesTest, LessonsWithoutVideosAreCountedToTheCoursesEnd) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  shell_->OnToolbarClick(kButtonMyCourses);
  ASSERT_TRUE(WaitForNoJob(world_.state));
  const auto rows = world_.window.Rows();
  int row = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i][kColumnName] == "缺视频的课程") row = static_cast<int>(i);
  }
  ASSERT_GE(row, 0);
  world_.window.Select(row);
  shell_->OnDownloadSelectedItem();
  ASSERT_TRUE(WaitForNoJob(world_.state));
  EXPECT_EQ(world_.window.CellText(row, kColumnState), "下载完成（2节失败）");
  EXPECT_EQ(world_.window.PaneText(kPaneMessage), "当前任务下载完成！（2节失败）");
  const std::optional<std::string> video = LessonVideo("2300006-1");
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(testing::Sha256OfFile(world_.paths.VideoFile("缺视频的课程", "第1课-有视频")),
            testing::Sha256Hex(*video));
}

TEST_F(ProgramRoutinesTest, DownloadAllOnAnEmptyListReportsTheFailure) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  shell_->OnDownloadAllItem();
  ASSERT_TRUE(WaitForNoJob(world_.state));
  EXPECT_EQ(world_.state.CurrentRow(), 0);
  EXPECT_TRUE(world_.state.DownloadAll());
  EXPECT_EQ(LastMessage(), "获取课程信息失败 请登录后重试！");
  EXPECT_EQ(world_.window.PaneText(kPaneMessage), "获取课程信息失败！");
}

TEST_F(ProgramRoutinesTest, DownloadSelectedWithoutASelectionShowsNothing) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  world_.window.AppendRow("Moved course",
                          "http://" + world_.endpoints.mainHost + "/2300005-230005.html", "未下载");
  const size_t eventsBefore = world_.window.Events().size();
  const size_t requestsBefore = world_.site->Requests().size();
  shell_->OnDownloadSelectedItem();
  ASSERT_TRUE(WaitForNoJob(world_.state));
  EXPECT_EQ(world_.state.CurrentRow(), -1);
  EXPECT_EQ(world_.window.Events().size(), eventsBefore);
  EXPECT_EQ(world_.site->Requests().size(), requestsBefore);
}

}  // namespace
}  // namespace kestrova
