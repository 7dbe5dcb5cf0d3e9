/*
 * Shares program-wide values between threads. Speed text, resume data and login cookies sit behind
 * one mutex and are always returned as copies. A session counter rejects cookie merges that belong
 * to a replaced login. An atomic link count, where zero means idle, lets only one job run at once.
 * The downloader and its task parameters are created and released together.
 */
#include "runtime/shared_state.h"

#include <utility>

#include "kestrova/build_config.h"
#include "web/cookies.h"

namespace kestrova {
namespace {

// The task record's fixed values: the engine's, with as many connections at once as the build
// says.
TaskParam ProgramTaskParams() {
  TaskParam param;
  param.connections = build_config::kConnections;
  return param;
}

}  // namespace

std::string SharedState::SpeedText() const {
  std::lock_guard lock(textMutex_);
  return speedText_;
}

void SharedState::SetSpeedText(std::string text) {
  std::lock_guard lock(textMutex_);
  speedText_ = std::move(text);
}

std::string SharedState::ResumeData() const {
  std::lock_guard lock(textMutex_);
  return resumeData_;
}

void SharedState::SetResumeData(std::string bytes) {
  std::lock_guard lock(textMutex_);
  resumeData_ = std::move(bytes);
}

std::string SharedState::LoginCookies() const {
  std::lock_guard lock(textMutex_);
  return loginCookies_;
}

void SharedState::SetLoginCookies(std::string cookies) {
  std::lock_guard lock(textMutex_);
  loginCookies_ = std::move(cookies);
  // Any snapshot taken before this change now carries an outdated session.
  ++cookieSession_;
}

SharedState::CookieSnapshot SharedState::LoginCookiesSnapshot() const {
  std::lock_guard lock(textMutex_);
  return {loginCookies_, cookieSession_};
}

bool SharedState::MergeLoginCookies(std::string newCookies, std::uint64_t session) {
  std::lock_guard lock(textMutex_);
  // For example, a snapshot taken at session 3 followed by SetLoginCookies (session 4) means a
  // merge carrying 3 returns false. Cookies from the old login are dropped.
  if (session != cookieSession_) return false;
  MergeCookies(loginCookies_, newCookies);
  return true;
}

bool SharedState::TryBeginJob() {
  int idle = 0;
  // Succeeds only when no link is counted, setting the count from 0 to 1. Otherwise the count is
  // left unchanged.
  return jobLinks_.compare_exchange_strong(idle, 1);
}

void SharedState::AddJobLink() {
  jobLinks_.fetch_add(1);
}

void SharedState::EndJobLink() {
  jobLinks_.fetch_sub(1);
}

void SharedState::CreateDownloader(EngineOptions options) {
  downloader_ = MakeDownloader(options);
  taskParams_ = ProgramTaskParams();
}

void SharedState::ReleaseDownloader() {
  if (downloader_) downloader_->Destroy();
  downloader_.reset();
  // The parameters go back to the program's own values, so the next downloader does not inherit
  // any changes.
  taskParams_ = ProgramTaskParams();
}

void SharedState::ReleaseTexts() {
  std::lock_guard lock(textMutex_);
  // Swapping with an empty string frees the buffers, which clear alone need not do.
  std::string().swap(speedText_);
  std::string().swap(resumeData_);
  std::string().swap(loginCookies_);
}

}  // namespace kestrova
