// The files a task touches: the target named by the task record alone, its ".part" and the resume
// data beside it, names that cannot be used, and what a failed task leaves behind.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "download/download_engine.h"
#include "download/resume_data.h"
#include "engine_test_support.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::EventLog;
using testing::FileBytes;
using testing::FolderNames;
using testing::PartOf;
using testing::PutFileBytes;
using testing::QuickRetries;
using testing::RangeFault;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::RecordFor;
using testing::RecordOf;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestTask;
using testing::WaitUntil;
namespace fs = std::filesystem;

bool Present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

const std::string kVictimBytes = "bytes of a file that is not the engine's to touch\n";

// Resume data that names another file than the task record's target is not used: the task
// starts its own file afresh and never writes to, cuts, renames or deletes the file it names.
struct ForeignCase {
  const char* name;
  std::string recordTarget;  // relative to the test folder; may climb with ".."
  std::string recordPart;
  std::int64_t done;
  int status;  // the server's answer to every request: 200 serves the file
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
  *out << c.name;
}

class ForeignResumeData : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignResumeData, NeverTouchesTheFileItNames) {
  const ForeignCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(200000, 41);
  server.SetFile("/l.flv", content);
  if (c.status != 200) server.SetStandingFault({RangeFaultKind::kStatus, c.status});
  TempDir dir;
  fs::create_directory(dir.path() / "course");
  const fs::path victim = dir.path() / "victim.txt";
  PutFileBytes(victim, kVictimBytes);
  const fs::path target = dir.path() / "course" / "lesson.flv";

  ResumeRecord record =
      RecordFor(server.Url("/l.flv"), dir.path() / c.recordTarget, c.done,
                static_cast<std::int64_t>(content.size()), server.ETagOf("/l.flv"));
  record.partFile = PathToUtf8(dir.path() / c.recordPart);
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Url("/l.flv"), target),
                       EncodeResumeData(record)));

  EXPECT_EQ(FileBytes(victim), kVictimBytes);
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].range, "") << "a fresh start";
  if (c.status == 200) {
    EXPECT_EQ(log.Outcome(), kTaskCompleted);
    EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  } else {
    EXPECT_EQ(log.Outcome(), kTaskFailed);
    EXPECT_FALSE(Present(target));
  }
  EXPECT_FALSE(Present(PartOf(target)));
  EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"course", "victim.txt"}))
      << "the victim and the course folder, nothing else";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignResumeData,
    ::testing::Values(
        ForeignCase{"another_file_nothing_done", "victim.txt", "victim.txt", 0, 200},
        ForeignCase{"another_file_with_bytes_and_a_404", "victim.txt", "victim.txt", 31, 404},
        ForeignCase{"paths_climbing_out", "course/../victim.txt", "course/../victim.txt", 31, 200},
        ForeignCase{"this_target_but_another_part", "course/lesson.flv", "victim.txt", 31, 200}),
    testing::CaseName);

// Something other than a regular file of its own at the ".part" name: the engine never writes
// through it. A link or a special file fails the task and stays as it is; a second name of
// another file (a hard link) is replaced by a file of the task's own.
struct PlantedCase {
  const char* name;
  std::function<void(const fs::path& part, const fs::path& victim)> plant;
  bool completes;
};

void PrintTo(const PlantedCase& c, std::ostream* out) {
  *out << c.name;
}

class PlantedPart : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedPart, IsNeverWrittenThrough) {
  const PlantedCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(150000, 42);
  server.SetFile("/p.flv", content);
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "ResumeTask" : "AddTask");
    TempDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    PutFileBytes(victim, kVictimBytes);
    const fs::path target = dir.path() / "p.flv";
    c.plant(PartOf(target), victim);
    const fs::file_type planted = fs::symlink_status(PartOf(target)).type();

    std::optional<std::string> resumeData;
    if (resume) {
      resumeData = EncodeResumeData(RecordFor(server.Url("/p.flv"), target, 10,
                                              static_cast<std::int64_t>(content.size()),
                                              server.ETagOf("/p.flv")));
    }
    EventLog log;
    ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Url("/p.flv"), target), resumeData));

    EXPECT_EQ(FileBytes(victim), kVictimBytes);
    EXPECT_EQ(fs::symlink_status(victim).type(), fs::file_type::regular);
    if (c.completes) {
      EXPECT_EQ(log.Outcome(), kTaskCompleted);
      EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
      EXPECT_FALSE(Present(PartOf(target)));
    } else {
      EXPECT_EQ(log.Outcome(), kTaskFailed);
      EXPECT_FALSE(Present(target));
      EXPECT_EQ(fs::symlink_status(PartOf(target)).type(), planted) << "left as it was";
      EXPECT_FALSE(Present(RecordOf(target)));
      EXPECT_FALSE(Present(dir.path() / "elsewhere.txt"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedPart,
    ::testing::Values(PlantedCase{"link_to_another_file",
                                  [](const fs::path& part, const fs::path& victim) {
                                    fs::create_symlink(victim, part);
                                  },
                                  false},
                      PlantedCase{"link_to_nothing",
                                  [](const fs::path& part, const fs::path& victim) {
                                    fs::create_symlink(victim.parent_path() / "elsewhere.txt",
                                                       part);
                                  },
                                  false},
                      PlantedCase{
                          "folder",
                          [](const fs::path& part, const fs::path&) { fs::create_directory(part); },
                          false},
                      PlantedCase{"named_pipe",
                                  [](const fs::path& part, const fs::path&) {
                                    ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
                                  },
                                  false},
                      PlantedCase{"second_name_of_another_file",
                                  [](const fs::path& part, const fs::path& victim) {
                                    fs::create_hard_link(victim, part);
                                  },
                                  true}),
    testing::CaseName);

// Runs `body` in a child process and gives its exit code; -1 when it did not end in time (it is
// killed then: a spinning engine cannot be stopped from inside).
int InChildProcess(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) ::_exit(body());
  const std::optional<int> code = testing::WaitForChild(child);
  if (!code) return -1;
  return *code >= 0 ? *code : -3;
}

// A target whose name cannot be checked or used fails at once with its end report, and the
// engine goes on with the next task and can be destroyed. Each case runs in a child process so
// that an engine that spins cannot hang the tests; a folder the user cannot enter is made by
// taking every permission from it, and when the tests run as root the child drops to another
// user first (root enters any folder).
struct UnusableCase {
  const char* name;
  // Makes the folder's content; gives the target.
  std::function<fs::path(const fs::path& folder)> prepare;
  bool dropPrivileges;
};

void PrintTo(const UnusableCase& c, std::ostream* out) {
  *out << c.name;
}

class UnusableName : public ::testing::TestWithParam<UnusableCase> {};

enum ChildResult {
  kChildOk = 0,
  kChildCannotDrop = 10,
  kChildRefused,
  kChildNoEndReport,
  kChildNotFailed,
  kChildEndNotLast,
  kChildNextRefused,
  kChildNextNotCompleted,
};

TEST_P(UnusableName, FailsAtOnceAndTheEngineGoesOn) {
  const UnusableCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(100000, 43);
  server.SetFile("/u.flv", content);
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path writable = dir.path() / "writable";
  fs::create_directory(writable);
  fs::permissions(writable, fs::perms::all);
  const fs::path target = c.prepare(dir.path());
  const bool dropPrivileges = c.dropPrivileges && ::geteuid() == 0;

  const int result = InChildProcess([&]() -> int {
    if (dropPrivileges) {
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        return kChildCannotDrop;
    }
    EventLog log;
    Download engine(QuickRetries());
    TaskParam param = TestTask(server.Url("/u.flv"), target);
    param.eventCallback = log.Callback(engine);
    if (!engine.AddTask(param)) return kChildRefused;
    if (!log.WaitForEnds()) return kChildNoEndReport;
    if (log.Outcome() != kTaskFailed) return kChildNotFailed;
    if (log.Events().back().code != kEventTaskEnded) return kChildEndNotLast;

    TaskParam next = TestTask(server.Url("/u.flv"), writable / "next.flv");
    next.eventCallback = log.Callback(engine);
    if (!engine.AddTask(next)) return kChildNextRefused;
    if (!log.WaitForEnds(2) || log.OfCode(kEventTaskEnded).back().extra != kTaskCompleted ||
        Sha256OfFile(writable / "next.flv") != Sha256Hex(content))
      return kChildNextNotCompleted;
    engine.Destroy();
    return kChildOk;
  });
  // The folder of the target gets its permissions back, so the temporary folder can go.
  std::error_code ignored;
  fs::permissions(target.parent_path(), fs::perms::owner_all, ignored);
  EXPECT_EQ(result, kChildOk) << "-1: the child hung; 10 and up: see ChildResult";
  EXPECT_EQ(server.Requests().size(), 1u) << "only the next task reached the server";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableName,
    ::testing::Values(
        UnusableCase{
            "name_too_long",
            [](const fs::path& folder) { return folder / (std::string(300, 'n') + ".flv"); },
            false},
        // The name itself fits, and so does its ".part", but no "name(1).flv.part" does.
        UnusableCase{"taken_name_whose_free_names_are_too_long",
                     [](const fs::path& folder) {
                       const fs::path target = folder / (std::string(245, 'n') + ".flv");
                       PutFileBytes(target, "an earlier file");
                       return target;
                     },
                     false},
        UnusableCase{"folder_that_cannot_be_entered",
                     [](const fs::path& folder) {
                       const fs::path locked = folder / "locked";
                       fs::create_directory(locked);
                       fs::permissions(locked, fs::perms::none);
                       return locked / "x.flv";
                     },
                     true}),
    testing::CaseName);

// A task that has received bytes and then fails, or is stopped, keeps its ".part" and leaves its
// resume data beside it; the next AddTask for the same target continues from them to the
// server's exact file, and nothing of the task is left afterwards.
struct KeptCase {
  const char* name;
  std::int64_t partBytes;          // bytes of the file in the ".part" before the task
  std::vector<RangeFault> queued;  // then these, one per request
  RangeFault standing;             // then this
  bool stop;                       // stopped by StopTask once the bytes are in
  std::int64_t kept;               // bytes the ".part" and its record keep
  std::int32_t outcome;
};

void PrintTo(const KeptCase& c, std::ostream* out) {
  *out << c.name;
}

class KeptPart : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptPart, TheNextAddTaskContinuesIt) {
  const KeptCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(600000, 44);
  server.SetFile("/k.flv", content);
  server.QueueFaults(c.queued);
  server.SetStandingFault(c.standing);
  TempDir dir;
  const fs::path target = dir.path() / "第4课.flv";

  {
    EventLog log;
    Download engine(QuickRetries());
    TaskParam param = TestTask(server.Url("/k.flv"), target);
    param.eventCallback = log.Callback(engine);
    if (c.partBytes > 0) {
      PutFileBytes(PartOf(target), content.substr(0, static_cast<std::size_t>(c.partBytes)));
      const ResumeRecord record =
          RecordFor(server.Url("/k.flv"), target, c.partBytes,
                    static_cast<std::int64_t>(content.size()), server.ETagOf("/k.flv"));
      ASSERT_TRUE(engine.ResumeTask(param, EncodeResumeData(record)));
    } else {
      ASSERT_TRUE(engine.AddTask(param));
    }
    if (c.stop) {
      ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == c.kept; }));
      std::string data;
      ASSERT_TRUE(engine.StopTask(data, 2));
    }
    ASSERT_TRUE(log.WaitForEnds());
    EXPECT_EQ(log.Outcome(), c.outcome);
  }
  EXPECT_FALSE(Present(target));
  EXPECT_EQ(FileBytes(PartOf(target)), content.substr(0, static_cast<std::size_t>(c.kept)));
  const std::optional<ResumeRecord> kept = DecodeResumeData(FileBytes(RecordOf(target)));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->targetFile, PathToUtf8(target));
  EXPECT_EQ(kept->partFile, PathToUtf8(PartOf(target)));
  EXPECT_EQ(kept->doneLength, c.kept);
  EXPECT_EQ(kept->totalLength, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(kept->etag, server.ETagOf("/k.flv"));
  EXPECT_EQ(FolderNames(dir.path()).size(), 2u) << "the .part and its record, no temporary file";

  server.QueueFaults({});
  server.SetStandingFault({});
  const std::size_t before = server.Requests().size();
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Url("/k.flv"), target)));
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_FALSE(Present(PartOf(target)));
  EXPECT_FALSE(Present(RecordOf(target)));
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(c.kept) + "-");
  EXPECT_EQ(requests.back().ifRange, server.ETagOf("/k.flv"));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptPart,
                         ::testing::Values(KeptCase{"server_error_on_resume",
                                                    250000,
                                                    {},
                                                    {RangeFaultKind::kStatus, 500},
                                                    false,
                                                    250000,
                                                    kTaskFailed},
                                           KeptCase{"not_found_on_resume",
                                                    250000,
                                                    {},
                                                    {RangeFaultKind::kStatus, 404},
                                                    false,
                                                    250000,
                                                    kTaskFailed},
                                           KeptCase{"retries_exhausted_mid_file",
                                                    0,
                                                    {{RangeFaultKind::kDropAfter, 180000}},
                                                    {RangeFaultKind::kStatus, 503},
                                                    false,
                                                    180000,
                                                    kTaskFailed},
                                           KeptCase{"stopped_mid_file",
                                                    0,
                                                    {{RangeFaultKind::kHoldAfter, 120000}},
                                                    {},
                                                    true,
                                                    120000,
                                                    kTaskStopped}),
                         testing::CaseName);

// AddTask and resume data found beside the ".part": used only when it names this very target,
// the ".part" is there, and a validator can guard the range; otherwise the file starts afresh.
// Either way the record goes once the file is complete.
struct BesideCase {
  const char* name;
  const char* validators;  // "etag", "date", "weak", "none", "control"
  bool otherTarget;        // the record names another target
  bool partPresent;
  bool recordBehindALink;  // the record's name is a link to a good record elsewhere
  bool fileChanges;        // the server's file is replaced after the record was written
  bool continues;          // the first request asks for the rest
};

void PrintTo(const BesideCase& c, std::ostream* out) {
  *out << c.name;
}

class RecordBeside : public ::testing::TestWithParam<BesideCase> {};

TEST_P(RecordBeside, DecidesWhetherAddTaskContinues) {
  const BesideCase& c = GetParam();
  constexpr std::size_t kDone = 70000;
  RangeFileServer server;
  const std::string first = testing::PatternBytes(300000, 45);
  const std::string second = testing::PatternBytes(280000, 46);
  server.SetFile("/b.flv", first);
  const std::string etag = server.ETagOf("/b.flv");
  const std::string date = server.LastModifiedOf("/b.flv");
  if (c.fileChanges) server.SetFile("/b.flv", second);
  const std::string expected = c.fileChanges ? second : first;
  TempDir dir;
  const fs::path target = dir.path() / "b.flv";
  if (c.partPresent) PutFileBytes(PartOf(target), first.substr(0, kDone));

  ResumeRecord record = RecordFor("http://127.0.0.1:1/an-address-that-has-expired.flv",
                                  c.otherTarget ? dir.path() / "other.flv" : target, kDone,
                                  static_cast<std::int64_t>(first.size()));
  const std::string validators = c.validators;
  if (validators == "etag") record.etag = etag;
  if (validators == "date") record.lastModified = date;
  if (validators == "weak") record.etag = "W/" + etag;
  if (validators == "control") record.etag = etag + "\r\nX-Injected: 1";
  const fs::path elsewhere = dir.path() / "saved-record.bin";
  if (c.recordBehindALink) {
    PutFileBytes(elsewhere, EncodeResumeData(record));
    fs::create_symlink(elsewhere, RecordOf(target));
  } else {
    PutFileBytes(RecordOf(target), EncodeResumeData(record));
  }

  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Url("/b.flv"), target)));

  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(expected));
  EXPECT_FALSE(Present(PartOf(target)));
  EXPECT_FALSE(Present(RecordOf(target)));
  if (c.recordBehindALink) {
    EXPECT_EQ(FileBytes(elsewhere), EncodeResumeData(record)) << "only the link went";
  }
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const testing::RangeRequest& r : requests) {
    EXPECT_EQ(r.target, "/b.flv") << "the task's own address";
  }
  if (c.continues) {
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kDone) + "-");
    EXPECT_EQ(requests[0].ifRange, validators == "date" ? date : etag);
  } else {
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].ifRange, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordBeside,
    ::testing::Values(
        BesideCase{"continues_with_the_etag", "etag", false, true, false, false, true},
        BesideCase{"continues_with_the_date", "date", false, true, false, false, true},
        BesideCase{"file_changed_restarts_with_the_new_file", "etag", false, true, false, true,
                   true},
        BesideCase{"no_validator_starts_afresh", "none", false, true, false, false, false},
        BesideCase{"weak_etag_alone_starts_afresh", "weak", false, true, false, false, false},
        BesideCase{"control_characters_start_afresh", "control", false, true, false, false, false},
        BesideCase{"record_of_another_target_starts_afresh", "etag", true, true, false, false,
                   false},
        BesideCase{"record_without_its_part_starts_afresh", "etag", false, false, false, false,
                   false},
        BesideCase{"record_behind_a_link_is_not_read", "etag", false, true, true, false, false}),
    testing::CaseName);

}  // namespace
}  // namespace kestrova
