#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/window_seam.h"

namespace kestrova::testing {

// The main window in memory, for tests: it starts as the real window starts (captions, panes,
// button 3 disabled, no rows), answers message boxes and the input dialog from scripts, and
// records what the program asked of it. Safe to call from any thread.
class MemoryWindow : public MainWindowSeam {
 public:
  struct Message {
    std::string text;
    std::string title;
    int style = 0;
  };
  struct Progress {
    double percent = 0;
    int lesson = 0;
    int lessonCount = 0;
    bool operator==(const Progress&) const = default;
  };
  struct Question {
    std::string prompt;
    std::string title;
    std::string initial;
  };

  MemoryWindow();

  // The answers the next message boxes give, in order. A box with no scripted answer says OK.
  void ScriptAnswers(std::vector<int> answers);
  // The answers of the next input dialogs, in order. A dialog with no scripted answer is
  // cancelled.
  void ScriptTexts(std::vector<std::optional<std::string>> texts);
  // Selects a row as the user would; -1 clears the selection.
  void Select(int row);

  std::vector<Message> Messages() const;
  std::vector<Question> Questions() const;
  int Beeps() const;
  // The progress bar as it shows now; nothing while it is hidden.
  std::optional<Progress> ProgressBar() const;
  int PendingMessageRuns() const;
  int TrayIconRemovals() const;
  // The exit code the program ended with; nothing while it runs.
  std::optional<int> EndedWith() const;
  // Every row, cell by cell.
  std::vector<std::array<std::string, kColumnCount>> Rows() const;
  // What the program did to the window, in order, one entry a change: "pane 0: text",
  // "caption 0: text", "enabled 3: true", "row: name | address | state", "cell 0,2: text",
  // "message: text", "beep".
  std::vector<std::string> Events() const;
  // The events after the first `count`.
  std::vector<std::string> EventsSince(size_t count) const;
  // The texts pane `pane` was given, in order.
  std::vector<std::string> PaneHistory(int pane) const;

  std::string PaneText(int pane) override;
  void SetPaneText(int pane, std::string_view text) override;
  std::string ButtonCaption(int button) override;
  void SetButtonCaption(int button, std::string_view caption) override;
  bool ButtonEnabled(int button) override;
  void SetButtonEnabled(int button, bool enabled) override;
  int RowCount() override;
  int AppendRow(std::string_view name, std::string_view address, std::string_view state) override;
  std::string CellText(int row, int column) override;
  void SetCellText(int row, int column, std::string_view text) override;
  void RemoveRow(int row) override;
  void RemoveAllRows() override;
  int SelectedRow() override;
  int ShowMessage(std::string_view text, std::string_view title, int style) override;
  std::optional<std::string> AskText(std::string_view prompt, std::string_view title,
                                     std::string_view initial) override;
  void ShowProgress(double percent, int lesson, int lessonCount) override;
  void HideProgress() override;
  void Beep() override;
  void ProcessPendingMessages() override;
  void RemoveTrayIcon() override;
  void EndProgram(int exitCode) override;

 private:
  mutable std::mutex mutex_;
  std::array<std::string, kPaneCount> panes_;
  std::array<std::string, kButtonCount> captions_;
  std::array<bool, kButtonCount> enabled_{};
  std::vector<std::array<std::string, kColumnCount>> rows_;
  int selected_ = -1;
  std::deque<int> answers_;
  std::deque<std::optional<std::string>> texts_;
  std::vector<Message> messages_;
  std::vector<Question> questions_;
  std::optional<Progress> progress_;
  int beeps_ = 0;
  int pendingRuns_ = 0;
  int trayRemovals_ = 0;
  std::optional<int> endedWith_;
  std::vector<std::string> events_;
};

}  // namespace kestrova::testing
