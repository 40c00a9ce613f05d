// The windows the shell opens from inside its content (a context menu, a
// link's tooltip, the file chooser) on a real X server, where what the user
// sees is what the server holds, not what Qt painted into memory: the
// offscreen platform of the other tests cannot show a window that reaches
// the screen black.

#include "shell_fixture.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_x_server.h"
#include "utils/nuvra_chat_file_chooser_folder.h"
#include "utils/nuvra_chat_window_keyboard.h"

#include <QAbstractNativeEventFilter>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QToolTip>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace
{

// The screen as the X server holds it in a rectangle (global coordinates).
QImage serverPixels(const QRect &globalRect)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, globalRect.x(), globalRect.y(), globalRect.width(), globalRect.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

int colourCount(const QImage &image)
{
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            colours.insert(line[x]);
    }
    return int(colours.size());
}

// The mean colour of a picture.
QColor meanColour(const QImage &image)
{
    qint64 red = 0, green = 0, blue = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            red += qRed(pixel);
            green += qGreen(pixel);
            blue += qBlue(pixel);
        }
    }
    const qint64 count = std::max<qint64>(1, qint64(image.width()) * image.height());
    return QColor(int(red / count), int(green / count), int(blue / count));
}

int colourDistance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The share of pixels two pictures show alike.
double sharePixelsAlike(const QImage &painted, const QImage &shown)
{
    if (painted.size() != shown.size() || painted.isNull())
        return 0;
    qint64 same = 0;
    for (int y = 0; y < painted.height(); ++y) {
        for (int x = 0; x < painted.width(); ++x) {
            const QColor a = painted.pixelColor(x, y);
            const QColor b = shown.pixelColor(x, y);
            same += colourDistance(a, b) <= 12;
        }
    }
    return double(same) / (qint64(painted.width()) * painted.height());
}

// The share of pixels the server shows as the window painted them.
double shareShownAsPainted(QWidget *window)
{
    const QImage painted = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return sharePixelsAlike(painted, serverPixels(QRect(window->mapToGlobal(QPoint(0, 0)), painted.size())));
}

// The screen as the server holds it, saved beside the other screens.
void saveServerScreen(const QString &name)
{
    QString root = qEnvironmentVariable("NUVRA_CHAT_BUILD_DIR");
    if (root.isEmpty())
        root = QCoreApplication::applicationDirPath();
    QDir(root).mkpath(QStringLiteral("screens"));
    QGuiApplication::primaryScreen()->grabWindow(0).save(root + QStringLiteral("/screens/") + name +
                                                         QStringLiteral(".png"));
}

// The window is on the server with its content: the server shows nearly
// every pixel as the window painted it, and that is more than one flat
// colour (a window that never reached the screen is black, or shows what
// lies below it).
bool reachedTheScreen(QWidget *window)
{
    if (!window || !window->isVisible())
        return false;
    const QImage shown = serverPixels(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    return colourCount(shown) > 8 && shareShownAsPainted(window) > 0.95;
}

QString describe(QWidget *window)
{
    if (!window)
        return QStringLiteral("no window");
    const QImage shown = serverPixels(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    return QStringLiteral("%1 colours on the server, %2 of the pixels as painted")
        .arg(colourCount(shown))
        .arg(shareShownAsPainted(window));
}

// The window the X server gives the keyboard to: what keys reach, whatever
// Qt counts as its active window.
xcb_window_t serverKeyboardWindow()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return XCB_NONE;
    xcb_connection_t *connection = x11->connection();
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
    std::free(reply);
    return focus;
}

bool serverKeyboardIn(QWidget *window)
{
    return window && serverKeyboardWindow() == xcb_window_t(window->winId());
}

// Sees the server's note of a property change on one window: Qt takes the
// server's time from such events, and asks for the keyboard with that time.
class PropertyNoteWatch : public QAbstractNativeEventFilter
{
public:
    explicit PropertyNoteWatch(xcb_window_t window) : m_window(window) { qApp->installNativeEventFilter(this); }
    ~PropertyNoteWatch() override { qApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<xcb_generic_event_t *>(message);
        if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<const xcb_property_notify_event_t *>(event)->window == m_window)
            m_seen = true;
        return false;
    }
    bool seen() const { return m_seen; }

private:
    xcb_window_t m_window;
    bool m_seen = false;
};

QWidget *shownTopLevel(const char *className)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->inherits(className))
            return widget;
    }
    return nullptr;
}

} // namespace

// With no window manager to hand it over (this server has none), a window
// shown at start takes the keyboard itself.
TEST(WindowKeyboard, AWindowShownAtStartHasTheServersKeyboard)
{
    QWidget window;
    window.resize(400, 300);
    nuvra_chat::showWithKeyboard(&window);
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] { return serverKeyboardIn(&window); }))
        << "the server's keyboard is in window " << serverKeyboardWindow();
}

// When a file chooser closes with no window manager, the server may leave the
// keyboard with nobody while Qt still counts the window as active: the
// window asks for it all the same.
TEST(WindowKeyboard, AfterAFileChooserTheWindowAsksForTheKeyboardThoughQtCountsItActive)
{
    QWidget window;
    window.resize(400, 300);
    nuvra_chat::showWithKeyboard(&window);
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return serverKeyboardIn(&window) && window.isActiveWindow(); }));

    // The server gives the keyboard to nobody. A property change on the
    // window tells Qt the server's time since, as any later event would.
    xcb_connection_t *connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const PropertyNoteWatch note(xcb_window_t(window.winId()));
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
    const char mark[] = "1";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), XCB_ATOM_WM_COMMAND,
                        XCB_ATOM_STRING, 8, 1, mark);
    ASSERT_EQ(serverKeyboardWindow(), xcb_window_t(XCB_NONE));
    // Until Qt has read that note, it would ask with a time before the
    // server's last change of the keyboard, and the server would refuse.
    // Qt goes on counting the window active after the server took the
    // keyboard away until a timer of its own ends (it waits for a focus
    // that may come back): the events are read with timers held, so that
    // a busy machine cannot let that timer end first.
    const QDeadlineTimer noteDeadline(nuvra_chat::testing::defaultWaitMs);
    while (!note.seen() && !noteDeadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::X11ExcludeTimers, 10);
        QThread::msleep(1);
    }
    ASSERT_TRUE(note.seen());
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::X11ExcludeTimers);
    ASSERT_TRUE(window.isActiveWindow()) << "Qt let the window go";

    nuvra_chat::returnKeyboardAfterFileChooser(&window);
    EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] { return serverKeyboardIn(&window); }))
        << "the server's keyboard is in window " << serverKeyboardWindow();
}

TEST_F(Shell, WindowsOpenedFromTheContentPaintOnARealXServer)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    openShell({1280, 800}, false, true);
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing) && composer() != nullptr; }));
    settle();
    ASSERT_TRUE(reachedTheScreen(shell->window()));

    // The context menu of a message's text.
    auto *list = shell->findChild<NuvraChatVirtualList *>(QStringLiteral("nuvra_chat-message-timeline-list"));
    ASSERT_TRUE(list);
    // The rows with text that the list's viewport shows whole.
    const auto shownRows = [&] {
        const QRect viewport(list->viewport()->mapToGlobal(QPoint(0, 0)), list->viewport()->size());
        QList<MessageRowWidget *> found;
        for (MessageRowWidget *candidate : list->findChildren<MessageRowWidget *>()) {
            const QRect onScreen(candidate->mapToGlobal(QPoint(0, 0)), candidate->size());
            if (candidate->isVisible() && candidate->rowLayout() && !candidate->rowLayout()->texts.isEmpty() &&
                viewport.contains(onScreen))
                found.append(candidate);
        }
        return found;
    };
    const QList<MessageRowWidget *> rows = shownRows();
    ASSERT_FALSE(rows.isEmpty());
    MessageRowWidget *textRow = rows.last();
    const QPoint inText = textRow->rowLayout()->texts.first().rect().center().toPoint();
    QContextMenuEvent press(QContextMenuEvent::Mouse, inText, textRow->mapToGlobal(inText));
    QApplication::sendEvent(textRow, &press);
    QPointer<QWidget> menu;
    ASSERT_TRUE(eventually([&] {
        menu = QApplication::activePopupWidget();
        return qobject_cast<QMenu *>(menu) && reachedTheScreen(menu);
    })) << describe(menu).toStdString();
    saveServerScreen(QStringLiteral("x11_context_menu"));
    menu->close();
    ASSERT_TRUE(eventually([&] { return !QApplication::activePopupWidget(); }));

    // The tooltip that names a link's target, from the message with a link.
    bool tipShown = false;
    for (int offset = 0; offset <= list->maxOffset() + 150 && !tipShown; offset += 150) {
        list->setOffset(std::min(offset, list->maxOffset()));
        drainEvents(50);
        for (MessageRowWidget *candidate : shownRows()) {
            for (int y = 0; y < candidate->height() && !tipShown; y += 4) {
                for (int x = 0; x < candidate->width() && !tipShown; x += 6) {
                    QHelpEvent help(QEvent::ToolTip, QPoint(x, y), candidate->mapToGlobal(QPoint(x, y)));
                    QApplication::sendEvent(candidate, &help);
                    tipShown = QToolTip::isVisible();
                }
            }
            if (tipShown)
                break;
        }
    }
    ASSERT_TRUE(tipShown) << "no message with a link in view";
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("example.org"))) << QToolTip::text().toStdString();
    QPointer<QWidget> tip;
    const bool tipOnScreen = eventually([&] {
        tip = shownTopLevel("QTipLabel");
        return reachedTheScreen(tip);
    });
    saveServerScreen(QStringLiteral("x11_link_tooltip"));
    ASSERT_TRUE(tipOnScreen) << describe(tip).toStdString() << " at " << (tip ? tip->x() : 0) << ","
                             << (tip ? tip->y() : 0);
    QToolTip::hideText();

    // The file chooser behind the composer's paper clip.
    clickComposer(QStringLiteral("nuvra_chat-composer-file-button"));
    QPointer<QWidget> chooser;
    ASSERT_TRUE(eventually([&] {
        chooser = shownTopLevel("QFileDialog");
        return reachedTheScreen(chooser);
    })) << describe(chooser).toStdString();
    saveServerScreen(QStringLiteral("x11_file_chooser"));
    // Its default button, disabled until a file is chosen, keeps a fill
    // near the dialog's surface, where its faded label stays readable.
    QPushButton *open = nullptr;
    for (QPushButton *button : chooser->findChildren<QPushButton *>()) {
        if (button->isDefault())
            open = button;
    }
    ASSERT_TRUE(open && !open->isEnabled());
    const QColor fill =
        meanColour(serverPixels(QRect(open->mapToGlobal(QPoint(0, 0)), open->size()).adjusted(3, 3, -3, -3)));
    const QPalette &palette = open->palette();
    EXPECT_LT(colourDistance(fill, palette.color(QPalette::Window)),
              colourDistance(fill, palette.color(QPalette::Disabled, QPalette::ButtonText)))
        << fill.name().toStdString();
    // The chooser has the keyboard, as it has once the user works in it.
    chooser->activateWindow();
    ASSERT_TRUE(eventually([&] { return chooser->isActiveWindow(); }));
    static_cast<QDialog *>(chooser.data())->reject();
    ASSERT_TRUE(eventually([&] { return !chooser || !chooser->isVisible(); }));
    // Closed, it gives the window the keyboard back, also with no window
    // manager to do it (this server has none): keys reach the window again.
    // Qt counts the window active again by itself; the server's keyboard is
    // what the keys follow.
    EXPECT_TRUE(eventually([&] { return shell->window()->isActiveWindow(); }));
    EXPECT_TRUE(eventually([&] { return serverKeyboardIn(shell->window()); }))
        << "the server's keyboard is in window " << serverKeyboardWindow();
}

// The composer's file chooser from the keyboard with no window manager: a
// file chosen (its name typed, with the chooser's completion list showing,
// or pasted), staged and sent. After the chooser and again after the send
// the server gives the window the keys, and inside it a control of the
// composer has them, so the next Tab or letter lands where the ring is.
TEST_F(Shell, AFileChosenStagedAndSentFromTheKeyboardKeepsTheKeysInTheWindow)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    openShell({1280, 800}, true, true);
    QWidget *top = shell->window();
    ASSERT_TRUE(eventually([&] { return serverKeyboardIn(top) && top->isActiveWindow(); }));
    tap(row(QStringLiteral("Bruno Lacerda")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(bruno) && composer() != nullptr; }));
    settle();
    ManualComposer *shown = composer();
    // The keys reach the window and a control of the composer that shows.
    const auto keysInComposer = [&] {
        QWidget *focused = QApplication::focusWidget();
        return serverKeyboardIn(top) && top->isActiveWindow() && focused && focused->isVisible() &&
               shown->isAncestorOf(focused);
    };
    const auto whereKeysGo = [&] {
        return "the server's keyboard is in window " + std::to_string(serverKeyboardWindow()) + " (the window's is " +
               std::to_string(top->winId()) + "), Qt's active window is " +
               (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className()
                                             : std::string("none")) +
               ", its keyboard on " + focusedName();
    };
    QTemporaryDir files;
    const struct {
        const char *what;
        bool typed;
    } cases[] = {{"typed", true}, {"pasted", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString fileName = QStringLiteral("topo-%1.txt").arg(QString::fromLatin1(c.what));
        const QString path = files.filePath(fileName);
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(2048, 'x'));
        }
        auto *fileButton = composerPart<QAbstractButton>(QStringLiteral("nuvra_chat-composer-file-button"));
        ASSERT_NE(fileButton, nullptr);
        fileButton->setFocus(Qt::TabFocusReason);
        QTest::keyClick(fileButton, Qt::Key_Return);
        QPointer<QWidget> chooser;
        ASSERT_TRUE(eventually([&] {
            chooser = shownTopLevel("QFileDialog");
            return reachedTheScreen(chooser);
        })) << describe(chooser).toStdString();
        // The user works in the chooser: it has the keys.
        chooser->activateWindow();
        ASSERT_TRUE(eventually([&] { return serverKeyboardIn(chooser) && chooser->isActiveWindow(); }));
        auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setFocus(Qt::TabFocusReason);
        if (c.typed)
            QTest::keyClicks(name, path);
        else
            name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
        ASSERT_TRUE(eventually([&] { return shown->stagedAttachment().has_value(); }));
        EXPECT_TRUE(eventually(keysInComposer)) << whereKeysGo();
        settle();
        saveServerScreen(QStringLiteral("x11_file_staged_keyboard_") + QLatin1String(c.what));

        auto *send = composerPart<QAbstractButton>(QStringLiteral("nuvra_chat-composer-send-button"));
        ASSERT_TRUE(eventually([&] { return send && send->isVisible() && send->isEnabled(); }));
        send->setFocus(Qt::TabFocusReason);
        QTest::keyClick(send, Qt::Key_Return);
        ASSERT_TRUE(eventually([&] {
            return shownMessage([&](const NuvraChatMessage &m) { return m.mediaJson.contains(fileName); }) &&
                   !shown->isSending() && !shown->stagedAttachment();
        }));
        auto *field = composerPart<QWidget>(QStringLiteral("nuvra_chat-manual-composer-field"));
        EXPECT_TRUE(eventually([&] { return keysInComposer() && field->hasFocus(); })) << whereKeysGo();
        settle();
        saveServerScreen(QStringLiteral("x11_file_sent_keyboard_") + QLatin1String(c.what));
    }
}

// A notice that slid out leaves nothing of itself on the panes below it:
// what the server shows there is what the panes paint. The AI pane is
// checked signed in (its conversation) and signed out (its sign-in page, an
// opaque page that a repaint of the pane alone leaves out).
class ShellNotice : public Shell
{
protected:
    void expectNoticeLeavesNoTrail(const QString &screenName)
    {
        openShell({1280, 800}, false, true);
        tap(row(QStringLiteral("Climbing crew")));
        ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing); }));
        settle();
        AppSnackBars::showError(QStringLiteral("Could not send the message"));
        QList<CustomSnackBarOverlay *> shown;
        ASSERT_TRUE(eventually([&] {
            shown = shownNotices();
            return shown.size() == 1 && shown.first()->presence() == 1.0;
        }));
        QPointer<CustomSnackBarOverlay> presenter = shown.first();
        QWidget *top = shell->window();
        const QRect bar(presenter->mapTo(top, QPoint(0, 0)), presenter->size());
        saveServerScreen(screenName + QStringLiteral("_shown"));
        SnackBarCenter::instance().dismiss();
        ASSERT_TRUE(eventually([&] { return !presenter || !presenter->isVisible(); }));
        // The panes under the bar as the server shows them, against a fresh
        // painting of the window there.
        const auto matches = [&] {
            const QImage painted = top->grab(bar).toImage().convertToFormat(QImage::Format_RGB32);
            const QImage onServer = serverPixels(QRect(top->mapToGlobal(bar.topLeft()), bar.size()));
            return !painted.isNull() && sharePixelsAlike(painted, onServer) > 0.99;
        };
        const bool clean = eventually(matches);
        saveServerScreen(screenName + QStringLiteral("_gone"));
        EXPECT_TRUE(clean) << "pixels of the notice stay on the server";
    }
};

TEST_F(ShellNotice, ANoticeThatHidesLeavesNoStripesOnARealXServer)
{
    expectNoticeLeavesNoTrail(QStringLiteral("x11_notice"));
}

TEST_F(ShellNotice, ANoticeLeavesNoTrailOnTheSignInPageOfTheAiPane)
{
    runTask(backendClient->signOut());
    expectNoticeLeavesNoTrail(QStringLiteral("x11_notice_signed_out"));
}

// A chat closed with a tap on its row while one pane of the yard was
// collapsed: with no chat the yard shows both panes again, and the pane that
// opens is painted where the chat's timeline was. The reported fault: with
// the AI pane collapsed and signed out, its sign-in page (a page that fills
// its own background) opened over the old timeline and the server went on
// showing the timeline's scroll bar and composer right of "No chat selected".
struct DeselectCase {
    const char *name;
    NuvraChatNavYardLayoutMode collapsed;
    bool signedIn;
};

class ShellDeselect : public Shell, public ::testing::WithParamInterface<DeselectCase>
{
};

TEST_P(ShellDeselect, AChatClosedWithAPaneCollapsedLeavesNothingOfItsTimelineOnARealXServer)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const DeselectCase c = GetParam();
    if (!c.signedIn)
        runTask(backendClient->signOut());
    openShell({1280, 800}, false, true);
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing) && composer() != nullptr; }));
    auto *frame = shell->findChild<NuvraChatShellFrame *>();
    ASSERT_TRUE(frame && frame->yard());
    Yard *yard = frame->yard();
    // What a double tap on a pane does: the chat keeps the mode as its own.
    yard->setCurrentChatMode(c.collapsed);
    YardPane *hidden = c.collapsed == NuvraChatNavYardLayoutMode::chatOnly ? yard->rightPane() : yard->leftPane();
    ASSERT_TRUE(eventually([&] { return yard->currentMode() == c.collapsed && hidden->opacity() == 0; }));
    settle();
    saveServerScreen(QStringLiteral("x11_deselect_%1_before").arg(QLatin1String(c.name)));

    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] {
        return !controller->selectedChatId() && shell->timeline()->areaView() == MessageAreaView::NoChatSelected &&
               yard->currentMode() == NuvraChatNavYardLayoutMode::both && yard->leftPane()->opacity() == 1 &&
               yard->rightPane()->opacity() == 1;
    }));
    QWidget *top = shell->window();
    ThemedText *text = nullptr;
    for (auto *placeholder : shell->timeline()->findChildren<PanePlaceholder *>()) {
        if (placeholder->isVisible())
            text = placeholder->findChild<ThemedText *>();
    }
    ASSERT_NE(text, nullptr);
    // Right of "No chat selected" to the yard's edge, its whole height: the
    // rest of the empty timeline pane, the divider and the AI pane.
    const QRect yardArea(yard->mapTo(top, QPoint(0, 0)), yard->size());
    const int from = text->mapTo(top, text->rect().center()).x() + text->sizeHint().width() / 2 + 8;
    const QRect area(QPoint(from, yardArea.top()), yardArea.bottomRight());
    ASSERT_GT(area.width(), yard->rightPane()->width());
    const auto shownAsPainted = [&] {
        const QImage painted = top->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage onServer = serverPixels(QRect(top->mapToGlobal(area.topLeft()), area.size()));
        return !painted.isNull() && sharePixelsAlike(painted, onServer) > 0.99;
    };
    const bool clean = eventually(shownAsPainted);
    const QString screen = QStringLiteral("x11_deselect_%1").arg(QLatin1String(c.name));
    saveServerScreen(screen);
    saveScreen(top->grab(area).toImage(), screen + QStringLiteral("_painted"));
    EXPECT_TRUE(clean) << "the server shows something else than the window paints right of \"No chat selected\"";
    // The pane that opened shows its content, not the yard's bare colour.
    QWidget *opened =
        (c.collapsed == NuvraChatNavYardLayoutMode::chatOnly ? yard->rightPane() : yard->leftPane())->content();
    EXPECT_TRUE(opened && opened->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Panes, ShellDeselect,
    ::testing::Values(DeselectCase{"ai_collapsed_signed_out", NuvraChatNavYardLayoutMode::chatOnly, false},
                      DeselectCase{"ai_collapsed_signed_in", NuvraChatNavYardLayoutMode::chatOnly, true},
                      DeselectCase{"timeline_collapsed_signed_out", NuvraChatNavYardLayoutMode::aiOnly, false}),
    [](const ::testing::TestParamInfo<DeselectCase> &info) { return std::string(info.param.name); });

// The tests run on an X server of their own, whatever display the caller
// has: the platform is xcb, not the offscreen one.
int main(int argc, char **argv)
{
    nuvra_chat::testing::PrivateXServer server;
    if (!server.start()) {
        std::fprintf(stderr, "No X server for the test: %s\n", qPrintable(server.error()));
        return 1;
    }
    qputenv("DISPLAY", server.display().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    const QTemporaryDir cacheHome;
    if (cacheHome.isValid())
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleMock(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
