// The whole app from the keyboard alone on a real X server, once with no
// window manager and once under openbox. The keys come from the server
// (XTest, through xdotool), as a user's do: a keyboard the server hands to no
// window, or a window whose widgets missed their activation, shows as what
// the user meets, keys that change nothing. After each step the walk asks
// the server where its keyboard is (its input focus must be the window of
// the control the app names) and the app which control has the keys, and it
// saves the screen as the server shows it (`import -window root`), the ring
// on that control.

#include "app_scenario.h"

#include "support/nuvra_chat_test_support.h"
#include "support/nuvra_chat_x_server.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>

namespace test_keyboard_walk
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

enum class WindowManager { none, openbox };

const QString chatList = QStringLiteral("nuvra_chat-chat-nav-list");
const QString chatRow = QStringLiteral("nuvra_chat-chat-nav-item-");
const QString messageList = QStringLiteral("nuvra_chat-message-timeline-list");
const QString messageRow = QStringLiteral("nuvra_chat-message-timeline-row-");
const QString searchField = QStringLiteral("nuvra_chat-bottom-search-input");
const QString fileButton = QStringLiteral("nuvra_chat-composer-file-button");
const QString pendingFile = QStringLiteral("nuvra_chat-pending-attachment");
const QString replyPreview = QStringLiteral("nuvra_chat-composer-reply-preview");
const QString notice = QStringLiteral("nuvra_chat-snack-bar-overlay");
const QString pdfPage = QStringLiteral("nuvra_chat-pdf-preview");
const QString pdfPages = QStringLiteral("nuvra_chat-pdf-preview-view");
const QString emailField = QStringLiteral("nuvra_chat-cloud-email-field");
const QString consentBox = QStringLiteral("nuvra_chat-cloud-privacy-checkbox");
const QString signInButton = QStringLiteral("nuvra_chat-cloud-operation-sign-in-button");
const QString linkButtons = QStringLiteral("nuvra_chat-cloud-operation-");
const QString promptField = QStringLiteral("nuvra_chat-ai-prompt-field");
const QString summarise = QStringLiteral("nuvra_chat-ai-empty-action-summary");
const QString scheduleButton = QStringLiteral("nuvra_chat-ai-schedule-footer-button-");
const QString routineSheet = QStringLiteral("nuvra_chat-routine-settings-form");
const QString setRoutine = QStringLiteral("nuvra_chat-routine-set-row");
// Qt's own file dialog: its file name field.
const QString chooserField = QStringLiteral("fileNameEdit");

const QString climbing = QStringLiteral("120363000000000001@g.us");
const QString chiara = QStringLiteral("491555010003@s.whatsapp.net");
const QString address = QStringLiteral("walker@example.com");

QString composerOf(const QString &chatId)
{
    return QStringLiteral("nuvra_chat-manual-composer-") + chatId;
}

// Where the keys go: the control the app's active window gives them to (an
// empty name when none) and the windows involved, as the server numbers them.
struct Keyboard {
    QString identity;
    QString name;
    QString controlWindow;
    QString serverWindow;
};

class KeyboardWalk : public AppScenario, public ::testing::WithParamInterface<WindowManager>
{
protected:
    void SetUp() override
    {
        AppScenario::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // scripts/bootstrap installs them.
        for (const char *tool : {"xdotool", "import", "openbox"}) {
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                << tool << " is not installed";
        }
        ASSERT_TRUE(m_server.start()) << m_server.error().toStdString();
        m_x = xcb_connect(qPrintable(m_server.display()), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_x)) << "no connection to " << m_server.display().toStdString();
        if (GetParam() == WindowManager::openbox)
            startOpenbox();
        if (HasFatalFailure())
            return;

        // The file the chooser picks, in the home folder it opens in.
        QFile notes(dir.filePath(QStringLiteral("home/walk-notes.txt")));
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("Notes for the walk\n");
        notes.close();
        // A desktop that has no program for links and places: the one
        // question the app asks it answers with none.
        const QString tools = dir.filePath(QStringLiteral("desktop-tools"));
        ASSERT_TRUE(QDir().mkpath(tools));
        QFile query(tools + QStringLiteral("/xdg-mime"));
        ASSERT_TRUE(query.open(QIODevice::WriteOnly));
        query.write("#!/bin/sh\nexit 0\n");
        query.close();
        query.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        setAppVariable(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        setAppVariable(QStringLiteral("DISPLAY"), m_server.display());
        setAppVariable(QStringLiteral("PATH"), tools + QLatin1Char(':') + qEnvironmentVariable("PATH"));
        setAppVariable(QStringLiteral("BROWSER"), QString());
        startBackend();
        useDriver();
        captureAppLog();
    }

    void TearDown() override
    {
        AppScenario::TearDown();
        if (m_openbox.state() != QProcess::NotRunning) {
            m_openbox.terminate();
            m_openbox.waitForFinished(nuvra_chat::testing::defaultWaitMs);
        }
        if (m_x)
            xcb_disconnect(m_x);
        m_x = nullptr;
    }

    QString windowManagerName() const
    {
        return GetParam() == WindowManager::openbox ? QStringLiteral("openbox") : QStringLiteral("no_wm");
    }

    // A window named in a property of another (none: 0).
    xcb_window_t windowIn(xcb_window_t window, xcb_atom_t property)
    {
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(m_x, xcb_get_property(m_x, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t named = 0;
        if (reply && xcb_get_property_value_length(reply) == sizeof(xcb_window_t))
            named = *static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
        std::free(reply);
        return named;
    }

    // A window manager runs on the screen: the root names its check window,
    // which names itself.
    bool windowManagerRuns()
    {
        static const char name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, sizeof name - 1, name), nullptr);
        if (!atom)
            return false;
        const xcb_atom_t check = atom->atom;
        std::free(atom);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;
        const xcb_window_t window = windowIn(root, check);
        return window != 0 && windowIn(window, check) == window;
    }

    void startOpenbox()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_server.display());
        environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        m_openbox.setProcessEnvironment(environment);
        m_openbox.setProcessChannelMode(QProcess::MergedChannels);
        m_openbox.setStandardOutputFile(dir.filePath(QStringLiteral("openbox.log")));
        m_openbox.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(m_openbox.waitForStarted(nuvra_chat::testing::defaultWaitMs));
        ASSERT_TRUE(eventually([&] { return windowManagerRuns() || m_openbox.state() == QProcess::NotRunning; }));
        ASSERT_TRUE(windowManagerRuns()) << "openbox did not take the screen";
    }

    // Runs one of the desktop's tools on the walk's display.
    bool runTool(const QString &program, const QStringList &arguments)
    {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_server.display());
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(program, arguments);
        if (!tool.waitForStarted(nuvra_chat::testing::defaultWaitMs) ||
            !tool.waitForFinished(nuvra_chat::testing::defaultWaitMs)) {
            tool.kill();
            tool.waitForFinished(nuvra_chat::testing::defaultWaitMs);
            return false;
        }
        return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    // Keys pressed on the server's keyboard, one after another ("ctrl+shift+f Return").
    void press(const QString &keys)
    {
        ASSERT_TRUE(runTool(QStringLiteral("xdotool"),
                            QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")} +
                                keys.split(QLatin1Char(' '))))
            << "xdotool key " << keys.toStdString();
    }

    void typeText(const QString &text)
    {
        ASSERT_TRUE(runTool(QStringLiteral("xdotool"),
                            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), text}))
            << "xdotool type " << text.toStdString();
    }

    // The screen as the server shows it.
    void saveScreen(const QString &step)
    {
        const QString file =
            nuvra_chat::testing::screenFilePath(QStringLiteral("walk_%1_%2").arg(windowManagerName(), step));
        EXPECT_TRUE(runTool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file}))
            << file.toStdString();
    }

    xcb_window_t serverKeyboardWindow()
    {
        xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr);
        const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return focus;
    }

    Keyboard keyboard()
    {
        Keyboard keys;
        keys.identity = drive({QStringLiteral("focused-id")});
        const qsizetype space = keys.identity.indexOf(QLatin1Char(' '));
        keys.name = space < 0 ? QString() : keys.identity.mid(space + 1);
        keys.controlWindow = keys.name.isEmpty() ? QString() : drive({QStringLiteral("window"), keys.name});
        keys.serverWindow = QString::number(serverKeyboardWindow());
        return keys;
    }

    // The keys reach this control (or one whose name starts so): the app
    // gives them to it and the server to its window.
    bool keysAt(const QString &name, bool prefix = false)
    {
        const Keyboard keys = keyboard();
        return (prefix ? keys.name.startsWith(name) : keys.name == name) && !keys.controlWindow.isEmpty() &&
               keys.controlWindow == keys.serverWindow;
    }

    std::string whereKeysAre()
    {
        const Keyboard keys = keyboard();
        const auto marks = [&](const QString &rows) {
            const QStringList shownRows = column(rows);
            return "the mark on \"" + current(rows).toStdString() + "\", shown from \"" +
                   shownRows.value(0).toStdString() + "\" to \"" + shownRows.value(shownRows.size() - 1).toStdString() +
                   "\"";
        };
        return "the app gives keys to \"" + keys.name.toStdString() + "\" (window " + keys.controlWindow.toStdString() +
               "), the server to window " + keys.serverWindow.toStdString() + "\nchats: " + marks(chatRow) +
               "\nmessages: " + marks(messageRow) + "\nshown: " + drive({QStringLiteral("names")}).toStdString();
    }

    QString text(const QString &name) { return drive({QStringLiteral("text"), name}); }
    bool shown(const QString &name) { return drive({QStringLiteral("shown"), name}) == QLatin1String("yes"); }
    QString current(const QString &prefix) { return drive({QStringLiteral("current"), prefix}); }
    QStringList column(const QString &prefix)
    {
        return drive({QStringLiteral("column"), prefix}).split(QLatin1Char('\t'), Qt::SkipEmptyParts);
    }
    // The mark is on the top (or the bottom) one of the rows shown.
    bool markAtEnd(const QString &prefix, bool top)
    {
        const QStringList rows = column(prefix);
        const QString marked = current(prefix);
        return !rows.isEmpty() && !marked.isEmpty() && marked == (top ? rows.first() : rows.last());
    }

    // One key and the wait for what it moved (the keyboard, or the mark).
    bool pressAndSee(const QString &key, const std::function<QString()> &state)
    {
        const QString before = state();
        press(key);
        return !HasFatalFailure() && eventually([&] { return state() != before; });
    }

    // Tab (or Shift+Tab) until the keys reach the control.
    void tabTo(const QString &name, bool backwards = false, bool prefix = false)
    {
        for (int step = 0; step < 80; ++step) {
            if (keysAt(name, prefix))
                return;
            ASSERT_TRUE(pressAndSee(backwards ? QStringLiteral("shift+Tab") : QStringLiteral("Tab"),
                                    [&] { return drive({QStringLiteral("focused-id")}); }))
                << "Tab moved nothing; " << whereKeysAre();
        }
        FAIL() << "Tab never reached " << name.toStdString() << "; " << whereKeysAre();
    }

    // The message list's mark on the message with this id: End, then Up.
    void markMessage(const QString &messageId)
    {
        press(QStringLiteral("End"));
        ASSERT_TRUE(eventually([&] { return markAtEnd(messageRow, false); })) << whereKeysAre();
        for (int step = 0; step < 40; ++step) {
            if (current(messageRow).contains(messageId))
                return;
            ASSERT_TRUE(pressAndSee(QStringLiteral("Up"), [&] { return current(messageRow); }))
                << "Up moved nothing from " << current(messageRow).toStdString();
        }
        FAIL() << "no message " << messageId.toStdString() << " above the newest";
    }

    // Home in the messages, until the chat's oldest message has the mark:
    // older messages load as the top comes near, and Home goes on to them.
    void markTheOldestMessage(const QString &oldestId)
    {
        for (int step = 0; step < 5 && !current(messageRow).contains(oldestId); ++step) {
            press(QStringLiteral("Home"));
            ASSERT_TRUE(eventually([&] {
                const QString marked = current(messageRow);
                return marked.contains(oldestId) || (!marked.isEmpty() && column(messageRow).value(0) != marked);
            })) << whereKeysAre();
        }
    }

    // Typed into the chat search from its shortcut, and Enter.
    void openChatFromTheSearch(const QString &query)
    {
        press(QStringLiteral("ctrl+shift+f"));
        typeText(query);
        press(QStringLiteral("Return"));
    }

    qint64 routines()
    {
        auto db = openCache();
        if (!db)
            return -1;
        const qint64 n =
            count(*db, QStringLiteral("SELECT COUNT(*) AS n FROM ai_workbench_messages WHERE is_routine = 1"));
        db->close();
        return n;
    }

    nuvra_chat::testing::PrivateXServer m_server;
    xcb_connection_t *m_x = nullptr;
    QProcess m_openbox;
};

// One step of the walk: what the user types, and what must hold then (the
// issue's item it shows, 0 for a way there). The screen is saved once it
// holds, or when the wait for it ends.
struct Step {
    const char *name;
    int item;
    std::function<void()> keys;
    std::function<bool()> holds;
};

TEST_P(KeyboardWalk, EveryControlAnswersTheKeysTheServerSends)
{
    startApp();
    ASSERT_TRUE(chatListCached());
    // The chats come from the cache at once; the bar's search comes with the
    // sidecar, which a busy machine may still be starting (keys typed before
    // it reach the chat list instead).
    ASSERT_TRUE(whileTheAppWorks(QStringLiteral("the search in the bottom bar"), [&] { return shown(searchField); }));
    const QString place = QStringLiteral("No program on this computer opens this place");
    const QString link = QStringLiteral("No program on this computer opens this link");
    const std::vector<Step> steps = {
        {"start", 0, [] {}, [&] { return keysAt(chatList) && !column(chatRow).isEmpty(); }},
        {"chat_list_end", 9, [&] { press(QStringLiteral("End")); },
         [&] { return keysAt(chatList) && markAtEnd(chatRow, false); }},
        {"chat_list_home", 9, [&] { press(QStringLiteral("Home")); },
         [&] { return keysAt(chatList) && markAtEnd(chatRow, true); }},
        {"chat_search_opens_a_chat", 0, [&] { openChatFromTheSearch(QStringLiteral("Climbing")); },
         [&] { return shown(composerOf(climbing)) && keysAt(draftField); }},
        // The shortcut again: the last query is selected and typing replaces it.
        {"chat_search_shortcut_selects_the_query", 7,
         [&] {
             press(QStringLiteral("ctrl+shift+f"));
             typeText(QStringLiteral("Climbing c"));
         },
         [&] { return keysAt(searchField) && text(searchField) == QLatin1String("Climbing c"); }},
        {"enter_on_the_open_chat_found", 12, [&] { press(QStringLiteral("Return")); },
         [&] { return shown(composerOf(climbing)) && keysAt(draftField); }},
        {"search_ended", 0, [&] { press(QStringLiteral("Escape")); },
         [&] { return text(searchField).isEmpty() && keysAt(draftField); }},
        {"shift_tab_from_the_composer", 6, [&] { press(QStringLiteral("shift+Tab")); },
         [&] { return keysAt(messageList) && !current(messageRow).isEmpty(); }},
        {"messages_end", 9, [&] { press(QStringLiteral("End")); },
         [&] { return keysAt(messageList) && markAtEnd(messageRow, false); }},
        {"messages_home", 9, [&] { markTheOldestMessage(QStringLiteral("m001")); },
         [&] { return keysAt(messageList) && markAtEnd(messageRow, true); }},
        // Back to the composer with a message's reactions in sight: Shift+Tab
        // passes them by, to the marked message.
        {"shift_tab_passes_the_reactions_by", 6,
         [&] {
             press(QStringLiteral("Escape"));
             ASSERT_TRUE(eventually([&] { return keysAt(draftField); })) << whereKeysAre();
             ASSERT_TRUE(shown(QStringLiteral("nuvra_chat-message-reaction-badge")));
             press(QStringLiteral("shift+Tab"));
         },
         [&] { return keysAt(messageList) && !current(messageRow).isEmpty(); }},
        {"enter_on_a_place_nothing_opens", 11,
         [&] {
             markMessage(QStringLiteral("m019"));
             press(QStringLiteral("Return"));
         },
         [&] { return text(notice) == place && keysAt(messageList); }},
        {"enter_on_a_link_nothing_opens", 11,
         [&] {
             markMessage(QStringLiteral("m021"));
             press(QStringLiteral("Return"));
         },
         [&] { return text(notice) == link && keysAt(messageList); }},
        {"menu_from_the_keyboard", 5, [&] { press(QStringLiteral("Menu")); },
         [&] { return drive({QStringLiteral("popup")}) == QLatin1String("Reply"); }},
        {"enter_chooses_reply", 5, [&] { press(QStringLiteral("Return")); },
         [&] { return shown(replyPreview) && drive({QStringLiteral("popup")}) == QLatin1String("none"); }},
        {"message_search_down_reaches_the_found", 8,
         [&] {
             press(QStringLiteral("ctrl+f"));
             typeText(QStringLiteral("coffee"));
             press(QStringLiteral("Down"));
         },
         [&] { return keysAt(messageList) && current(messageRow).contains(QLatin1String("m003")); }},
        {"message_search_shortcut_selects_the_query", 7,
         [&] {
             press(QStringLiteral("ctrl+f"));
             typeText(QStringLiteral("restaurant"));
         },
         [&] { return keysAt(searchField) && text(searchField) == QLatin1String("restaurant"); }},
        {"message_search_enter_shows_the_found", 8, [&] { press(QStringLiteral("Return")); },
         [&] {
             return text(searchField).isEmpty() && keysAt(messageList) &&
                    current(messageRow).contains(QLatin1String("m007"));
         }},
        {"file_chooser", 1,
         [&] {
             press(QStringLiteral("Escape"));
             ASSERT_TRUE(eventually([&] { return keysAt(draftField); })) << whereKeysAre();
             tabTo(fileButton);
             press(QStringLiteral("Return"));
         },
         [&] { return keysAt(chooserField); }},
        {"file_staged", 1,
         [&] {
             typeText(QStringLiteral("walk-notes.txt"));
             press(QStringLiteral("Return"));
         },
         [&] { return shown(pendingFile) && (keysAt(draftField) || keysAt(fileButton)); }},
        {"file_sent", 1,
         [&] {
             tabTo(sendButton);
             press(QStringLiteral("Return"));
         },
         [&] { return !shown(pendingFile) && keysAt(draftField); }},
        {"typing_after_the_send", 1, [&] { typeText(QStringLiteral("walked on")); },
         [&] { return keysAt(draftField) && text(draftField) == QLatin1String("walked on"); }},
        {"draft_cleared", 0, [&] { press(QStringLiteral("ctrl+a BackSpace")); },
         [&] { return keysAt(draftField) && text(draftField).isEmpty(); }},
        {"chat_search_opens_another_chat", 0, [&] { openChatFromTheSearch(QStringLiteral("Chiara")); },
         [&] { return shown(composerOf(chiara)) && keysAt(draftField); }},
        {"search_ended_again", 0, [&] { press(QStringLiteral("Escape")); },
         [&] { return text(searchField).isEmpty() && keysAt(draftField); }},
        {"pdf_pages_have_the_keyboard", 10,
         [&] {
             press(QStringLiteral("shift+Tab"));
             ASSERT_TRUE(eventually([&] { return keysAt(messageList); })) << whereKeysAre();
             markMessage(QStringLiteral("m010"));
             press(QStringLiteral("Return"));
         },
         [&] { return keysAt(pdfPages); }},
        {"pdf_closed", 0, [&] { press(QStringLiteral("Escape")); },
         [&] { return !shown(pdfPage) && (keysAt(messageList) || keysAt(draftField)); }},
        {"email_sent_keyboard_on_the_link_buttons", 3,
         [&] {
             tabTo(emailField);
             typeText(address);
             tabTo(consentBox);
             press(QStringLiteral("space"));
             ASSERT_TRUE(eventually([&] {
                 return drive({QStringLiteral("enabled"), signInButton}) == QLatin1String("yes");
             }));
             tabTo(emailField, true);
             press(QStringLiteral("Return"));
         },
         [&] { return keysAt(linkButtons, true); }},
        {"signed_in_keyboard_in_the_prompt", 3, [&] { ASSERT_EQ(runSecondStart({awaitMailedSignInLink(address)}), 0); },
         [&] { return keysAt(promptField); }},
        {"summarise_keeps_the_keyboard_in_the_prompt", 2,
         [&] {
             tabTo(summarise, true);
             press(QStringLiteral("Return"));
             ASSERT_TRUE(eventually([&] { return !shown(summarise); })) << whereKeysAre();
             typeText(QStringLiteral("w"));
         },
         [&] { return keysAt(promptField) && text(promptField) == QLatin1String("w"); }},
        {"routine_sheet", 0,
         [&] {
             press(QStringLiteral("BackSpace"));
             ASSERT_TRUE(eventually([&] { return !column(scheduleButton).isEmpty(); })) << backendLog().toStdString();
             tabTo(scheduleButton, true, true);
             press(QStringLiteral("Return"));
         },
         [&] { return shown(routineSheet); }},
        {"set_routine_keeps_the_keyboard", 4,
         [&] {
             tabTo(setRoutine);
             press(QStringLiteral("space"));
             // The change is stored before the switch takes input again.
             ASSERT_TRUE(eventually([&] { return routines() == 1; }));
         },
         [&] {
             return keysAt(setRoutine) && drive({QStringLiteral("enabled"), setRoutine}) == QLatin1String("yes");
         }},
        {"routine_sheet_closed", 0, [&] { press(QStringLiteral("Escape")); },
         [&] { return !shown(routineSheet) && keysAt(promptField); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.keys();
        if (HasFatalFailure()) {
            saveScreen(QString::fromLatin1(step.name));
            return;
        }
        const bool held = eventually(step.holds);
        saveScreen(QString::fromLatin1(step.name));
        ASSERT_TRUE(held) << "step " << step.name << " (item " << step.item << "): " << whereKeysAre() << "\n"
                          << appEndReport();
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, KeyboardWalk, ::testing::Values(WindowManager::none, WindowManager::openbox),
                         [](const ::testing::TestParamInfo<WindowManager> &info) {
                             return info.param == WindowManager::openbox ? std::string("UnderOpenbox")
                                                                         : std::string("WithNoWindowManager");
                         });

} // namespace

} // namespace test_keyboard_walk
