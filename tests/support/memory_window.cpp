/*
 * Keeps the fake main window's state in memory, taking mutex_ in every method so that worker
 * threads and the test can call it at once. Calls that change panes, captions, enablement, rows or
 * cells, along with message boxes and beeps, append a text line to events_, which EventsSince and
 * PaneHistory filter. Row removal, selection, progress and input dialogs change state without an
 * event. Indices out of range are ignored by setters and read as empty or false. Message boxes and
 * input dialogs take their answers from the front of the scripted queues.
 */
#include "support/memory_window.h"

#include <utility>

namespace kestrova::testing {
namespace {

bool InRange(int index, int count) {
  return index >= 0 && index < count;
}

}  // namespace

// All buttons start enabled except kButtonSwitch, and panes and captions are copied from the start
// tables.
MemoryWindow::MemoryWindow() {
  for (int i = 0; i < kPaneCount; ++i) panes_[i] = kStartPanes[i];
  for (int i = 0; i < kButtonCount; ++i) captions_[i] = kStartCaptions[i];
  enabled_.fill(true);
  enabled_[kButtonSwitch] = false;
}

// Assign replaces any answers left from an earlier script instead of appending to them.
void MemoryWindow::ScriptAnswers(std::vector<int> answers) {
  std::lock_guard lock(mutex_);
  answers_.assign(answers.begin(), answers.end());
}

void MemoryWindow::ScriptTexts(std::vector<std::optional<std::string>> texts) {
  std::lock_guard lock(mutex_);
  texts_.assign(texts.begin(), texts.end());
}

// A row out of range clears the selection, and nothing is recorded as an event.
void MemoryWindow::Select(int row) {
  std::lock_guard lock(mutex_);
  selected_ = InRange(row, static_cast<int>(rows_.size())) ? row : -1;
}

std::vector<MemoryWindow::Message> MemoryWindow::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<MemoryWindow::Question> MemoryWindow::Questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

int MemoryWindow::Beeps() const {
  std::lock_guard lock(mutex_);
  return beeps_;
}

std::optional<MemoryWindow::Progress> MemoryWindow::ProgressBar() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

int MemoryWindow::PendingMessageRuns() const {
  std::lock_guard lock(mutex_);
  return pendingRuns_;
}

int MemoryWindow::TrayIconRemovals() const {
  std::lock_guard lock(mutex_);
  return trayRemovals_;
}

std::optional<int> MemoryWindow::EndedWith() const {
  std::lock_guard lock(mutex_);
  return endedWith_;
}

std::vector<std::array<std::string, kColumnCount>> MemoryWindow::Rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

std::vector<std::string> MemoryWindow::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// With 5 events, a count of 3 gives the last 2; a count at or past the end gives none. Taking
// Events().size() before an action isolates what that action did.
std::vector<std::string> MemoryWindow::EventsSince(size_t count) const {
  std::lock_guard lock(mutex_);
  if (count >= events_.size()) return {};
  return std::vector<std::string>(events_.begin() + static_cast<long>(count), events_.end());
}

// Events() takes the lock itself, so this method must not hold it first. The ": " in the prefix
// keeps pane 1 from matching "pane 10: ...".
std::vector<std::string> MemoryWindow::PaneHistory(int pane) const {
  const std::string prefix = "pane " + std::to_string(pane) + ": ";
  std::vector<std::string> texts;
  for (const std::string& event : Events()) {
    if (event.starts_with(prefix)) texts.push_back(event.substr(prefix.size()));
  }
  return texts;
}

std::string MemoryWindow::PaneText(int pane) {
  std::lock_guard lock(mutex_);
  return InRange(pane, kPaneCount) ? panes_[pane] : std::string();
}

void MemoryWindow::SetPaneText(int pane, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!InRange(pane, kPaneCount)) return;
  panes_[pane] = text;
  events_.push_back("pane " + std::to_string(pane) + ": " + std::string(text));
}

std::string MemoryWindow::ButtonCaption(int button) {
  std::lock_guard lock(mutex_);
  return InRange(button, kButtonCount) ? captions_[button] : std::string();
}

void MemoryWindow::SetButtonCaption(int button, std::string_view caption) {
  std::lock_guard lock(mutex_);
  // The separator's caption can never be set and leaves no event, though its enabled state can
  // still change.
  if (!InRange(button, kButtonCount) || button == kButtonSeparator) return;
  captions_[button] = caption;
  events_.push_back("caption " + std::to_string(button) + ": " + std::string(caption));
}

bool MemoryWindow::ButtonEnabled(int button) {
  std::lock_guard lock(mutex_);
  return InRange(button, kButtonCount) && enabled_[button];
}

void MemoryWindow::SetButtonEnabled(int button, bool enabled) {
  std::lock_guard lock(mutex_);
  if (!InRange(button, kButtonCount)) return;
  enabled_[button] = enabled;
  events_.push_back("enabled " + std::to_string(button) + ": " + (enabled ? "true" : "false"));
}

int MemoryWindow::RowCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(rows_.size());
}

// Returns the new row's index, which is always the last one.
int MemoryWindow::AppendRow(std::string_view name, std::string_view address,
                            std::string_view state) {
  std::lock_guard lock(mutex_);
  rows_.push_back({std::string(name), std::string(address), std::string(state)});
  events_.push_back("row: " + std::string(name) + " | " + std::string(address) + " | " +
                    std::string(state));
  return static_cast<int>(rows_.size()) - 1;
}

std::string MemoryWindow::CellText(int row, int column) {
  std::lock_guard lock(mutex_);
  if (!InRange(row, static_cast<int>(rows_.size())) || !InRange(column, kColumnCount)) return {};
  return rows_[row][column];
}

void MemoryWindow::SetCellText(int row, int column, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!InRange(row, static_cast<int>(rows_.size())) || !InRange(column, kColumnCount)) return;
  rows_[row][column] = text;
  events_.push_back("cell " + std::to_string(row) + "," + std::to_string(column) + ": " +
                    std::string(text));
}

// As in a list view: removing the selected row leaves no selection, removing a row above it
// moves the selection up with its row.
void MemoryWindow::RemoveRow(int row) {
  // Removal records no event; with row 3 selected, removing row 1 leaves row 2 selected.
  std::lock_guard lock(mutex_);
  if (!InRange(row, static_cast<int>(rows_.size()))) return;
  rows_.erase(rows_.begin() + row);
  if (selected_ == row) {
    selected_ = -1;
  } else if (selected_ > row) {
    --selected_;
  }
}

void MemoryWindow::RemoveAllRows() {
  std::lock_guard lock(mutex_);
  rows_.clear();
  selected_ = -1;
}

int MemoryWindow::SelectedRow() {
  std::lock_guard lock(mutex_);
  return selected_;
}

// The message is recorded before it is answered. Each box takes one scripted answer, and once they
// run out, kAnswerOk.
int MemoryWindow::ShowMessage(std::string_view text, std::string_view title, int style) {
  std::lock_guard lock(mutex_);
  messages_.push_back({std::string(text), std::string(title), style});
  events_.push_back("message: " + std::string(text));
  if (answers_.empty()) return kAnswerOk;
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

// The question is recorded, but no event is. A scripted nullopt cancels just as an empty queue
// does.
std::optional<std::string> MemoryWindow::AskText(std::string_view prompt, std::string_view title,
                                                 std::string_view initial) {
  std::lock_guard lock(mutex_);
  questions_.push_back({std::string(prompt), std::string(title), std::string(initial)});
  if (texts_.empty()) return std::nullopt;
  std::optional<std::string> text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

// Each call replaces the previous bar state, and none is recorded as an event.
void MemoryWindow::ShowProgress(double percent, int lesson, int lessonCount) {
  std::lock_guard lock(mutex_);
  progress_ = Progress{percent, lesson, lessonCount};
}

void MemoryWindow::HideProgress() {
  std::lock_guard lock(mutex_);
  progress_.reset();
}

void MemoryWindow::Beep() {
  std::lock_guard lock(mutex_);
  ++beeps_;
  events_.push_back("beep");
}

void MemoryWindow::ProcessPendingMessages() {
  std::lock_guard lock(mutex_);
  ++pendingRuns_;
}

void MemoryWindow::RemoveTrayIcon() {
  std::lock_guard lock(mutex_);
  ++trayRemovals_;
}

// Only the first exit code is kept; later calls change nothing.
void MemoryWindow::EndProgram(int exitCode) {
  std::lock_guard lock(mutex_);
  if (!endedWith_) endedWith_ = exitCode;
}

}  // namespace kestrova::testing
