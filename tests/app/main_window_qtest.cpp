// The Qt main window, offscreen: its start state, the commands as the user gives them, close,
// tray and restore, and seam calls from other threads.
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFont>
#include <QHeaderView>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/qt/instance_guard.h"
#include "app/qt/main_window.h"
#include "app/qt/translations.h"
#include "app/shell/shell.h"
#include "kestrova/build_config.h"
#include "qt_test_support.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using testing::AnswerNextBox;
using testing::BoxLook;
using testing::kHangGuard;
using testing::kHangGuardMs;
using testing::Q;
using testing::ShowActive;
using testing::WaitWithoutEvents;

// A window with its shell, routines that count their starts, and a temporary run folder.
struct Program {
  // The program's end is recorded rather than carried out: the tests run no message loop.
  explicit Program(bool trayAvailable = true)
      : paths(temp.path()),
        window(MainWindowOptions{[trayAvailable] { return trayAvailable; },
                                 [this](int exitCode) { endedWith = exitCode; }}) {
    // The routines only count their starts, so a command can be seen reaching the shell without
    // any network or file work. saveAndEnd does nothing.
    Routines routines;
    routines.fetchLessons = [this] { ++fetchLessonsStarts; };
    routines.downloadCourse = [this] { ++downloadCourseStarts; };
    routines.fetchMyCourses = [this] { ++fetchMyCoursesStarts; };
    routines.saveAndEnd = [] {};
    // The shell is built after the window and owned here; the window is handed its address so that
    // toolbar and menu commands reach these routines.
    shell = std::make_unique<Shell>(state, window, paths, workers, std::move(routines));
    window.SetShell(shell.get());
  }
  // Joining the workers in the destructor's body runs before any member is destroyed, so a routine
  // still running cannot outlive the counters, state or window it touches.
  ~Program() { workers.StopAndJoin(kHangGuard); }

  // Blocks until the window is mapped and exposed, because geometry, focus and grab checks only
  // mean something on a window that is really shown.
  void Show() {
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
  }
  // Where the keyboard is: a toolbar button by its caption, or "list".
  QString FocusName() {
    QWidget* focus = QApplication::focusWidget();
    if (focus == window.CourseList()) return Q("list");
    if (auto* button = qobject_cast<QToolButton*>(focus)) return button->text();
    // Any other widget is reported by its class name, and no focus at all as "nothing", so a
    // failed tab-order comparison shows where the keyboard actually went.
    return focus ? focus->metaObject()->className() : Q("nothing");
  }
  // Finds the QToolButton that the toolbar named 工具条1 created for the window's action at this
  // index.
  QToolButton* Button(int index) {
    return qobject_cast<QToolButton*>(
        window.findChild<QToolBar*>(Q("工具条1"))->widgetForAction(window.ToolbarAction(index)));
  }
  void AddRows(int count) {
    for (int i = 0; i < count; ++i) {
      window.AppendRow("课程" + std::to_string(i), "http://127.0.0.1/" + std::to_string(i),
                       "未下载");
    }
  }
  // Looks the list menu's action up by its caption and returns nullptr when none matches.
  QAction* ListItem(const char* caption) {
    for (QAction* action : window.ListContextMenu()->actions()) {
      if (action->text() == Q(caption)) return action;
    }
    return nullptr;
  }
  // Delivers a mouse-reason context-menu event straight to the viewport at 20, 10, as a right
  // click there would. The position the menu uses is checked separately against the cursor.
  void RightClickList() {
    QWidget* viewport = window.CourseList()->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 10),
                            viewport->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(viewport, &event);
  }
  // Called before reading a start count: joining first makes sure every routine a command started
  // has run and counted.
  void FinishWorkers() { QVERIFY(workers.StopAndJoin(kHangGuard)); }

  testing::TempDir temp;
  StatePaths paths;
  SharedState state;
  WorkerThreads workers;
  MainWindow window;
  std::unique_ptr<Shell> shell;
  // The counters are atomic because routines increment them on worker threads while the test reads
  // them on the window's thread.
  std::atomic<int> fetchLessonsStarts{0};
  std::atomic<int> downloadCourseStarts{0};
  std::atomic<int> fetchMyCoursesStarts{0};
  // Filled by the window's end callback with the exit code; it stays empty while the program has
  // not ended.
  std::optional<int> endedWith;
};

// A worker's thread that calls the window. Joined however the test leaves: when a failed check
// leaves before Join, the program's end answers a call still waiting for the window's thread.
class WorkerCall {
 public:
  // The thread starts at once and runs call, which usually waits for the window's thread to serve
  // it.
  WorkerCall(MainWindow& window, std::function<void()> call)
      : window_(window), thread_(std::move(call)) {}
  // If the test left without calling Join, ending the program answers a call still waiting for the
  // window's thread, so join() cannot hang. After Join the thread is not joinable and this step is
  // skipped.
  ~WorkerCall() {
    if (!thread_.joinable()) return;
    window_.EndProgram(0);
    thread_.join();
  }
  WorkerCall(const WorkerCall&) = delete;
  WorkerCall& operator=(const WorkerCall&) = delete;

  // After this the thread is no longer joinable, so the destructor neither ends the program nor
  // joins again.
  void Join() { thread_.join(); }

 private:
  MainWindow& window_;
  std::thread thread_;
};

// Compares the frame's centre with the centre of the screen's available area, allowing 1 pixel
// either way. For example, an offset of (1, -1) still counts as centred, but (2, 0) does not.
bool Centred(const QWidget& window) {
  const QRect area = window.screen()->availableGeometry();
  const QPoint offset = window.frameGeometry().center() - area.center();
  return std::abs(offset.x()) <= 1 && std::abs(offset.y()) <= 1;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Hiding to the tray or closing windows in a test must not end the application, which several
    // tests depend on.
    QApplication::setQuitOnLastWindowClosed(false);
    // As the program does at its start: Qt's own buttons speak Chinese.
    QVERIFY(InstallChineseTranslations(*qApp));
  }

  void cleanup() {
    // A menu or box left open by a failed test must not reach into the next one.
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  }

  // Index 5 is missing from these rows because it is the toolbar's separator, which toolbarLayout
  // checks.
  void toolbarAtStart_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("0 sign in") << 0 << Q("登录") << true;
    QTest::newRow("1 my courses") << 1 << Q("我的课程") << true;
    QTest::newRow("2 join") << 2 << Q("加入课程") << true;
    QTest::newRow("3 switch") << 3 << Q("停止下载") << false;
    QTest::newRow("4 about") << 4 << Q("关于") << true;
    QTest::newRow("6 exit") << 6 << Q("结束程序") << true;
  }
  // Checks three views of the same button: the action, the window's own copies of its caption and
  // enabled state, and the button widget, which shows text only, no icon, in 14-pixel 宋体 at normal
  // weight.
  void toolbarAtStart() {
    QFETCH(int, index);
    QFETCH(QString, caption);
    QFETCH(bool, enabled);
    Program program;
    QAction* button = program.window.ToolbarAction(index);
    QCOMPARE(button->text(), caption);
    QCOMPARE(button->isEnabled(), enabled);
    QCOMPARE(QString::fromStdString(program.window.ButtonCaption(index)), caption);
    QCOMPARE(program.window.ButtonEnabled(index), enabled);
    QToolButton* widget = program.Button(index);
    QVERIFY(widget);
    QCOMPARE(widget->toolButtonStyle(), Qt::ToolButtonTextOnly);
    QVERIFY(widget->icon().isNull());
    QCOMPARE(widget->font().pixelSize(), 14);
    QCOMPARE(widget->font().families().value(0), Q("宋体"));
    QCOMPARE(widget->font().weight(), QFont::Normal);
  }

  void toolbarLayout() {
    Program program;
    QToolBar* toolbar = program.window.findChild<QToolBar*>(Q("工具条1"));
    QVERIFY(toolbar);
    QVERIFY(program.window.ToolbarAction(5)->isSeparator());
    // Seven actions counting the separator, in the same order as ToolbarAction's indices 0 to 6.
    // The toolbar cannot be dragged away.
    QCOMPARE(toolbar->actions().size(), 7);
    for (int i = 0; i < 7; ++i) QCOMPARE(toolbar->actions()[i], program.window.ToolbarAction(i));
    QVERIFY(!toolbar->isMovable());
  }

  // The three panes are the message pane, a fixed label and the sign-in state, with widths of 430,
  // 65 and 60 pixels.
  void panesAtStart_data() {
    QTest::addColumn<int>("pane");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::newRow("0 message") << 0 << Q("就绪") << 430;
    QTest::newRow("1 label") << 1 << Q("登录状态：") << 65;
    QTest::newRow("2 sign-in state") << 2 << Q("未登录") << 60;
  }
  // Each pane is a sunken QLabel placed directly in the status bar named 状态条1. PaneText must
  // return the same text the label shows.
  void panesAtStart() {
    QFETCH(int, pane);
    QFETCH(QString, text);
    QFETCH(int, width);
    Program program;
    QCOMPARE(program.window.Pane(pane)->text(), text);
    QCOMPARE(program.window.Pane(pane)->width(), width);
    QCOMPARE(program.window.Pane(pane)->frameShadow(), QFrame::Sunken);
    QCOMPARE(QString::fromStdString(program.window.PaneText(pane)), text);
    QCOMPARE(program.window.Pane(pane)->parentWidget(),
             program.window.findChild<QStatusBar*>(Q("状态条1")));
  }

  // The widths add up to 120 + 330 + 80 = 530 pixels, which fits inside the list's 543-pixel width
  // checked in windowAtStart.
  void columnsAtStart_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("width");
    QTest::newRow("0 name") << 0 << Q("课程名称") << 120;
    QTest::newRow("1 address") << 1 << Q("课程地址") << 330;
    QTest::newRow("2 state") << 2 << Q("下载状态") << 80;
  }
  void columnsAtStart() {
    QFETCH(int, column);
    QFETCH(QString, header);
    QFETCH(int, width);
    Program program;
    QTableWidget* list = program.window.findChild<QTableWidget*>(Q("超级列表框1"));
    QVERIFY(list);
    QCOMPARE(list->columnCount(), 3);
    QCOMPARE(list->horizontalHeaderItem(column)->text(), header);
    QCOMPARE(list->columnWidth(column), width);
    QVERIFY(list->horizontalHeader()->defaultAlignment() & Qt::AlignLeft);
  }

  // Rows are selected whole and one at a time, with no sorting, no clickable header and no
  // editing. Text is drawn in the colour 88, 48, 224 on a white base.
  void listLook() {
    Program program;
    QTableWidget* list = program.window.CourseList();
    QCOMPARE(list->rowCount(), 0);
    QVERIFY(list->showGrid());
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!list->isSortingEnabled());
    QVERIFY(!list->horizontalHeader()->sectionsClickable());
    QVERIFY(!list->horizontalHeader()->isHidden());
    QCOMPARE(list->palette().color(QPalette::Base), QColor(Qt::white));
    QCOMPARE(list->palette().color(QPalette::Text), QColor(88, 48, 224));
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  }

  void windowAtStart() {
    Program program;
    program.Show();
    MainWindow& window = program.window;
    QCOMPARE(window.windowTitle(), Q("Kestrova视频下载器 by Tavric"));
    QVERIFY(!window.windowIcon().isNull());
    QVERIFY(window.windowIcon().availableSizes().size() >= 5);
    // Fixed size, a close box only.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(window.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(window.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    // The client area below the menu bar: 560 x 337, list at 7, 56, 543 x 256, status bar at
    // 317 with a height of 20.
    const int top = window.menuBar()->height();
    QCOMPARE(window.width(), 560);
    QCOMPARE(window.height(), top + 337);
    QToolBar* toolbar = window.findChild<QToolBar*>(Q("工具条1"));
    QCOMPARE(toolbar->mapTo(&window, QPoint(0, 0)), QPoint(0, top));
    QCOMPARE(toolbar->size(), QSize(560, 56));
    QTableWidget* list = window.CourseList();
    QCOMPARE(list->mapTo(&window, QPoint(0, 0)), QPoint(7, top + 56));
    QCOMPARE(list->size(), QSize(543, 256));
    QStatusBar* bar = window.statusBar();
    QCOMPARE(bar->mapTo(&window, QPoint(0, 0)).y(), top + 317);
    QCOMPARE(bar->height(), 20);
    // The window opens centred on the screen's available area, with no tray icon yet.
    QVERIFY(Centred(window));
    QVERIFY(!window.HasTrayIcon());
  }

  void menusAtStart() {
    Program program;
    QMenu* options = program.window.findChild<QMenu*>(Q("OptionsMenu"));
    QMenu* list = program.window.findChild<QMenu*>(Q("ListContextMenu"));
    QVERIFY(options && list);
    QCOMPARE(options->title(), Q("选项"));
    QCOMPARE(list->title(), Q("右键"));
    // Lists each action's caption, followed by a marker when the action is disabled, checkable or
    // has a shortcut. One comparison then checks both the order and that every item is a plain
    // command.
    auto captions = [](QMenu* menu) {
      QStringList texts;
      for (QAction* action : menu->actions()) {
        texts << action->text();
        if (!action->isEnabled() || action->isCheckable() || !action->shortcut().isEmpty()) {
          texts << Q("(not plain)");
        }
      }
      return texts;
    };
    QCOMPARE(captions(options),
             QStringList({Q("登录"), Q("我的课程"), Q("加入课程"), Q("关于"), Q("结束程序")}));
    QCOMPARE(captions(list),
             QStringList({Q("全部移除"), Q("移除选中"), Q("下载选中"), Q("下载全部")}));
    // Only "选项" is on the menu bar.
    QCOMPARE(program.window.menuBar()->actions().size(), 1);
    QCOMPARE(program.window.menuBar()->actions()[0]->menu(), options);
  }

  // The switch clicked twice with the mouse, with and without the restore's text in pane 0.
  void switchTwoClicks_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QString>("captionAfterFirst");
    QTest::addColumn<QString>("paneAfterFirst");
    QTest::addColumn<QString>("captionAfterSecond");
    QTest::addColumn<QString>("paneAfterSecond");
    QTest::addColumn<int>("downloadStarts");
    // Each row gives the caption and pane 0 text set before the first click, then what each of the
    // two clicks must leave behind. Only with the restore's text in pane 0 does the first 继续下载
    // click start a download, so downloadStarts is 1 only in that row.
    QTest::newRow("downloading") << Q("停止下载") << Q("正在下载") << Q("继续下载")
                                 << Q("下载任务已停止") << Q("停止下载") << Q("下载任务已开始")
                                 << 0;
    QTest::newRow("paused") << Q("继续下载") << Q("下载任务已停止") << Q("停止下载")
                            << Q("下载任务已开始") << Q("继续下载") << Q("下载任务已停止") << 0;
    QTest::newRow("after restore")
        << Q("继续下载") << Q("点击继续恢复下载！") << Q("停止下载") << Q("下载任务已开始")
        << Q("继续下载") << Q("下载任务已停止") << 1;
  }
  void switchTwoClicks() {
    QFETCH(QString, caption);
    QFETCH(QString, pane);
    QFETCH(QString, captionAfterFirst);
    QFETCH(QString, paneAfterFirst);
    QFETCH(QString, captionAfterSecond);
    QFETCH(QString, paneAfterSecond);
    QFETCH(int, downloadStarts);
    Program program;
    program.Show();
    // The switch starts disabled, so it is first enabled and given the row's caption and pane text
    // by hand.
    program.window.SetButtonEnabled(kButtonSwitch, true);
    program.window.SetButtonCaption(kButtonSwitch, caption.toStdString());
    program.window.SetPaneText(kPaneMessage, pane.toStdString());

    QTest::mouseClick(program.Button(kButtonSwitch), Qt::LeftButton);
    QCOMPARE(program.window.ToolbarAction(kButtonSwitch)->text(), captionAfterFirst);
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), paneAfterFirst);
    QTest::mouseClick(program.Button(kButtonSwitch), Qt::LeftButton);
    QCOMPARE(program.window.ToolbarAction(kButtonSwitch)->text(), captionAfterSecond);
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), paneAfterSecond);
    // The copy that workers read follows the button.
    QCOMPARE(QString::fromStdString(program.window.ButtonCaption(kButtonSwitch)),
             captionAfterSecond);
    // Joining before reading the count ensures a download a click started has already run its
    // counter.
    program.FinishWorkers();
    QCOMPARE(program.downloadCourseStarts.load(), downloadStarts);
  }

  // Even with the restore's text showing, neither a mouse click nor a direct handler call on the
  // disabled switch changes the caption or pane 0, or starts a download.
  void disabledSwitchIgnoresClicks() {
    Program program;
    program.Show();
    program.window.SetPaneText(kPaneMessage, "点击继续恢复下载！");
    QTest::mouseClick(program.Button(kButtonSwitch), Qt::LeftButton);
    // Calls the handler directly, as a click that somehow got past the disabled action would, to
    // show the handler itself checks the enabled state.
    program.window.OnToolbarClick(kButtonSwitch);
    QCOMPARE(program.window.ToolbarAction(kButtonSwitch)->text(), Q("停止下载"));
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), Q("点击继续恢复下载！"));
    program.FinishWorkers();
    QCOMPARE(program.downloadCourseStarts.load(), 0);
  }

  // The menu opens only when the list has rows and the switch is disabled. An enabled switch or an
  // empty list keeps it shut.
  void listContextMenu_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("switchEnabled");
    QTest::addColumn<bool>("opens");
    QTest::newRow("rows, switch disabled") << 2 << false << true;
    QTest::newRow("rows, switch enabled") << 2 << true << false;
    QTest::newRow("no rows") << 0 << false << false;
  }
  void listContextMenu() {
    QFETCH(int, rows);
    QFETCH(bool, switchEnabled);
    QFETCH(bool, opens);
    Program program;
    program.Show();
    program.AddRows(rows);
    program.window.SetButtonEnabled(kButtonSwitch, switchEnabled);
    // The cursor is placed at a known point because the menu opens 3 pixels right of and below the
    // cursor, not at the event's 20, 10.
    const QPoint cursor = program.window.geometry().center();
    QCursor::setPos(cursor);
    program.RightClickList();
    QMenu* menu = program.window.ListContextMenu();
    QCOMPARE(menu->isVisible(), opens);
    if (opens) {
      QCOMPARE(menu->pos(), cursor + QPoint(3, 3));
      menu->close();
    }
  }

  // selected -1 means no row is selected, in which case 移除选中 removes nothing.
  void removeSelected_data() {
    QTest::addColumn<int>("selected");
    QTest::addColumn<QStringList>("rowsAfter");
    QTest::newRow("middle row") << 1 << QStringList({Q("课程0"), Q("课程2")});
    QTest::newRow("first row") << 0 << QStringList({Q("课程1"), Q("课程2")});
    QTest::newRow("no selection") << -1 << QStringList({Q("课程0"), Q("课程1"), Q("课程2")});
  }
  void removeSelected() {
    QFETCH(int, selected);
    QFETCH(QStringList, rowsAfter);
    Program program;
    program.AddRows(3);
    if (selected >= 0) program.window.CourseList()->selectRow(selected);
    // SelectedRow returns -1 when no row is selected, so this also checks the no-selection row.
    QCOMPARE(program.window.SelectedRow(), selected);
    program.ListItem("移除选中")->trigger();
    // Reading back column 0 shows which row went and that the remaining rows kept their order.
    QStringList names;
    for (int row = 0; row < program.window.CourseList()->rowCount(); ++row) {
      names << program.window.CourseList()->item(row, 0)->text();
    }
    QCOMPARE(names, rowsAfter);
  }

  // 全部移除 empties the list whether or not a row is selected.
  void removeAll() {
    Program program;
    program.AddRows(3);
    program.ListItem("全部移除")->trigger();
    QCOMPARE(program.window.CourseList()->rowCount(), 0);
  }

  // With rows but no selection, 下载选中 sets the current row to -1 even though it was 5, clears the
  // download-all flag left true, and still starts one lesson fetch.
  void downloadSelectedWithoutSelection() {
    Program program;
    program.AddRows(2);
    program.state.SetCurrentRow(5);
    program.state.SetDownloadAll(true);
    program.ListItem("下载选中")->trigger();
    QCOMPARE(program.state.CurrentRow(), -1);
    QVERIFY(!program.state.DownloadAll());
    program.FinishWorkers();
    QCOMPARE(program.fetchLessonsStarts.load(), 1);
  }

  // The selected row, 2 of 0 to 2, becomes the current row, and one lesson fetch starts.
  void downloadSelectedRow() {
    Program program;
    program.AddRows(3);
    program.window.CourseList()->selectRow(2);
    program.ListItem("下载选中")->trigger();
    QCOMPARE(program.state.CurrentRow(), 2);
    program.FinishWorkers();
    QCOMPARE(program.fetchLessonsStarts.load(), 1);
  }

  // With a tray available, close() is refused and returns false. The window is hidden, marked
  // minimised and given a tray icon whose tooltip is the window's title.
  void closeHidesToTray() {
    Program program(true);
    program.Show();
    QVERIFY(!program.window.close());
    QVERIFY(!program.window.isVisible());
    QVERIFY(program.window.isMinimized());
    QVERIFY(program.window.HasTrayIcon());
    QCOMPARE(program.window.TrayIcon()->toolTip(), Q("Kestrova视频下载器 by Tavric"));
    QVERIFY(!program.window.TrayIcon()->icon().isNull());
    // Closing again while hidden adds no second icon.
    QSystemTrayIcon* icon = program.window.TrayIcon();
    QVERIFY(!program.window.close());
    QCOMPARE(program.window.TrayIcon(), icon);
  }

  void trayClickRestores_data() {
    QTest::addColumn<int>("code");
    QTest::newRow("left click") << 1;
    QTest::newRow("double click") << 2;
  }
  // Code 1 (left click) or 2 (double click) makes the window visible and not minimised, removes
  // the icon and centres the window again.
  void trayClickRestores() {
    QFETCH(int, code);
    Program program(true);
    program.Show();
    // Moved away from the centre first, so the centring check proves the restore recentres the
    // window rather than leaving it where it was.
    program.window.move(0, 0);
    program.window.close();
    program.window.OnTrayEvent(code);
    QVERIFY(program.window.isVisible());
    QVERIFY(!program.window.isMinimized());
    QVERIFY(!program.window.HasTrayIcon());
    QVERIFY(Centred(program.window));
  }

  // Code 3 (right click) opens the options menu; 0 and 4 do nothing. Either way the window stays
  // hidden and the icon stays.
  void trayOtherEvents_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("menuOpens");
    QTest::newRow("right click") << 3 << true;
    QTest::newRow("unknown code 0") << 0 << false;
    QTest::newRow("unknown code 4") << 4 << false;
  }
  void trayOtherEvents() {
    QFETCH(int, code);
    QFETCH(bool, menuOpens);
    Program program(true);
    program.Show();
    program.window.close();
    QCursor::setPos(QPoint(400, 400));
    program.window.OnTrayEvent(code);
    QCOMPARE(program.window.OptionsMenu()->isVisible(), menuOpens);
    QVERIFY(!program.window.isVisible());
    QVERIFY(program.window.HasTrayIcon());
    if (menuOpens) {
      const QRect menu = program.window.OptionsMenu()->geometry();
      // The menu sits up and to the left of the cursor at 400, 400: its last pixel column is 394,
      // 5 pixels left of the cursor, and its top row is 395, 5 pixels above it.
      QCOMPARE(menu.right() + 1, 400 - 5);
      QCOMPARE(menu.top(), 400 - 5);
    }
  }

  // The options menu's last item is 结束程序. It must emit programEnded once with 0, pass 0 to the end
  // callback, remove the icon, keep the window hidden and stop the window serving calls.
  void exitFromTrayMenu() {
    Program program(true);
    program.Show();
    program.window.close();
    program.window.OnTrayEvent(3);
    // The spy is created after the menu opens, so it counts only the signal from the exit.
    QSignalSpy ended(&program.window, &MainWindow::programEnded);
    program.window.OptionsMenu()->actions().last()->trigger();
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.first().first().toInt(), 0);
    QCOMPARE(program.endedWith, std::optional<int>(0));
    QVERIFY(!program.window.HasTrayIcon());
    QVERIFY(!program.window.isVisible());
    QVERIFY(!program.window.Serving());
  }

  // Tab walks the toolbar from left to right, then the list, and around again; Shift+Tab walks
  // back. A disabled button is passed over; a list with rows lets Tab go on instead of walking
  // its cells. The keyboard starts in the list.
  void tabOrder_data() {
    QTest::addColumn<bool>("switchEnabled");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("forward");
    const QStringList withoutSwitch = {Q("登录"), Q("我的课程"), Q("加入课程"),
                                       Q("关于"), Q("结束程序"), Q("list")};
    // An empty list and a list with rows give the same order, because Tab leaves the list at once
    // either way. The enabled switch adds 停止下载 between 加入课程 and 关于.
    QTest::newRow("switch disabled, empty list") << false << 0 << withoutSwitch;
    QTest::newRow("switch disabled, rows") << false << 3 << withoutSwitch;
    QTest::newRow("switch enabled, rows")
        << true << 3
        << QStringList({Q("登录"), Q("我的课程"), Q("加入课程"), Q("停止下载"), Q("关于"),
                        Q("结束程序"), Q("list")});
  }
  void tabOrder() {
    QFETCH(bool, switchEnabled);
    QFETCH(int, rows);
    QFETCH(QStringList, forward);
    Program program;
    program.AddRows(rows);
    program.window.SetButtonEnabled(kButtonSwitch, switchEnabled);
    ShowActive(program.window);
    // The keyboard starts in the list, so the first Tab moves to 登录 and the last one comes back to
    // the list.
    QCOMPARE(program.FocusName(), Q("list"));
    QStringList seen;
    for (qsizetype i = 0; i < forward.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      seen << program.FocusName();
    }
    QCOMPARE(seen, forward);
    QStringList back;
    for (qsizetype i = 0; i < forward.size(); ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      back << program.FocusName();
    }
    // Going back from the list gives the forward order reversed without its last entry, then the
    // list again. For forward = A, B, list, that is B, A, list.
    QStringList expectedBack(forward.rbegin() + 1, forward.rend());
    expectedBack << forward.last();
    QCOMPARE(back, expectedBack);
  }

  // The control that holds the keyboard looks different from the same control without it.
  void focusMarkIsVisible_data() {
    QTest::addColumn<bool>("onButton");
    QTest::addColumn<int>("rows");
    QTest::newRow("toolbar button") << true << 0;
    QTest::newRow("empty list") << false << 0;
    QTest::newRow("list with rows") << false << 2;
  }
  void focusMarkIsVisible() {
    QFETCH(bool, onButton);
    QFETCH(int, rows);
    Program program;
    program.AddRows(rows);
    ShowActive(program.window);
    QWidget* button = program.Button(kButtonSignIn);
    QWidget* list = program.window.CourseList();
    QWidget* target = onButton ? button : list;
    QWidget* other = onButton ? list : button;
    // The other control takes the focus first, so the "without" grab shows the target unfocused in
    // an otherwise identical window. Each QTRY waits for the focus change to land before the grab.
    other->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(other->hasFocus(), kHangGuardMs);
    const QImage without = target->grab().toImage();
    target->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(target->hasFocus(), kHangGuardMs);
    const QImage with = target->grab().toImage();
    // Equal sizes with different pixels: the only change between the two grabs is the focus.
    QCOMPARE(with.size(), without.size());
    QVERIFY(with != without);
  }

  // A click on a toolbar button leaves the keyboard where it was.
  void clickLeavesTheFocus() {
    // The switch is enabled so the click acts on it. The caption turning to 继续下载 proves the click
    // landed, while the list must keep the focus.
    Program program;
    program.window.SetButtonEnabled(kButtonSwitch, true);
    ShowActive(program.window);
    QVERIFY(program.window.CourseList()->hasFocus());
    QTest::mouseClick(program.Button(kButtonSwitch), Qt::LeftButton);
    QCOMPARE(program.window.ToolbarAction(kButtonSwitch)->text(), Q("继续下载"));
    QVERIFY(program.window.CourseList()->hasFocus());
  }

  // Return, Enter and Space click the toolbar button that holds the keyboard.
  void keysClickTheFocusedButton_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier);
  }
  // The about box is answered with OK as soon as it opens. Its title arriving as 关于 shows that the
  // key clicked the button. Keypad Enter is sent with KeypadModifier, as a real keypad key is.
  void keysClickTheFocusedButton() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    Program program;
    ShowActive(program.window);
    QToolButton* about = program.Button(kButtonAbout);
    about->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(about->hasFocus(), kHangGuardMs);
    BoxLook look;
    AnswerNextBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); }, &look);
    QTest::keyClick(about, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_COMPARE_WITH_TIMEOUT(look.title, Q("关于"), kHangGuardMs);
  }

  // The arrow keys, Home, End and Space move and select the list's row. On entering the list the
  // first row carries the mark without being selected.
  void keysSelectRows_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("selected");
    // Three rows, indices 0 to 2: Down past the last row stays on 2, and End then Home returns to
    // 0.
    QTest::newRow("nothing pressed") << QList<int>{} << -1;
    QTest::newRow("Space selects the marked row") << QList<int>{Qt::Key_Space} << 0;
    QTest::newRow("Down") << QList<int>{Qt::Key_Down} << 1;
    QTest::newRow("Down stops at the last row")
        << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down} << 2;
    QTest::newRow("End") << QList<int>{Qt::Key_End} << 2;
    QTest::newRow("End, then Up") << QList<int>{Qt::Key_End, Qt::Key_Up} << 1;
    QTest::newRow("End, then Home") << QList<int>{Qt::Key_End, Qt::Key_Home} << 0;
  }
  void keysSelectRows() {
    QFETCH(QList<int>, keys);
    QFETCH(int, selected);
    Program program;
    program.AddRows(3);
    ShowActive(program.window);
    QTableWidget* list = program.window.CourseList();
    // Into the list from the toolbar, as a user arrives there.
    program.Button(kButtonExit)->setFocus(Qt::TabFocusReason);
    // Tab from 结束程序, the last toolbar button, lands in the list, matching the order tabOrder
    // checks.
    QTest::keyClick(program.Button(kButtonExit), Qt::Key_Tab);
    QVERIFY(list->hasFocus());
    for (int key : keys) QTest::keyClick(list, Qt::Key(key));
    QCOMPARE(program.window.SelectedRow(), selected);
  }

  // The list's menu from the keyboard follows the rule of the right click (rows, and no course
  // being fetched or downloaded). It opens beside the selected row, wherever the mouse is, with
  // its first item marked, and its items are chosen with the keyboard.
  void listMenuByKeyboard_data() {
    QTest::addColumn<bool>("menuKey");  // false: Shift+F10
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("switchEnabled");
    QTest::addColumn<bool>("opens");
    // Both keys follow the right click's rule: the menu opens only with rows and the switch
    // disabled.
    QTest::newRow("Menu key, rows, switch disabled") << true << 3 << false << true;
    QTest::newRow("Shift+F10, rows, switch disabled") << false << 3 << false << true;
    QTest::newRow("Menu key, switch enabled") << true << 3 << true << false;
    QTest::newRow("Shift+F10, switch enabled") << false << 3 << true << false;
    QTest::newRow("Menu key, empty list") << true << 0 << false << false;
    QTest::newRow("Shift+F10, empty list") << false << 0 << false << false;
  }
  void listMenuByKeyboard() {
    QFETCH(bool, menuKey);
    QFETCH(int, rows);
    QFETCH(bool, switchEnabled);
    QFETCH(bool, opens);
    Program program;
    program.AddRows(rows);
    program.window.SetButtonEnabled(kButtonSwitch, switchEnabled);
    ShowActive(program.window);
    QTableWidget* list = program.window.CourseList();
    QVERIFY(list->hasFocus());
    // Row 1 is selected so that the menu's position and the removed row can be checked against it.
    if (rows > 0) list->selectRow(1);
    // The cursor is parked at 1, 1, far from the list, to show the keyboard menu ignores the
    // mouse.
    QCursor::setPos(QPoint(1, 1));
    if (menuKey) {
      // The desktop turns the Menu key into a keyboard's context-menu request to the widget
      // that holds the keyboard.
      const QPoint centre = list->rect().center();
      QContextMenuEvent request(QContextMenuEvent::Keyboard, centre, list->mapToGlobal(centre));
      QApplication::sendEvent(list, &request);
    } else {
      QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    }
    QMenu* menu = program.window.ListContextMenu();
    QCOMPARE(menu->isVisible(), opens);
    if (!opens) return;
    // The menu's top-left corner is 3 pixels right of and below the bottom-left of row 1's first
    // cell, mapped from the viewport to the screen.
    const QRect cell = list->visualRect(list->model()->index(1, 0));
    QCOMPARE(menu->pos(), list->viewport()->mapToGlobal(cell.bottomLeft() + QPoint(3, 3)));
    QCOMPARE(menu->activeAction(), menu->actions().value(0));
    // Down to "移除选中", then Return: the selected row goes.
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    QVERIFY(!menu->isVisible());
    // Three rows minus the selected row 1 leave 课程0 and 课程2, so 课程2 now sits at index 1.
    QCOMPARE(list->rowCount(), 2);
    QCOMPARE(list->item(1, 0)->text(), Q("课程2"));
  }

  // Alt alone leads the keyboard to the menu bar's "选项"; Down opens it.
  void altReachesTheMenuBar() {
    Program program;
    ShowActive(program.window);
    QTableWidget* list = program.window.CourseList();
    // Alt is pressed and released with no other key between, which activates the menu bar without
    // opening a menu.
    QTest::keyPress(list, Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(list, Qt::Key_Alt, Qt::AltModifier);
    QCOMPARE(program.window.menuBar()->activeAction(), program.window.OptionsMenu()->menuAction());
    QTest::keyClick(program.window.menuBar(), Qt::Key_Down);
    QTRY_VERIFY_WITH_TIMEOUT(program.window.OptionsMenu()->isVisible(), kHangGuardMs);
    QCOMPARE(program.window.OptionsMenu()->activeAction(),
             program.window.OptionsMenu()->actions().value(0));
  }

  // A second copy started in the same folder brings the window back, from the tray or from the
  // minimised state, in front and centred.
  void secondCopyBringsTheWindowForward_data() {
    QTest::addColumn<bool>("trayAvailable");
    QTest::newRow("hidden to the tray") << true;
    QTest::newRow("minimised where there is no tray") << false;
  }
  void secondCopyBringsTheWindowForward() {
    QFETCH(bool, trayAvailable);
    Program program(trayAvailable);
    program.Show();
    // Moved to 0, 0 first, so the centring check shows that BringForward recentres the window.
    program.window.move(0, 0);
    program.window.close();
    // close() leaves the window hidden when a tray exists, and visible but minimised when none
    // does.
    QVERIFY(!program.window.isVisible() || program.window.isMinimized());
    // The first guard claims the run folder and is wired to BringForward. The second guard on the
    // same folder finds a copy already running, after which the first guard emits
    // comeForwardRequested once.
    InstanceGuard first(program.temp.path());
    QCOMPARE(first.ClaimFolder(), InstanceGuard::Claim::kHeld);
    connect(&first, &InstanceGuard::comeForwardRequested, &program.window,
            &MainWindow::BringForward);
    QSignalSpy requests(&first, &InstanceGuard::comeForwardRequested);
    InstanceGuard second(program.temp.path());
    QCOMPARE(second.ClaimFolder(), InstanceGuard::Claim::kAlreadyRunning);
    // The request arrives through the event loop, which QTRY keeps running until the count reaches
    // 1.
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, kHangGuardMs);
    QVERIFY(program.window.isVisible());
    QVERIFY(!program.window.isMinimized());
    QVERIFY(!program.window.HasTrayIcon());
    QVERIFY(Centred(program.window));
  }

  // Without a tray, close() is still refused, but the window stays visible and minimised, with no
  // icon.
  void closeWithoutTrayMinimises() {
    Program program(false);
    program.Show();
    QVERIFY(!program.window.close());
    QVERIFY(program.window.isVisible());
    QVERIFY(program.window.isMinimized());
    QVERIFY(!program.window.HasTrayIcon());
  }

  // The answer is registered before the click, because the box stays open during the click's
  // handling until it is answered. BoxLook records what the box showed.
  void aboutBox() {
    Program program;
    BoxLook look;
    program.Show();
    AnswerNextBox([](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); }, &look);
    QTest::mouseClick(program.Button(kButtonAbout), Qt::LeftButton);
    QCOMPARE(look.title, Q("关于"));
    // The text is the window's title, a line break, then QQ： and the configured contact number.
    QCOMPARE(look.text, Q("Kestrova视频下载器 by Tavric\nQQ：") + Q(build_config::kContactNumber));
    QCOMPARE(look.icon, QMessageBox::Information);
    QCOMPARE(look.buttons, 1);
  }

  // The style picks the icon and buttons: 16, 48 and 64 give one OK button with the error, warning
  // and information icons, and 65 adds Cancel. The answer is 0 for OK and 1 for Cancel. Escape on
  // an OK-only box still answers 0.
  void messageBoxes_data() {
    QTest::addColumn<int>("style");
    QTest::addColumn<bool>("pressOk");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("answer");
    QTest::newRow("16 error") << 16 << true << int(QMessageBox::Critical) << 1 << 0;
    QTest::newRow("48 warning") << 48 << true << int(QMessageBox::Warning) << 1 << 0;
    QTest::newRow("64 information") << 64 << true << int(QMessageBox::Information) << 1 << 0;
    QTest::newRow("64 closed by Escape") << 64 << false << int(QMessageBox::Information) << 1 << 0;
    QTest::newRow("65 OK") << 65 << true << int(QMessageBox::Information) << 2 << 0;
    QTest::newRow("65 Cancel") << 65 << false << int(QMessageBox::Information) << 2 << 1;
  }
  void messageBoxes() {
    QFETCH(int, style);
    QFETCH(bool, pressOk);
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(int, answer);
    Program program;
    BoxLook look;
    AnswerNextBox(
        [pressOk](QMessageBox& box) {
          if (pressOk) {
            box.button(QMessageBox::Ok)->click();
          } else {
            QTest::keyClick(&box, Qt::Key_Escape);
          }
        },
        &look);
    // The prompt's \r\n comes out as \n in the box text. The buttons carry the Chinese captions
    // from the translations installed in initTestCase.
    QCOMPARE(program.window.ShowMessage("第一行\r\n第二行", "提示", style), answer);
    QCOMPARE(look.title, Q("提示"));
    QCOMPARE(look.text, Q("第一行\n第二行"));
    QCOMPARE(int(look.icon), icon);
    QCOMPARE(look.buttons, buttons);
    QCOMPARE(look.okText, Q("确定"));
    QCOMPARE(look.cancelText, buttons == 2 ? Q("取消") : QString());
  }

  // The input dialog, asked from a worker: it opens on the window's thread with the prompt's
  // lines, the title and the initial text, and answers the edited text or nothing.
  void inputDialog_data() {
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("typed");
    QTest::newRow("OK with an edited address") << true << Q("http://127.0.0.1/course/7");
    QTest::newRow("OK with the text emptied") << true << QString();
    QTest::newRow("Cancel") << false << Q("http://127.0.0.1/ignored");
  }
  void inputDialog() {
    QFETCH(bool, accept);
    QFETCH(QString, typed);
    Program program;
    QString title;
    QString label;
    QString initial;
    QStringList buttonTexts;
    // When the timer fires the dialog may not be open yet, so the handler re-arms a 10 ms timer
    // until the modal QInputDialog appears. Being a std::function lets it refer to itself.
    std::function<void()> answer = [&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        QTimer::singleShot(10, answer);
        return;
      }
      title = dialog->windowTitle();
      label = dialog->labelText();
      initial = dialog->textValue();
      QDialogButtonBox* buttons = dialog->findChild<QDialogButtonBox*>();
      if (buttons) {
        buttonTexts << buttons->button(QDialogButtonBox::Ok)->text()
                    << buttons->button(QDialogButtonBox::Cancel)->text();
      }
      // The text is replaced even before Cancel, so the Cancel row shows that a rejected dialog
      // returns nothing whatever was typed.
      dialog->setTextValue(typed);
      if (accept) {
        dialog->accept();
      } else {
        dialog->reject();
      }
    };
    QTimer::singleShot(10, answer);
    // AskText blocks its caller until the dialog is answered, so it runs on another thread. QTRY
    // keeps the window's thread processing events, where the dialog opens and the timer answers
    // it.
    auto text = std::async(std::launch::async, [&] {
      return program.window.AskText("输入要加入的课程地址\r\n例如：http://127.0.0.1/course/1",
                                    "加入课程", "http://127.0.0.1/");
    });
    QTRY_VERIFY_WITH_TIMEOUT(text.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             kHangGuardMs);
    const std::optional<std::string> result = text.get();
    QCOMPARE(title, Q("加入课程"));
    QCOMPARE(label, Q("输入要加入的课程地址\n例如：http://127.0.0.1/course/1"));
    QCOMPARE(initial, Q("http://127.0.0.1/"));
    QCOMPARE(buttonTexts, QStringList({Q("确定"), Q("取消")}));
    // Accepting an emptied box still gives a value, the empty string, which differs from Cancel's
    // empty optional.
    QCOMPARE(result.has_value(), accept);
    if (accept) QCOMPARE(QString::fromStdString(*result), typed);
  }

  // A worker changes panes and cells while the window's thread is busy: reading the switch does
  // not wait, the change waits for the window's thread and is made there.
  void workerWhileWindowBusy() {
    Program program;
    program.AddRows(1);
    std::atomic<bool> captionRead{false};
    std::atomic<bool> done{false};
    std::string caption;
    WorkerCall worker(program.window, [&] {
      caption = program.window.ButtonCaption(kButtonSwitch);
      captionRead = true;
      program.window.SetPaneText(kPaneMessage, "正在下载");
      program.window.SetCellText(0, kColumnState, "下载完成");
      program.window.AppendRow("新课程", "http://127.0.0.1/new", "未下载");
      program.window.SetButtonEnabled(kButtonSwitch, true);
      done = true;
    });
    // The window's thread is busy: it serves nothing until the worker waits for it.
    const bool read = WaitWithoutEvents([&] { return captionRead.load(); });
    // WaitWithoutEvents polls without processing events, so the worker's pane change can only be
    // queued. WaitingCalls reaching 1 shows the worker waits for the window.
    const bool waiting = WaitWithoutEvents([&] { return program.window.WaitingCalls() == 1; });
    // Read while the call waits: pane 0 still shows 就绪, so nothing was changed from the worker's
    // thread.
    const QString paneWhileBusy = program.window.Pane(kPaneMessage)->text();
    // QTRY processes events, which lets the window's thread serve the waiting call and each of the
    // calls after it in turn.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), kHangGuardMs);
    worker.Join();
    QVERIFY(read);
    QCOMPARE(caption, std::string("停止下载"));
    QVERIFY(waiting);
    QCOMPARE(paneWhileBusy, Q("就绪"));
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), Q("正在下载"));
    QCOMPARE(program.window.CourseList()->item(0, 2)->text(), Q("下载完成"));
    QCOMPARE(program.window.CourseList()->rowCount(), 2);
    QCOMPARE(program.window.CourseList()->item(1, 0)->text(), Q("新课程"));
    QVERIFY(program.window.ToolbarAction(kButtonSwitch)->isEnabled());
  }

  // A worker reads controls: each answer comes from the window's thread.
  void workerReads() {
    Program program;
    program.AddRows(2);
    program.window.CourseList()->selectRow(1);
    program.window.Pane(kPaneMessage)->setText(Q("正在获取课程信息..."));
    // Row 1 is selected and pane 0 set beforehand on the window's thread. CellText for row 5, past
    // the two rows, must return an empty string, and the switch, still disabled, reads false.
    auto answers = std::async(std::launch::async, [&] {
      return std::make_tuple(
          program.window.PaneText(kPaneMessage), program.window.RowCount(),
          program.window.CellText(1, kColumnAddress), program.window.CellText(5, kColumnAddress),
          program.window.SelectedRow(), program.window.ButtonEnabled(kButtonSwitch));
    });
    QTRY_VERIFY_WITH_TIMEOUT(answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             kHangGuardMs);
    const auto [pane, rows, address, missing, selected, enabled] = answers.get();
    QCOMPARE(pane, std::string("正在获取课程信息..."));
    QCOMPARE(rows, 2);
    QCOMPARE(address, std::string("http://127.0.0.1/1"));
    QCOMPARE(missing, std::string());
    QCOMPARE(selected, 1);
    QCOMPARE(enabled, false);
  }

  // A seam call from the window's own thread runs at once (a queued call that waited for itself
  // would never run).
  void windowThreadCallRunsDirectly() {
    Program program;
    program.window.SetPaneText(kPaneMessage, "直接");
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), Q("直接"));
    QCOMPARE(program.window.PaneText(kPaneMessage), std::string("直接"));
    // AppendRow returns the new row's index, which is 0 in an empty list.
    QCOMPARE(program.window.AppendRow("a", "b", "c"), 0);
    QCOMPARE(program.window.CellText(0, kColumnState), std::string("c"));
    program.window.SetButtonCaption(kButtonSwitch, "继续下载");
    QCOMPARE(program.window.ToolbarAction(kButtonSwitch)->text(), Q("继续下载"));
    // Nothing was queued: every call from the window's own thread ran in place.
    QCOMPARE(program.window.WaitingCalls(), 0);
  }

  // The progress bar beside pane 0, fed by the download worker from its thread: hidden at
  // start, then the lesson of the course and the percentage as the progress line writes it;
  // pane 0 gives up the bar's width while it shows, so the other panes keep their places.
  void progressBar() {
    Program program;
    program.Show();
    QProgressBar* bar = program.window.ProgressBar();
    QLabel* pane0 = program.window.Pane(kPaneMessage);
    // Pane 1's position is kept to show that showing the bar does not shift the panes after pane
    // 0.
    const QPoint pane1At = program.window.Pane(kPaneLoginLabel)->pos();
    QVERIFY(bar->isHidden());
    QCOMPARE(pane0->width(), 430);

    struct Step {
      double percent;
      int lesson;
      int count;
      const char* text;
      int value;
    };
    // The bar's value counts tenths of a percent: 45 gives 450, 45.3 gives 453 and 100 gives 1000.
    // The text is lesson/count followed by the percentage as given, so 45 shows as "45%" with no
    // decimal.
    const Step steps[] = {
        {45, 2, 5, "2/5 45%", 450}, {45.3, 2, 5, "2/5 45.3%", 453}, {100, 5, 5, "5/5 100%", 1000}};
    for (const Step& step : steps) {
      WorkerCall worker(program.window, [&] {
        program.window.ShowProgress(step.percent, step.lesson, step.count);
      });
      // The worker's call waits for the window's thread, which QTRY serves. The worker is joined
      // only after the bar shows the value.
      QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && bar->value() == step.value, kHangGuardMs);
      worker.Join();
      QCOMPARE(bar->text(), Q(step.text));
    }
    // Pane 0 shrinks by exactly the bar's width, so their widths still add up to 430 pixels. The
    // QTRY that follows lets the layout settle before pane 1's place is compared.
    QCOMPARE(pane0->width() + bar->width(), 430);
    QTRY_COMPARE_WITH_TIMEOUT(program.window.Pane(kPaneLoginLabel)->pos(), pane1At, kHangGuardMs);

    // Hiding the bar, again from a worker, gives pane 0 back its full 430 pixels.
    WorkerCall worker(program.window, [&] { program.window.HideProgress(); });
    QTRY_VERIFY_WITH_TIMEOUT(bar->isHidden(), kHangGuardMs);
    worker.Join();
    QCOMPARE(pane0->width(), 430);
  }

  // The exit waits on the window's thread for the download worker to stop its transfer; while
  // it waits it lets pending messages be processed, which serves a worker that waits for the
  // window (it may be setting its progress line just then).
  void pendingMessagesServeWaitingWorkers() {
    Program program;
    std::atomic<bool> done{false};
    WorkerCall worker(program.window, [&] {
      program.window.SetPaneText(kPaneMessage, "进行下载第1个视频");
      done = true;
    });
    // Nothing has processed events yet, so the worker's pane change is queued and unserved.
    QVERIFY(WaitWithoutEvents([&] { return program.window.WaitingCalls() == 1; }));
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    // Only ProcessPendingMessages runs here, with no Qt event loop, so the call finishing proves
    // it serves queued calls. kHangGuard bounds the wait.
    while (!done && std::chrono::steady_clock::now() < deadline) {
      program.window.ProcessPendingMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QVERIFY(done.load());
    worker.Join();
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), Q("进行下载第1个视频"));
  }

  // A message box opened for one worker keeps the window serving the others.
  void workerBoxKeepsServing() {
    Program program;
    std::atomic<bool> paneSet{false};
    QString paneWhileBoxOpen;
    // The handler runs on the window's thread while the box is open. A second worker's pane change
    // is made and its text recorded there before OK is pressed.
    AnswerNextBox(
        [&](QMessageBox& box) {
          // Whatever the check finds, the box is answered, so that the test goes on.
          const auto whileOpen = [&] {
            WorkerCall other(program.window, [&] {
              program.window.SetPaneText(kPaneMessage, "另一个线程");
              paneSet = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(paneSet.load(), kHangGuardMs);
            other.Join();
            paneWhileBoxOpen = program.window.Pane(kPaneMessage)->text();
          };
          whileOpen();
          box.button(QMessageBox::Ok)->click();
        },
        nullptr);
    // ShowMessage blocks its worker until the box is answered, so it runs on its own thread while
    // QTRY below keeps events flowing.
    auto answer = std::async(std::launch::async, [&] {
      return program.window.ShowMessage("课程获取失败！", "提示", kStyleError);
    });
    QTRY_VERIFY_WITH_TIMEOUT(answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             kHangGuardMs);
    // kStyleError has only an OK button, so the answer is kAnswerOk.
    QCOMPARE(answer.get(), kAnswerOk);
    QCOMPARE(paneWhileBoxOpen, Q("另一个线程"));
  }

  // The end of the program answers a worker that waits for the window, and every later call
  // returns at once with the empty answer.
  void callsAfterEndReturnAtOnce() {
    Program program;
    program.AddRows(1);
    auto waiting =
        std::async(std::launch::async, [&] { program.window.SetPaneText(kPaneMessage, "太迟"); });
    QVERIFY(WaitWithoutEvents([&] { return program.window.WaitingCalls() == 1; }));
    // Ending the program releases the queued call without carrying it out, which leaves no waiting
    // calls and pane 0 unchanged.
    program.window.EndProgram(0);
    QVERIFY(waiting.wait_for(kHangGuard) == std::future_status::ready);
    QCOMPARE(program.window.WaitingCalls(), 0);

    // After the end, every call returns at once: empty text, 0 rows, no selection, disabled,
    // Cancel for an OK/Cancel box, OK for an information box and nothing from AskText.
    auto later = std::async(std::launch::async, [&] {
      program.window.SetPaneText(kPaneMessage, "更迟");
      program.window.AppendRow("x", "y", "z");
      return std::make_tuple(program.window.PaneText(kPaneMessage), program.window.RowCount(),
                             program.window.SelectedRow(),
                             program.window.ButtonEnabled(kButtonExit),
                             program.window.ShowMessage("?", "提示", kStyleOkCancel),
                             program.window.ShowMessage("!", "提示", kStyleInformation),
                             program.window.AskText("?", "加入课程", "http://127.0.0.1/"),
                             program.window.ButtonCaption(kButtonSwitch));
    });
    QVERIFY(later.wait_for(kHangGuard) == std::future_status::ready);
    const auto [pane, rows, selected, enabled, okCancel, ok, text, caption] = later.get();
    QCOMPARE(pane, std::string());
    QCOMPARE(rows, 0);
    QCOMPARE(selected, -1);
    QCOMPARE(enabled, false);
    QCOMPARE(okCancel, kAnswerCancel);
    QCOMPARE(ok, kAnswerOk);
    QVERIFY(!text.has_value());
    // The caption copy is kept: the download worker still reads its switch.
    QCOMPARE(caption, std::string("停止下载"));
    // Nothing changed on the window.
    QCOMPARE(program.window.Pane(kPaneMessage)->text(), Q("就绪"));
    QCOMPARE(program.window.CourseList()->rowCount(), 1);
  }

  // The program's end ends the message loop with its exit code, and any end of the loop stops
  // the serving.
  void endingTheLoop_data() {
    QTest::addColumn<bool>("byTheProgram");
    QTest::newRow("the program ends") << true;
    QTest::newRow("the loop ends otherwise") << false;
  }
  void endingTheLoop() {
    QFETCH(bool, byTheProgram);
    // A window on its own, without a shell or routines, because only the message loop's end is
    // tested.
    MainWindow window;
    window.show();
    // The single-shot timer fires once exec() is running, then ends the loop with code 3, either
    // through EndProgram or through Qt directly.
    QTimer::singleShot(0, [&] {
      if (byTheProgram) {
        window.EndProgram(3);
      } else {
        QCoreApplication::exit(3);
      }
    });
    // exec() returns 3 in both rows, and in both the window must have stopped serving.
    QCOMPARE(QCoreApplication::exec(), 3);
    QVERIFY(!window.Serving());
    // A worker's read after the loop has ended returns 0 at once instead of waiting for a thread
    // that no longer serves calls.
    auto call = std::async(std::launch::async, [&] { return window.RowCount(); });
    QVERIFY(call.wait_for(kHangGuard) == std::future_status::ready);
    QCOMPARE(call.get(), 0);
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::MainWindowTest)
#include "main_window_qtest.moc"
