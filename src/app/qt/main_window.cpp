#include "app/qt/main_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/qt/message_box.h"
#include "app/qt/program_icon.h"
#include "app/shell/shell.h"

namespace kestrova {
namespace {

QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Utf8(const QString& text) {
  return text.toStdString();
}

bool InRange(int index, int count) {
  return index >= 0 && index < count;
}

// Client area, toolbar, list and status bar, in pixels.
constexpr int kClientWidth = 560;
constexpr int kClientHeight = 337;
constexpr int kToolbarHeight = 56;
constexpr int kButtonHeight = 46;
constexpr int kButtonMinimumWidth = 64;
constexpr int kListLeft = 7;
constexpr int kListWidth = 543;
constexpr int kListHeight = 256;
constexpr int kStatusHeight = 20;
constexpr std::array<int, kPaneCount> kPaneWidths = {430, 65, 60};
// The progress bar takes the right part of pane 0's width while it shows, so the panes keep
// their places.
constexpr int kProgressWidth = 130;
constexpr int kProgressSteps = 1000;  // tenths of a percent
constexpr std::array<int, kColumnCount> kColumnWidths = {120, 330, 80};
constexpr std::array<std::string_view, kColumnCount> kColumnHeaders = {"课程名称", "课程地址",
                                                                       "下载状态"};

// The toolbar: a divider line at its top edge and flat text buttons. The button that has the
// keyboard focus wears a frame in the highlight colour (its padding shrinks by the frame's extra
// pixel, so the caption does not move).
constexpr char kToolbarStyle[] =
    "QToolBar { border: none; border-top: 1px solid palette(mid); padding: 2px; spacing: 2px; }"
    "QToolButton { border: 1px solid transparent; border-radius: 2px; padding: 2px 6px; }"
    "QToolButton:hover { border-color: palette(mid); background-color: palette(button); }"
    "QToolButton:pressed { border-color: palette(dark); background-color: palette(midlight); }"
    "QToolButton:focus { border: 2px solid palette(highlight); padding: 1px 5px; }";
// The list keeps its thin edge; with the keyboard focus the edge takes the highlight colour.
constexpr char kListStyle[] = "QTableWidget:focus { border: 1px solid palette(highlight); }";
// The menu bar marks the menu that Alt (or the mouse) points at, not only the one that is open.
constexpr char kMenuBarStyle[] =
    "QMenuBar::item:selected { background-color: palette(highlight); "
    "color: palette(highlighted-text); }";
// The list's menu opened from the keyboard: beside the current row, as a right click places it
// beside the mouse.
constexpr QPoint kMenuOffset(3, 3);

bool IsReturnKey(const QKeyEvent& key) {
  return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
         (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool IsShiftF10(const QKeyEvent& key) {
  return key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier;
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options) : options_(std::move(options)) {
  if (!options_.trayAvailable) {
    options_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  }
  if (!options_.endLoop) {
    options_.endLoop = [](int exitCode) {
      if (QThread::currentThread()->loopLevel() > 0) {
        QCoreApplication::exit(exitCode);
      } else {
        QMetaObject::invokeMethod(
            qApp, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
      }
    };
  }
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(Q(kProgramTitle));
  setWindowIcon(ProgramIcon());
  // A fixed frame with a title bar and a close box only.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  // The client area holds the toolbar and the list at fixed places; the status bar is the
  // window's own.
  auto* client = new QWidget(this);
  setCentralWidget(client);
  BuildMenus();
  BuildToolbar(client);
  BuildList(client);
  BuildStatusBar();
  SetUpKeyboard();

  setFixedSize(kClientWidth, menuBar()->sizeHint().height() + kClientHeight);
  CenterOnScreen();

  connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::StopServing);
}

MainWindow::~MainWindow() {
  StopServing();
  DeleteTrayIcon();
}

void MainWindow::SetShell(Shell* shell) {
  shell_ = shell;
}

void MainWindow::BuildMenus() {
  auto addItem = [this](QMenu* menu, const char* caption, void (*command)(Shell&)) {
    QAction* item = menu->addAction(QString::fromUtf8(caption));
    connect(item, &QAction::triggered, this, [this, command] {
      if (shell_) command(*shell_);
    });
  };

  menuBar()->setStyleSheet(QString::fromLatin1(kMenuBarStyle));
  optionsMenu_ = menuBar()->addMenu(QStringLiteral("选项"));
  optionsMenu_->setObjectName(QStringLiteral("OptionsMenu"));
  addItem(optionsMenu_, "登录", [](Shell& shell) { shell.OnLoginItem(); });
  addItem(optionsMenu_, "我的课程", [](Shell& shell) { shell.OnMyCoursesItem(); });
  addItem(optionsMenu_, "加入课程", [](Shell& shell) { shell.OnJoinCourseItem(); });
  addItem(optionsMenu_, "关于", [](Shell& shell) { shell.OnAboutItem(); });
  addItem(optionsMenu_, "结束程序", [](Shell& shell) { shell.OnExitItem(); });

  listMenu_ = new QMenu(QStringLiteral("右键"), this);
  listMenu_->setObjectName(QStringLiteral("ListContextMenu"));
  addItem(listMenu_, "全部移除", [](Shell& shell) { shell.OnRemoveAllItem(); });
  addItem(listMenu_, "移除选中", [](Shell& shell) { shell.OnRemoveSelectedItem(); });
  addItem(listMenu_, "下载选中", [](Shell& shell) { shell.OnDownloadSelectedItem(); });
  addItem(listMenu_, "下载全部", [](Shell& shell) { shell.OnDownloadAllItem(); });
}

void MainWindow::BuildToolbar(QWidget* client) {
  toolbar_ = new QToolBar(client);
  toolbar_->setObjectName(QStringLiteral("工具条1"));
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setGeometry(0, 0, kClientWidth, kToolbarHeight);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
  toolbar_->setStyleSheet(QString::fromLatin1(kToolbarStyle));
  // "宋体" at 14 pixels; where the system lacks it, a font that has the same characters.
  QFont font;
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(14);
  font.setWeight(QFont::Normal);
  toolbar_->setFont(font);

  for (int index = 0; index < kButtonCount; ++index) {
    captions_[index] = kStartCaptions[index];
    if (index == kButtonSeparator) {
      buttons_[index] = toolbar_->addSeparator();
      continue;
    }
    QAction* button = toolbar_->addAction(Q(kStartCaptions[index]));
    button->setEnabled(index != kButtonSwitch);
    connect(button, &QAction::triggered, this, [this, index] { OnToolbarClick(index); });
    buttons_[index] = button;
    // The buttons carry no tooltips; the filter also gives them the Return key.
    if (QWidget* widget = toolbar_->widgetForAction(button)) {
      widget->installEventFilter(this);
      widget->setFont(font);
      widget->setMinimumSize(kButtonMinimumWidth, kButtonHeight);
    }
  }
}

void MainWindow::BuildList(QWidget* client) {
  list_ = new QTableWidget(0, kColumnCount, client);
  list_->setObjectName(QStringLiteral("超级列表框1"));
  list_->setGeometry(kListLeft, kToolbarHeight, kListWidth, kListHeight);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the list for the next control instead of walking its cells.
  list_->setTabKeyNavigation(false);
  list_->setStyleSheet(QString::fromLatin1(kListStyle));
  list_->setSortingEnabled(false);
  list_->setShowGrid(true);
  list_->setWordWrap(false);
  list_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  list_->verticalHeader()->setVisible(false);
  list_->verticalHeader()->setDefaultSectionSize(20);
  QHeaderView* header = list_->horizontalHeader();
  header->setSectionsClickable(false);
  header->setSectionsMovable(false);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setStretchLastSection(false);
  for (int column = 0; column < kColumnCount; ++column) {
    list_->setHorizontalHeaderItem(column, new QTableWidgetItem(Q(kColumnHeaders[column])));
    list_->setColumnWidth(column, kColumnWidths[column]);
  }
  QPalette palette = list_->palette();
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Text, QColor(88, 48, 224));
  list_->setPalette(palette);

  // A right click anywhere in the list, headers included.
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, [this] { OnListRightClick(); });
  connect(header, &QWidget::customContextMenuRequested, this, [this] { OnListRightClick(); });
}

// Tab walks the toolbar's buttons from left to right, then the list, then around again;
// disabled buttons are passed over. The keyboard focus starts in the list.
void MainWindow::SetUpKeyboard() {
  QWidget* previous = nullptr;
  for (int index = 0; index < kButtonCount; ++index) {
    if (index == kButtonSeparator) continue;
    QWidget* button = toolbar_->widgetForAction(buttons_[index]);
    // Reached by Tab, not taken by a click: a mouse user leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    if (previous) setTabOrder(previous, button);
    previous = button;
  }
  setTabOrder(previous, list_);
  list_->installEventFilter(this);
  list_->setFocus();
}

void MainWindow::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("状态条1"));
  bar->setSizeGripEnabled(false);
  bar->setFixedHeight(kStatusHeight);
  bar->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));
  for (int pane = 0; pane < kPaneCount; ++pane) {
    auto* label = new QLabel(Q(kStartPanes[pane]), bar);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setFixedWidth(kPaneWidths[pane]);
    label->setTextFormat(Qt::PlainText);
    bar->addWidget(label);
    panes_[pane] = label;
    if (pane == kPaneMessage) {
      progress_ = new QProgressBar(bar);
      progress_->setObjectName(QStringLiteral("DownloadProgress"));
      progress_->setRange(0, kProgressSteps);
      progress_->setFixedWidth(kProgressWidth);
      progress_->setTextVisible(true);
      progress_->setAlignment(Qt::AlignCenter);
      bar->addWidget(progress_);
      progress_->hide();
    }
  }
}

QAction* MainWindow::ToolbarAction(int index) const {
  return InRange(index, kButtonCount) ? buttons_[index] : nullptr;
}

QLabel* MainWindow::Pane(int pane) const {
  return InRange(pane, kPaneCount) ? panes_[pane] : nullptr;
}

// Commands.

void MainWindow::OnToolbarClick(int index) {
  if (shell_) shell_->OnToolbarClick(index);
}

void MainWindow::OnListRightClick() {
  if (shell_ && shell_->OnListRightClick()) listMenu_->popup(QCursor::pos() + kMenuOffset);
}

void MainWindow::OnListMenuKey() {
  if (listMenu_->isVisible() || !shell_ || !shell_->OnListRightClick()) return;
  int row = list_->currentRow();
  if (row < 0) row = SelectedRow();
  if (row < 0) row = 0;
  const QModelIndex index = list_->model()->index(row, 0);
  list_->scrollTo(index);
  const QRect cell = list_->visualRect(index);
  listMenu_->popup(list_->viewport()->mapToGlobal(cell.bottomLeft() + kMenuOffset));
  // Opened from the keyboard, the menu starts on its first item, so Return chooses at once.
  listMenu_->setActiveAction(listMenu_->actions().value(0));
}

void MainWindow::BringForward() {
  // Back as a click on the tray icon brings it: shown, restored and centred.
  if (tray_ || isHidden() || isMinimized()) ShowFromTray();
  raise();
  activateWindow();
  // A question that is open (the one about an unfinished download) stays in front.
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->raise();
    modal->activateWindow();
  }
}

bool MainWindow::OnCloseQuery() {
  if (!options_.trayAvailable()) {
    // Without a notification area a hidden window could never come back.
    showMinimized();
    return false;
  }
  showMinimized();
  hide();
  AddTrayIcon();
  return false;
}

void MainWindow::OnTrayEvent(int code) {
  switch (code) {
    case 1:
    case 2:
      ShowFromTray();
      break;
    case 3: {
      // Right-aligned at the cursor, 5 pixels to the left of and above it.
      const QPoint cursor = QCursor::pos();
      const QSize size = optionsMenu_->sizeHint();
      optionsMenu_->popup(QPoint(cursor.x() - 5 - size.width(), cursor.y() - 5));
      break;
    }
    default:
      break;
  }
}

void MainWindow::AddTrayIcon() {
  if (tray_) return;
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(Q(kProgramTitle));
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            switch (reason) {
              case QSystemTrayIcon::Trigger:
                OnTrayEvent(1);
                break;
              case QSystemTrayIcon::DoubleClick:
                OnTrayEvent(2);
                break;
              case QSystemTrayIcon::Context:
                OnTrayEvent(3);
                break;
              default:
                break;
            }
          });
  tray_->show();
}

void MainWindow::DeleteTrayIcon() {
  if (!tray_) return;
  tray_->hide();
  // Deleted later: the icon may be in the middle of emitting the click that removes it.
  tray_->deleteLater();
  tray_ = nullptr;
}

void MainWindow::ShowFromTray() {
  DeleteTrayIcon();
  show();
  showNormal();
  CenterOnScreen();
}

void MainWindow::CenterOnScreen() {
  QScreen* screen = this->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = frameGeometry();
  move(area.x() + (area.width() - frame.width()) / 2,
       area.y() + (area.height() - frame.height()) / 2);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (OnCloseQuery()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The frame is known once the window is on the screen.
  if (!centredOnFirstShow_) {
    centredOnFirstShow_ = true;
    CenterOnScreen();
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_) {
    if (ListEvent(event)) return true;
  } else if (auto* widget = qobject_cast<QWidget*>(watched);
             widget && widget->parentWidget() == toolbar_) {
    if (ToolbarButtonEvent(widget, event)) return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// A toolbar button shows no tooltip, and Return clicks the focused button as Space does.
bool MainWindow::ToolbarButtonEvent(QWidget* button, QEvent* event) {
  if (event->type() == QEvent::ToolTip) return true;
  if (event->type() == QEvent::KeyPress && IsReturnKey(*static_cast<QKeyEvent*>(event))) {
    if (auto* toolButton = qobject_cast<QToolButton*>(button)) toolButton->click();
    return true;
  }
  return false;
}

// The list's keys. Its menu from the keyboard: the Menu key arrives as a context menu request of
// the keyboard; Shift+F10, its other key on desktops, arrives as a plain key.
bool MainWindow::ListEvent(QEvent* event) {
  if (event->type() == QEvent::ContextMenu &&
      static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
    OnListMenuKey();
    return true;
  }
  if (event->type() != QEvent::KeyPress) return false;
  const auto& key = *static_cast<QKeyEvent*>(event);
  if (IsShiftF10(key)) {
    OnListMenuKey();
    return true;
  }
  // Home and End go to the first and the last row, as in any list (a table's own Home and End
  // go along the row's cells).
  if ((key.key() == Qt::Key_Home || key.key() == Qt::Key_End) &&
      key.modifiers() == Qt::NoModifier && list_->rowCount() > 0) {
    const int row = key.key() == Qt::Key_Home ? 0 : list_->rowCount() - 1;
    list_->setCurrentIndex(list_->model()->index(row, 0));
    return true;
  }
  return false;
}

QMenu* MainWindow::createPopupMenu() {
  return nullptr;
}

// Serving seam calls.

template <typename Result, typename Work>
Result MainWindow::Serve(Result fallback, Work&& work) {
  if (QThread::currentThread() == thread()) {
    if (!Serving()) return fallback;
    return work();
  }
  std::optional<Result> result;
  auto call = std::make_shared<Call>();
  call->work = [&result, &work] { result.emplace(work()); };
  if (!QueueAndWait(call) || !result) return fallback;
  return std::move(*result);
}

template <typename Work>
void MainWindow::ServeAction(Work&& work) {
  if (QThread::currentThread() == thread()) {
    if (Serving()) work();
    return;
  }
  auto call = std::make_shared<Call>();
  call->work = [&work] { work(); };
  QueueAndWait(call);
}

bool MainWindow::Serving() const {
  std::lock_guard lock(callMutex_);
  return serving_;
}

int MainWindow::WaitingCalls() const {
  std::lock_guard lock(callMutex_);
  return static_cast<int>(waiting_.size());
}

bool MainWindow::QueueAndWait(const std::shared_ptr<Call>& call) {
  std::unique_lock lock(callMutex_);
  if (!serving_) return false;
  waiting_.push_back(call);
  QMetaObject::invokeMethod(
      this, [this, call] { RunQueued(call); }, Qt::QueuedConnection);
  callEnded_.wait(lock, [&call] {
    return call->stage == Call::Stage::kDone || call->stage == Call::Stage::kDropped;
  });
  return call->stage == Call::Stage::kDone;
}

// On the window's thread. The work runs without the lock: it may open a message box whose
// message loop serves further calls.
void MainWindow::RunQueued(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard lock(callMutex_);
    if (call->stage != Call::Stage::kWaiting) return;
    call->stage = Call::Stage::kRunning;
  }
  call->work();
  {
    std::lock_guard lock(callMutex_);
    call->stage = Call::Stage::kDone;
    waiting_.remove(call);
  }
  callEnded_.notify_all();
}

// On the window's thread, when the message loop ends or the window goes away. Calls that are
// running finish; calls that have not started are dropped and their callers answered.
void MainWindow::StopServing() {
  {
    std::lock_guard lock(callMutex_);
    serving_ = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->stage == Call::Stage::kWaiting) {
        (*it)->stage = Call::Stage::kDropped;
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  callEnded_.notify_all();
}

// The seam.

std::string MainWindow::PaneText(int pane) {
  return Serve(std::string(), [&] {
    return InRange(pane, kPaneCount) ? Utf8(panes_[pane]->text()) : std::string();
  });
}

void MainWindow::SetPaneText(int pane, std::string_view text) {
  ServeAction([&] {
    if (InRange(pane, kPaneCount)) panes_[pane]->setText(Q(text));
  });
}

std::string MainWindow::ButtonCaption(int button) {
  std::lock_guard lock(captionMutex_);
  return InRange(button, kButtonCount) ? captions_[button] : std::string();
}

void MainWindow::SetButtonCaption(int button, std::string_view caption) {
  ServeAction([&] {
    if (!InRange(button, kButtonCount) || button == kButtonSeparator) return;
    buttons_[button]->setText(Q(caption));
    std::lock_guard lock(captionMutex_);
    captions_[button] = caption;
  });
}

bool MainWindow::ButtonEnabled(int button) {
  return Serve(false,
               [&] { return InRange(button, kButtonCount) && buttons_[button]->isEnabled(); });
}

void MainWindow::SetButtonEnabled(int button, bool enabled) {
  ServeAction([&] {
    if (InRange(button, kButtonCount)) buttons_[button]->setEnabled(enabled);
  });
}

int MainWindow::RowCount() {
  return Serve(0, [&] { return list_->rowCount(); });
}

int MainWindow::AppendRow(std::string_view name, std::string_view address, std::string_view state) {
  return Serve(-1, [&] {
    const int row = list_->rowCount();
    list_->insertRow(row);
    const std::array<std::string_view, kColumnCount> cells = {name, address, state};
    for (int column = 0; column < kColumnCount; ++column) {
      auto* item = new QTableWidgetItem(Q(cells[column]));
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      list_->setItem(row, column, item);
    }
    return row;
  });
}

std::string MainWindow::CellText(int row, int column) {
  return Serve(std::string(), [&] {
    const QTableWidgetItem* item = list_->item(row, column);
    return item ? Utf8(item->text()) : std::string();
  });
}

void MainWindow::SetCellText(int row, int column, std::string_view text) {
  ServeAction([&] {
    if (!InRange(row, list_->rowCount()) || !InRange(column, kColumnCount)) return;
    if (QTableWidgetItem* item = list_->item(row, column)) {
      item->setText(Q(text));
      return;
    }
    auto* item = new QTableWidgetItem(Q(text));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    list_->setItem(row, column, item);
  });
}

void MainWindow::RemoveRow(int row) {
  ServeAction([&] {
    if (InRange(row, list_->rowCount())) list_->removeRow(row);
  });
}

void MainWindow::RemoveAllRows() {
  ServeAction([&] { list_->setRowCount(0); });
}

int MainWindow::SelectedRow() {
  return Serve(-1, [&] {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
  });
}

int MainWindow::ShowMessage(std::string_view text, std::string_view title, int style) {
  const bool withCancel = (style & 0x0F) == 1;
  return Serve(withCancel ? kAnswerCancel : kAnswerOk,
               [&] { return ShowMessageBox(text, title, style, windowIcon()); });
}

std::optional<std::string> MainWindow::AskText(std::string_view prompt, std::string_view title,
                                               std::string_view initial) {
  return Serve(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    QInputDialog dialog;
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowIcon(windowIcon());
    dialog.setWindowTitle(Q(title));
    dialog.setLabelText(LabelText(prompt));
    dialog.setTextValue(Q(initial));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return Utf8(dialog.textValue());
  });
}

void MainWindow::ShowProgress(double percent, int lesson, int lessonCount) {
  ServeAction([&] {
    const double bounded = std::clamp(percent, 0.0, 100.0);
    progress_->setValue(static_cast<int>(std::lround(bounded * kProgressSteps / 100.0)));
    // "2/5 45.3%": the lesson of the course, and its percentage as the progress line writes it.
    progress_->setFormat(QStringLiteral("%1/%2 %3%")
                             .arg(lesson)
                             .arg(lessonCount)
                             .arg(QString::number(bounded, 'g', 13)));
    if (progress_->isHidden()) {
      panes_[kPaneMessage]->setFixedWidth(kPaneWidths[kPaneMessage] - kProgressWidth);
      progress_->show();
    }
  });
}

void MainWindow::HideProgress() {
  ServeAction([&] {
    if (progress_->isHidden()) return;
    progress_->hide();
    panes_[kPaneMessage]->setFixedWidth(kPaneWidths[kPaneMessage]);
  });
}

void MainWindow::Beep() {
  ServeAction([] { QApplication::beep(); });
}

void MainWindow::ProcessPendingMessages() {
  if (QThread::currentThread() == thread() && Serving())
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void MainWindow::RemoveTrayIcon() {
  ServeAction([this] { DeleteTrayIcon(); });
}

void MainWindow::EndProgram(int exitCode) {
  ServeAction([this, exitCode] {
    DeleteTrayIcon();
    hide();
    StopServing();
    emit programEnded(exitCode);
    options_.endLoop(exitCode);
  });
}

}  // namespace kestrova
