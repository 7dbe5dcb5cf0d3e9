#include "runtime/shared_state.h"

#include <utility>

namespace kestrova {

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
}

void SharedState::CreateDownloader(EngineOptions options) {
  downloader_ = MakeDownloader(options);
  taskParams_ = TaskParam{};
}

void SharedState::ReleaseDownloader() {
  if (downloader_) downloader_->Destroy();
  downloader_.reset();
  taskParams_ = TaskParam{};
}

void SharedState::ReleaseTexts() {
  std::lock_guard lock(textMutex_);
  std::string().swap(speedText_);
  std::string().swap(resumeData_);
  std::string().swap(loginCookies_);
}

}  // namespace kestrova
