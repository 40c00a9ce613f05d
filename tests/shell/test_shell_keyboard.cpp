// The whole shell from the keyboard: Tab round the window, the message
// list's cursor, the keyboard's way back after searches, sheets and sends.

#include "shell_fixture.h"

#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"

#include <QMenu>
#include <QPainter>
#include <functional>

namespace
{

QString stopName(const QWidget *widget)
{
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + widget->objectName();
}

// The pictures of a round of stops, one under the other.
QImage stacked(const QList<QImage> &pictures)
{
    int width = 0;
    int height = 0;
    for (const QImage &picture : pictures) {
        width = std::max(width, picture.width());
        height += picture.height() + 6;
    }
    QImage sheet(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int y = 0;
    for (const QImage &picture : pictures) {
        painter.drawImage(0, y, picture);
        y += picture.height() + 6;
    }
    return sheet;
}

} // namespace

class ShellKeyboard : public Shell
{
protected:
    struct Round {
        QList<QPointer<QWidget>> stops;
        QStringList names;
        // Stops whose picture gains no ring when they have the focus.
        QStringList withoutRing;
        QStringList outOfSight;
        bool cameBack = false;
    };

    // Presses Tab (or Shift+Tab) from the focused control until the focus
    // is back there, and looks at every stop on the way: it is in sight, and
    // the area around it takes the ring's colour while it has the focus.
    // With `until`, the round ends at the first stop it accepts.
    Round tabRound(bool forward, const QString &screenName, const std::function<bool(QWidget *)> &until = {})
    {
        Round round;
        QWidget *start = QApplication::focusWidget();
        QList<QImage> pictures;
        QWidget *previous = nullptr;
        QRect previousArea;
        QImage previousFocused;
        for (int press = 0; press < 120; ++press) {
            QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                            forward ? Qt::NoModifier : Qt::ShiftModifier);
            drainEvents(20);
            QWidget *now = QApplication::focusWidget();
            if (!now)
                break;
            // A line of text with links takes Tab link by link: one stop.
            if (now == previous)
                continue;
            if (previous) {
                const QImage unfocused = shell->grab(previousArea).toImage();
                if (pixelsTurnedPrimary(previousFocused, unfocused) < 12)
                    round.withoutRing.append(stopName(previous));
                pictures.append(previousFocused);
            }
            if (now == start) {
                round.cameBack = true;
                break;
            }
            if (until && until(now)) {
                round.stops.append(now);
                round.names.append(stopName(now));
                break;
            }
            if (now->visibleRegion().isEmpty())
                round.outOfSight.append(stopName(now));
            round.stops.append(now);
            round.names.append(stopName(now));
            previous = now;
            previousArea = QRect(now->mapTo(shell.get(), QPoint(0, 0)), now->size()).adjusted(-12, -12, 12, 12);
            previousFocused = shell->grab(previousArea).toImage();
        }
        saveScreen(stacked(pictures), screenName);
        return round;
    }

    // The Ada Quist chat (reactions under two messages) beside an AI answer
    // with its Copy and Insert, the composer's field holding the keyboard.
    void openChatWithAnAnswer(QSize size = {1400, 900})
    {
        openShell(size);
        tap(row(QStringLiteral("Ada Quist")));
        ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
        AnalysisPaneController &pane = shell->aiPane()->controller();
        ASSERT_TRUE(eventually([&] { return pane.conversationChatId() == ada; }));
        ASSERT_TRUE(runTask(pane.generate(AiWorkbenchMode::summary)).has_value());
        ASSERT_TRUE(eventually([&] {
            return shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-reply-insert-button")) != nullptr;
        }));
        settle();
    }
};

// The keyboard goes round the whole window in the order it shows its
// controls: the top bar, the chat list, the messages, the composer, the
// yard's divider, the AI pane and the bottom bar, and back to the start.
// It never stops in a row the message list keeps out of sight, every stop
// shows a ring, and Shift+Tab takes the same way back.
TEST_F(ShellKeyboard, TabAndShiftTabGoRoundEveryControlInReadingOrderShowingARing)
{
    openChatWithAnAnswer();
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_NE(field, nullptr);
    field->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(field->hasFocus());

    const Round forward = tabRound(true, QStringLiteral("shell_tab_round_forward"));
    const auto names = forward.names.join(QStringLiteral("\n  ")).toStdString();
    ASSERT_TRUE(forward.cameBack) << "Tab is caught; stops:\n  " << names;
    EXPECT_TRUE(forward.withoutRing.isEmpty())
        << "no ring on: " << forward.withoutRing.join(QStringLiteral(", ")).toStdString() << "\nstops:\n  " << names;
    EXPECT_TRUE(forward.outOfSight.isEmpty())
        << "out of sight: " << forward.outOfSight.join(QStringLiteral(", ")).toStdString();
    // Every part of the window is on the way, in the order the window shows
    // them (from the field: the composer's tools and its end, then to the
    // right, then the bottom bar, round to the top bar and down the left).
    const QStringList landmarks{
        QStringLiteral("nuvra_chat-composer-media-button"),    QStringLiteral("nuvra_chat-composer-emoji-toggle"),
        QStringLiteral("nuvra_chat-composer-mic-button"),      QStringLiteral("nuvra_chat-yard-divider"),
        QStringLiteral("nuvra_chat-ai-conversation"),          QStringLiteral("nuvra_chat-reply-insert-button"),
        QStringLiteral("nuvra_chat-ai-context-label"),         QStringLiteral("nuvra_chat-ai-prompt-field"),
        QStringLiteral("nuvra_chat-ai-action-summary"),        QStringLiteral("nuvra_chat-message-filter-button"),
        QStringLiteral("nuvra_chat-bottom-search-input"),      QStringLiteral("nuvra_chat-ai-session-more-button"),
        QStringLiteral("nuvra_chat-top-app-bar-title-toggle"), QStringLiteral("nuvra_chat-chat-nav-list"),
        QStringLiteral("nuvra_chat-message-timeline-list"),    QStringLiteral("nuvra_chat-message-reaction-badge"),
    };
    qsizetype at = -1;
    for (const QString &landmark : landmarks) {
        qsizetype found = at + 1;
        while (found < forward.names.size() && !forward.names.at(found).endsWith(QLatin1Char(' ') + landmark))
            ++found;
        EXPECT_LT(found, forward.names.size()) << landmark.toStdString() << " not in its place; stops:\n  " << names;
        at = found;
    }

    // Back: the same controls in the opposite order, also those that only
    // show while the keyboard is in their pane (the AI prompt's row of
    // tasks). Only a control of the composer that shows while its field has
    // the keyboard may be passed by.
    const Round backward = tabRound(false, QStringLiteral("shell_tab_round_backward"));
    ASSERT_TRUE(backward.cameBack) << "Shift+Tab is caught; stops:\n  "
                                   << backward.names.join(QStringLiteral("\n  ")).toStdString();
    EXPECT_TRUE(backward.withoutRing.isEmpty())
        << "no ring on: " << backward.withoutRing.join(QStringLiteral(", ")).toStdString();
    QList<QPointer<QWidget>> forwardShared;
    for (const QPointer<QWidget> &stop : forward.stops) {
        if (backward.stops.contains(stop))
            forwardShared.append(stop);
    }
    QList<QPointer<QWidget>> backwardReversed(backward.stops.crbegin(), backward.stops.crend());
    EXPECT_EQ(forwardShared, backwardReversed);
    // Nor a message's reactions: Tab reaches them from their message only.
    for (const QPointer<QWidget> &stop : forward.stops) {
        if (!backward.stops.contains(stop)) {
            EXPECT_TRUE(stop && (composer()->isAncestorOf(stop) ||
                                 stop->objectName() == QLatin1String("nuvra_chat-message-reaction-badge")))
                << "passed by: " << stopName(stop).toStdString();
        }
    }
}

// Signed out of the AI account, the AI pane is its sign-in page: its field,
// consent and links are stops with a ring like every other, and the
// bottom bar's sign-in button too, filled with the ring's own colour once
// there is an address and the consent.
TEST_F(ShellKeyboard, TheAiSignInPageTakesPartInTheRound)
{
    openSignInPageWithAnAddress();
    if (HasFatalFailure())
        return;
    QPointer<QWidget> signIn;
    ASSERT_TRUE(eventually([&] {
        for (QWidget *button :
             shell->findChildren<QWidget *>(QStringLiteral("nuvra_chat-cloud-operation-sign-in-button"))) {
            if (button->isVisible() && button->isEnabled())
                signIn = button;
        }
        return signIn != nullptr;
    }));
    settle();
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    field->setFocus(Qt::MouseFocusReason);
    const Round forward = tabRound(true, QStringLiteral("shell_tab_round_signed_out"));
    const auto names = forward.names.join(QStringLiteral("\n  ")).toStdString();
    ASSERT_TRUE(forward.cameBack) << "Tab is caught; stops:\n  " << names;
    EXPECT_TRUE(forward.stops.contains(signIn)) << names;
    EXPECT_TRUE(forward.withoutRing.isEmpty())
        << "no ring on: " << forward.withoutRing.join(QStringLiteral(", ")).toStdString() << "\nstops:\n  " << names;
    EXPECT_TRUE(forward.outOfSight.isEmpty())
        << "out of sight: " << forward.outOfSight.join(QStringLiteral(", ")).toStdString();
}

// The message list is one stop: its cursor's message shows the ring, Tab
// and Shift+Tab leave it for the controls around it, and Escape goes back
// to typing.
TEST_F(ShellKeyboard, TheMessageListShowsTheFocusAndLetsItGo)
{
    openChatWithAnAnswer();
    auto *list = shell->findChild<NuvraChatVirtualList *>(QStringLiteral("nuvra_chat-message-timeline-list"));
    auto *messages = shell->findChild<MessageTimelineList *>();
    auto *nav = shell->chatNav();
    ASSERT_TRUE(list && messages && nav);
    nav->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(nav, Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus());
    ASSERT_TRUE(messages->cursorKey().has_value());
    MessageRowWidget *current = messages->rowWidget(*messages->cursorKey());
    ASSERT_TRUE(current && current->isKeyboardCurrent());
    saveScreen(shell.get(), QStringLiteral("shell_message_list_focus_ring"));
    // Page keys scroll it and keep the cursor.
    const int offset = list->offset();
    QTest::keyClick(list, Qt::Key_PageUp);
    EXPECT_TRUE(eventually([&] { return list->offset() != offset; }));
    EXPECT_TRUE(list->hasFocus() && messages->cursorKey().has_value());

    QTest::keyClick(list, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(nav->hasFocus());
    current = messages->rowWidget(*messages->cursorKey());
    EXPECT_FALSE(current && current->isKeyboardCurrent());
    QTest::keyClick(nav, Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Tab);
    QWidget *after = QApplication::focusWidget();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, list);
    EXPECT_FALSE(after->visibleRegion().isEmpty()) << stopName(after).toStdString();

    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_Escape);
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("back to typing"));
    EXPECT_EQ(composer()->draftText(), QStringLiteral("back to typing"));
}

// With no pointer event on the way: a chat is opened from the chat list, a
// picture from the messages (Escape gives the keyboard back to them), and
// a message is answered through the Menu key's Reply.
TEST_F(ShellKeyboard, TheKeyboardAloneOpensAPictureAndRepliesToAMessage)
{
    openShell();
    ChatNav *nav = shell->chatNav();
    nav->setFocus(Qt::TabFocusReason);
    ChatNavRowWidget *adaRow = row(QStringLiteral("Ada Quist"));
    ASSERT_NE(adaRow, nullptr);
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down}) {
        for (int press = 0; press < 40 && !(adaRow = row(QStringLiteral("Ada Quist")))->isKeyboardCurrent(); ++press)
            QTest::keyClick(nav, key);
    }
    ASSERT_TRUE(row(QStringLiteral("Ada Quist"))->isKeyboardCurrent());
    QTest::keyClick(nav, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_TRUE(eventually([&] { return field && field->hasFocus(); })) << "the keyboard is on " << focusedName();
    settle();

    // Back from the composer (past the reactions under the last messages).
    auto *list = shell->findChild<NuvraChatVirtualList *>(QStringLiteral("nuvra_chat-message-timeline-list"));
    auto *messages = shell->findChild<MessageTimelineList *>();
    ASSERT_TRUE(list && messages);
    for (int press = 0; press < 8 && !list->hasFocus(); ++press)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(list->hasFocus()) << "the keyboard is on " << focusedName();
    const auto cursorMessage = [&]() -> const NuvraChatMessage * {
        for (const MessageTimelineRowEntry &entry : messages->rowEntries()) {
            if (messages->cursorKey() == entry.rowKey)
                return entry.message;
        }
        return nullptr;
    };
    // Up to the first picture.
    for (int press = 0; press < 20 && !(cursorMessage() && cursorMessage()->type == QLatin1String("image")); ++press)
        QTest::keyClick(list, Qt::Key_Up);
    ASSERT_TRUE(cursorMessage() && cursorMessage()->type == QLatin1String("image"));
    const QString pictureId = cursorMessage()->id;
    QTest::keyClick(list, Qt::Key_Return);
    QWidget *viewer = nullptr;
    ASSERT_TRUE(eventually([&] {
        viewer = shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-media-viewer"));
        return viewer && viewer->isVisible() && shownLayer();
    }));
    saveScreen(shell.get(), QStringLiteral("shell_keyboard_opens_a_picture"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(shell.get())->topLayer() == nullptr; }));
    ASSERT_TRUE(eventually([&] { return list->hasFocus(); }));
    MessageRowWidget *current = messages->rowWidget(*messages->cursorKey());
    EXPECT_TRUE(current && current->isKeyboardCurrent()) << "the cursor shows again after the viewer";

    // The Menu key offers the message's actions, opened on the first,
    // Reply, so that Enter chooses it.
    QTest::keyClick(list, Qt::Key_Menu);
    QMenu *menu = nullptr;
    ASSERT_TRUE(eventually([&] { return (menu = messages->cursorMenu()) && menu->isVisible(); }));
    QStringList offered;
    for (QAction *action : menu->actions())
        offered.append(action->text());
    EXPECT_EQ(offered, (QStringList{QStringLiteral("Reply"), QStringLiteral("Copy"), QStringLiteral("Open")}));
    ASSERT_EQ(menu->activeAction(), menu->actions().first());
    saveScreen(shell.get(), QStringLiteral("shell_keyboard_message_menu"));
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] {
        const auto reply = composer()->activeReplyTo();
        return reply && reply->messageId == pictureId;
    }));
    ASSERT_TRUE(eventually([&] { return field->hasFocus(); }));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("What a view"));
    EXPECT_EQ(composer()->draftText(), QStringLiteral("What a view"));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_keyboard_replies"));
}

// The keyboard comes back where it was when a search ends with Escape.
TEST_F(ShellKeyboard, EscapeFromASearchGivesTheKeyboardBack)
{
    openChatWithAnAnswer();
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_NE(field, nullptr);
    field->setFocus(Qt::TabFocusReason);
    QTest::keyClick(field, Qt::Key_F, Qt::ControlModifier);
    auto *search = shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-bottom-search-input"));
    ASSERT_TRUE(search && search->hasFocus());
    QTest::keyClicks(search, QStringLiteral("rain"));
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_TRUE(search->text().isEmpty());
    ASSERT_TRUE(eventually([&] { return field->hasFocus(); })) << "the keyboard is on " << focusedName();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ok"));
    EXPECT_EQ(composer()->draftText(), QStringLiteral("ok"));
}

// A staged file sent with Enter on the send button: the button and the
// file's card go, and the keyboard comes back to the composer's field, not
// to the next control of the window.
TEST_F(ShellKeyboard, SendingAFileFromTheKeyboardLeavesItInTheComposer)
{
    openShell({1400, 900}, true);
    tap(row(QStringLiteral("Bruno Lacerda")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(bruno) && composer() != nullptr; }));
    ManualComposer *shown = composer();
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_NE(field, nullptr);
    QTemporaryDir files;
    ASSERT_TRUE(dropNewFileOn(shown, files, QStringLiteral("topo-notes.txt"), 2048));
    ASSERT_TRUE(eventually([&] { return shown->stagedAttachment().has_value(); }));
    auto *send = composerPart<QAbstractButton>(QStringLiteral("nuvra_chat-composer-send-button"));
    ASSERT_TRUE(eventually([&] { return send && send->isVisible() && send->isEnabled(); }));
    send->setFocus(Qt::TabFocusReason);
    QTest::keyClick(send, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] {
        return shownMessage([](const NuvraChatMessage &m) { return m.mediaJson.contains("topo-notes.txt"); }) &&
               !shown->isSending() && !shown->stagedAttachment();
    }));
    ASSERT_TRUE(eventually([&] { return field->hasFocus(); })) << "the keyboard is on " << focusedName();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("sent"));
    EXPECT_EQ(composer()->draftText(), QStringLiteral("sent"));
}

// Enter in the field while the runtime is slow to answer: the field is
// disabled until the send ends, and Qt gives the keyboard to the next
// control meanwhile. Refused or sent, the keyboard comes back to the field,
// so the next keys type on.
TEST_F(ShellKeyboard, ASlowSendFromTheKeyboardGivesTheFieldTheKeyboardBack)
{
    openShell({1400, 900}, true);
    tap(row(QStringLiteral("Bruno Lacerda")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(bruno) && composer() != nullptr; }));
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_NE(field, nullptr);
    const struct {
        const char *what;
        int status;
        QByteArray body;
        QString draftAfter; // what the field holds once the send ended
    } cases[] = {
        {"refused", 500, R"({"error":"WhatsApp is not connected"})", QStringLiteral("slow one")},
        {"sent", 200, {}, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ManualComposer *shown = composer();
        if (c.body.isEmpty()) {
            server.clearReplies();
            server.setReplyDelay("POST", QStringLiteral("/messages/send"), std::chrono::milliseconds(1500));
        } else {
            fake_sidecar::FakeReply held{c.status, "application/json", c.body, false, {}};
            held.holdBodyAfter = 0;
            server.setReply("POST", "/messages/send", held);
        }
        shown->setDraftText(QString());
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(field, QStringLiteral("slow one"));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(eventually([&] { return shown->isSending(); }));
        EXPECT_FALSE(field->hasFocus()) << "the disabled field keeps the keyboard";
        if (!c.body.isEmpty()) {
            ASSERT_TRUE(eventually([&] { return server.heldBodyCount() > 0; }));
            server.releaseHeldBodies();
        }
        ASSERT_TRUE(eventually([&] { return !shown->isSending() && shown->draftText() == c.draftAfter; }));
        ASSERT_TRUE(eventually([&] { return field->hasFocus(); })) << "the keyboard is on " << focusedName();
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("!"));
        EXPECT_EQ(shown->draftText(), c.draftAfter + QStringLiteral("!"));
        saveScreen(shell.get(), QStringLiteral("shell_keyboard_after_slow_send_") + QLatin1String(c.what));
    }
    server.setReplyDelay("POST", QStringLiteral("/messages/send"), std::chrono::milliseconds(0));
}

// Space on a focused Rephrase: the composer's controls are disabled while
// the draft is rephrased (here it fails), and the keyboard comes back to the composer
// afterwards, not to the next control of the window (the divider, where
// the next Space would open the layout dialog).
TEST_F(ShellKeyboard, RephrasingFromTheKeyboardLeavesItInTheComposer)
{
    // Signed out of the AI account, the request fails at once.
    runTask(backendClient->signOut());
    openShell();
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
    ManualComposer *shown = composer();
    shown->setDraftText(QStringLiteral("see you at six"));
    auto *rephrase = composerPart<QAbstractButton>(QStringLiteral("nuvra_chat-composer-rephrase-button"));
    ASSERT_TRUE(eventually([&] { return rephrase && rephrase->isVisible() && rephrase->isEnabled(); }));
    rephrase->setFocus(Qt::TabFocusReason);
    QTest::keyClick(rephrase, Qt::Key_Space);
    ASSERT_TRUE(eventually([&] { return !shown->isRephrasing() && rephrase->isEnabled(); }));
    settle();
    QWidget *focused = QApplication::focusWidget();
    EXPECT_TRUE(focused && shown->isAncestorOf(focused)) << "the keyboard is on " << focusedName();
    saveScreen(shell.get(), QStringLiteral("shell_keyboard_after_rephrase"));
}

// The e-mail sign-in from the keyboard: the bar's buttons are made anew at
// every step, and the keyboard stays with them (Enter on "Sign in" leaves
// it on the row that offers "Back" and "Resend link"); once the link signs
// in and the row is empty, the AI prompt has it.
TEST_F(ShellKeyboard, TheEmailSignInKeepsTheKeyboardAndEndsInThePrompt)
{
    openSignInPageWithAnAddress();
    if (HasFatalFailure())
        return;
    const auto shown = [&](const char *key) -> AppActionButton * {
        for (auto *button : shell->bottomBar()->findChildren<AppActionButton *>(QString::fromLatin1(key))) {
            if (button->isVisible() && button->isEnabled())
                return button;
        }
        return nullptr;
    };
    ASSERT_TRUE(eventually([&] { return shown("nuvra_chat-cloud-operation-sign-in-button") != nullptr; }));
    AppActionButton *signIn = shown("nuvra_chat-cloud-operation-sign-in-button");
    signIn->setFocus(Qt::TabFocusReason);
    QTest::keyClick(signIn, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return shell->cloudSignIn().isCheckingEmail(); }));
    ASSERT_TRUE(eventually([&] {
        QWidget *focused = QApplication::focusWidget();
        return focused && focused->objectName().startsWith(QLatin1String("nuvra_chat-cloud-operation-"));
    })) << "the keyboard is on "
        << focusedName();

    const auto link = backend->lastSignInLink(QStringLiteral("mia@example.com"));
    ASSERT_TRUE(link.has_value());
    runTask(backendClient->handleSignInLink(QUrl(*link)));
    ASSERT_TRUE(eventually([&] { return shell->cloudSignIn().isSignedIn(); }));
    ASSERT_TRUE(eventually([&] {
        QWidget *focused = QApplication::focusWidget();
        return focused && focused->objectName() == QLatin1String("nuvra_chat-ai-prompt-field");
    })) << "the keyboard is on "
        << focusedName();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("what next"));
    auto *prompt = qobject_cast<QPlainTextEdit *>(QApplication::focusWidget());
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->toPlainText(), QStringLiteral("what next"));
}

// In chat search the chats found are the field's results: Down hands the
// keyboard to the first of them, Enter in the field opens it.
TEST_F(ShellKeyboard, DownAndEnterInTheChatSearchReachTheChatsFound)
{
    openShell();
    ChatNav *nav = shell->chatNav();
    nav->setFocus(Qt::TabFocusReason);
    QTest::keyClick(nav, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    auto *search = shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-bottom-search-input"));
    ASSERT_TRUE(search && search->hasFocus());
    QTest::keyClicks(search, QStringLiteral("Bruno"));
    QTest::keyClick(search, Qt::Key_Down);
    ASSERT_TRUE(eventually([&] { return nav->hasFocus(); })) << "the keyboard is on " << focusedName();
    ChatNavRowWidget *bruno = row(QStringLiteral("Bruno Lacerda"));
    ASSERT_TRUE(bruno && bruno->isKeyboardCurrent());
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_chat_search_results_from_the_keyboard"));

    search->setFocus(Qt::TabFocusReason);
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(::bruno); }));
}

// Crossing 750 px rebuilds the body, both ways; the keyboard stays where it
// was (in the composer made anew, its caret where it was), so what is typed
// next lands there.
TEST_F(ShellKeyboard, TheFocusStaysWhereItWasAcrossTheWideLayoutsEdge)
{
    openChatWithAnAnswer();
    const struct {
        const char *focus;
        bool inComposer;
    } cases[] = {
        {"nuvra_chat-manual-composer-field", true},
        {"nuvra_chat-ai-prompt-field", false},
        {"nuvra_chat-chat-nav-list", false},
    };
    const auto focusedNow = [] {
        QWidget *focused = QApplication::focusWidget();
        return focused ? focused->objectName().toStdString() : std::string("nothing");
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.focus);
        const QString name = QString::fromLatin1(c.focus);
        auto *control = shell->findChild<QWidget *>(name);
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        if (c.inComposer) {
            QTest::keyClicks(control, QStringLiteral("see you"));
            // The caret goes back between the words.
            for (int i = 0; i < 4; ++i)
                QTest::keyClick(control, Qt::Key_Left);
        }
        for (const QSize size : {QSize(700, 900), QSize(1400, 900)}) {
            const bool wide = size.width() >= 750;
            shell->resize(size);
            ASSERT_TRUE(eventually([&] { return shell->frame()->isWide() == wide; }));
            QWidget *focused = QApplication::focusWidget();
            ASSERT_TRUE(focused && focused->objectName() == name) << "the focus is on " << focusedNow();
            saveScreen(shell.get(),
                       QStringLiteral("shell_focus_kept_%1_%2").arg(name.section(u'-', 1), wide ? "wide" : "narrow"));
            if (c.inComposer)
                QTest::keyClicks(focused, wide ? QStringLiteral("2") : QStringLiteral("1"));
        }
        if (c.inComposer) {
            // Typed in the narrow and again in the wide layout, at the caret.
            EXPECT_EQ(composer()->draftText(), QStringLiteral("see12 you"));
        }
    }
    // Typing in the AI prompt after both crossings lands in the prompt.
    auto *prompt = shell->findChild<QPlainTextEdit *>(QStringLiteral("nuvra_chat-ai-prompt-field"));
    prompt->setFocus(Qt::TabFocusReason);
    shell->resize(700, 900);
    ASSERT_TRUE(eventually([&] { return !shell->frame()->isWide(); }));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("what next"));
    EXPECT_EQ(prompt->toPlainText(), QStringLiteral("what next"));
}

// Insert hands the AI's text to the composer and the keyboard with it, so
// the answer can be edited or sent at once.
TEST_F(ShellKeyboard, InsertGivesTheComposerTheKeyboard)
{
    openChatWithAnAnswer();
    auto *insert = shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-reply-insert-button"));
    ASSERT_NE(insert, nullptr);
    insert->setFocus(Qt::TabFocusReason);
    QTest::keyClick(insert, Qt::Key_Space);
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_TRUE(eventually([&] { return !composer()->draftText().isEmpty(); }));
    ASSERT_TRUE(eventually([&] { return field->hasFocus(); }));
    const QString inserted = composer()->draftText();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(" Thanks!"));
    EXPECT_EQ(composer()->draftText(), inserted + QStringLiteral(" Thanks!"));
    saveScreen(shell.get(), QStringLiteral("shell_insert_gives_the_composer_the_keyboard"));
}

// The "Filter AI Chat" sheet opened from the keyboard rings its first
// option, "All", with the ring clear of its count; opened with the mouse it
// shows no ring.
TEST_F(ShellKeyboard, TheAiChatFilterSheetRingsAllClearOfItsCount)
{
    openShell();
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing); }));
    auto *button = shell->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-ai-chat-filter-button"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(eventually([&] { return button->isActive(); }));
    const auto allOption = [&] {
        FilterOptionTile *all = nullptr;
        EXPECT_TRUE(eventually([&] {
            OverlayLayer *layer = shownLayer();
            all =
                layer ? layer->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-All")) : nullptr;
            return all && all->hasFocus();
        }));
        return all;
    };

    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    FilterOptionTile *all = allOption();
    ASSERT_NE(all, nullptr);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_ai_chat_filter_sheet_from_the_keyboard"));
    const QImage focused = all->grab().toImage();
    QTest::keyClick(all, Qt::Key_Tab);
    ASSERT_FALSE(all->hasFocus());
    const QImage unfocused = all->grab().toImage();
    EXPECT_GE(pixelsTurnedPrimary(focused, unfocused), 12) << "a ring";
    // The count is the rightmost ink of the row: it ends clear of the ring,
    // and shows the same with the ring as without.
    const QRgb background = unfocused.pixel(unfocused.width() - 2, unfocused.height() / 2);
    int countEnd = 0;
    for (int y = 8; y < unfocused.height() - 8; ++y) {
        for (int x = unfocused.width() - 1; x > countEnd; --x) {
            if (unfocused.pixel(x, y) != background) {
                countEnd = x;
                break;
            }
        }
    }
    EXPECT_GT(countEnd, unfocused.width() / 2);
    EXPECT_LE(countEnd, unfocused.width() - 6) << "the count reaches under the ring";
    const QRect count(countEnd - 24, 8, 25, unfocused.height() - 16);
    EXPECT_EQ(focused.copy(count), unfocused.copy(count)) << "the ring crosses the count";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(shell.get())->topLayer() == nullptr; }));

    QTest::mouseClick(button, Qt::LeftButton);
    all = allOption();
    ASSERT_NE(all, nullptr);
    EXPECT_LT(pixelsTurnedPrimary(all->grab().toImage(), unfocused), 12) << "a ring after a click";
}

// The app opens the chat left open with its composer's field holding the
// keyboard, so typing goes on after a kept draft (or starts the message);
// with no chat open the chat list has it, so the arrows and Enter pick one.
TEST_F(ShellKeyboard, TheChatLeftOpenHasTheKeyboardInItsComposerAtStartAndWithoutOneTheChatList)
{
    const struct {
        std::optional<QString> open;
        QString kept;
        QString typed;
        QString screen;
    } cases[] = {
        {ada, QStringLiteral("see you"), QStringLiteral(" soon"), QStringLiteral("shell_start_keyboard_after_draft")},
        {ada, QString(), QStringLiteral("hi"), QStringLiteral("shell_start_keyboard_in_empty_composer")},
        {std::nullopt, QString(), QString(), QStringLiteral("shell_start_keyboard_in_chat_list")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.screen.toStdString());
        {
            NuvraChatNavRepository stored(cache.db());
            runTask(stored.setComposerDraftForChat(ada, c.kept));
            runTask(stored.selectChat(c.open));
        }
        openShell();
        if (c.open) {
            ASSERT_TRUE(eventually([&] { return showsMessagesOf(*c.open) && composer() != nullptr; }));
            auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
            ASSERT_NE(field, nullptr);
            ASSERT_TRUE(eventually([&] { return field->hasFocus(); })) << "the keyboard is on " << focusedName();
            settle();
            saveScreen(shell.get(), c.screen);
            QTest::keyClicks(QApplication::focusWidget(), c.typed);
            EXPECT_EQ(composer()->draftText(), c.kept + c.typed);
        } else {
            ChatNav *list = shell->chatNav();
            ASSERT_TRUE(eventually([&] { return list->hasFocus(); })) << "the keyboard is on " << focusedName();
            ASSERT_NE(row(QStringLiteral("Ada Quist")), nullptr);
            settle();
            saveScreen(shell.get(), c.screen);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
            ASSERT_TRUE(list->keyboardIndex().has_value());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            ASSERT_TRUE(eventually([&] {
                auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
                return controller->selectedChatId() && field && field->hasFocus();
            })) << "the keyboard is on "
                << focusedName();
        }
        closeShell();
    }
}

// The link drops while a chat is open (the phone's connection is being
// made again) and comes back: the composer, the search row and the AI
// prompt go with it and come back. The keyboard rests on the window
// meanwhile, on no control (Space would set one off), and goes back where
// it was: the new composer's field (on after what was typed), the message
// list on its message (the list stays, and may keep it meanwhile), the
// search field with what was typed into it, the AI prompt.
TEST_F(ShellKeyboard, TheKeyboardGoesBackWhereItWasWhenTheLinkComesBack)
{
    openChatWithAnAnswer();
    const QString fieldName = QStringLiteral("nuvra_chat-manual-composer-field");
    const auto setLink = [&](const char *state, bool canSend) {
        server.data().auth["state"] = state;
        server.data().auth["can_send"] = canSend;
        server.data().account["auth_state"] = state;
        server.data().account["can_send"] = canSend;
        server.pushEvent(
            Json{{"type", "auth.state"}, {"auth", server.data().auth}, {"account", server.data().account}});
    };
    const QString listName = QStringLiteral("nuvra_chat-message-timeline-list");
    const QString searchName = QStringLiteral("nuvra_chat-bottom-search-input");
    const QString cases[] = {fieldName, listName, searchName, QStringLiteral("nuvra_chat-ai-prompt-field")};
    QString typed;
    std::optional<QString> cursorBefore;
    for (const QString &where : cases) {
        SCOPED_TRACE(where.toStdString());
        QWidget *control = where == fieldName ? composerPart<QWidget>(where) : shell->findChild<QWidget *>(where);
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(eventually([&] { return control->isVisible(); }));
        control->setFocus(Qt::MouseFocusReason);
        if (where == listName) {
            // The cursor off the newest message, where the list puts it.
            auto *messages = shell->findChild<MessageTimelineList *>();
            const auto atNewest = [&] {
                return !messages->cursorKey() || messages->cursorKey() == messages->rowEntries().front().rowKey;
            };
            for (int press = 0; press < 4 && atNewest(); ++press)
                QTest::keyClick(control, Qt::Key_Up);
            cursorBefore = messages->cursorKey();
            ASSERT_FALSE(atNewest());
        } else {
            QTest::keyClicks(control, QStringLiteral("abc"));
        }
        if (where == fieldName)
            typed += QStringLiteral("abc");
        ASSERT_TRUE(control->hasFocus());
        const QPointer<ManualComposer> before = composer();

        setLink("connecting", false);
        ASSERT_TRUE(eventually([&] { return !auth->snapshot().isConnected() && composer() == nullptr; }));
        // The messages stay while the link is down, and so may the keyboard
        // in them; what the composer's going posted has been delivered.
        ASSERT_TRUE(deliverPostedEvents());
        QWidget *meanwhile = QApplication::focusWidget();
        EXPECT_TRUE(!meanwhile || meanwhile == shell->window() || (where == listName && meanwhile == control))
            << "the keyboard is on " << focusedName();
        setLink("connected", true);
        ASSERT_TRUE(eventually([&] { return composer() != nullptr && composer() != before; }));
        if (where == fieldName) {
            ASSERT_TRUE(eventually([&] {
                auto *field = composerPart<QWidget>(fieldName);
                return field && field->hasFocus();
            })) << "the keyboard is on "
                << focusedName();
            settle();
            saveScreen(shell.get(), QStringLiteral("shell_keyboard_back_in_composer_after_the_link"));
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("d"));
            typed += QStringLiteral("d");
            EXPECT_EQ(composer()->draftText(), typed);
        } else {
            ASSERT_TRUE(eventually([&] {
                QWidget *now = QApplication::focusWidget();
                return now && now->objectName() == where;
            })) << "the keyboard is on "
                << focusedName();
        }
        // The search typed just before the link dropped, not yet searched
        // for then, is still there and searched for.
        if (where == searchName) {
            EXPECT_EQ(qobject_cast<QLineEdit *>(control)->text(), QStringLiteral("abc"));
            EXPECT_TRUE(eventually([&] { return controller->messageSearchQuery() == QStringLiteral("abc"); }));
        }
        if (where == listName) {
            auto *messages = shell->findChild<MessageTimelineList *>();
            EXPECT_EQ(messages->cursorKey(), cursorBefore);
            MessageRowWidget *current = messages->rowWidget(*cursorBefore);
            EXPECT_TRUE(current && current->isKeyboardCurrent());
            settle();
            saveScreen(shell.get(), QStringLiteral("shell_keyboard_back_in_messages_after_the_link"));
        }
    }
}

// The composer takes Tab in the order a message is written, whatever its
// field holds: the field, its tools and the action row, then what sends the
// draft, and on to the divider beside it. Shift+Tab comes the same way back,
// and every stop shows a ring.
TEST_F(ShellKeyboard, TheComposerTakesTabFromItsFieldThroughItsToolsToSend)
{
    openChatWithAnAnswer();
    const QString field = QStringLiteral("nuvra_chat-manual-composer-field");
    const QString divider = QStringLiteral("nuvra_chat-yard-divider");
    const QString media = QStringLiteral("nuvra_chat-composer-media-button");
    const QString file = QStringLiteral("nuvra_chat-composer-file-button");
    const QString emoji = QStringLiteral("nuvra_chat-composer-emoji-toggle");
    const QString mic = QStringLiteral("nuvra_chat-composer-mic-button");
    const QString send = QStringLiteral("nuvra_chat-composer-send-button");
    const struct {
        QString draft;
        QStringList between; // the stops after the field, before the divider
        QString screen;
    } cases[] = {
        {QString(), {media, file, emoji, mic}, QStringLiteral("composer_tab_order_empty")},
        {QStringLiteral("see you"),
         {media, file, emoji, QStringLiteral("nuvra_chat-composer-clear-draft-button"),
          QStringLiteral("nuvra_chat-composer-rephrase-button"), mic,
          QStringLiteral("nuvra_chat-composer-send-button")},
         QStringLiteral("composer_tab_order_with_text")},
    };
    const auto objectNames = [](const Round &round) {
        QStringList names;
        for (const QPointer<QWidget> &stop : round.stops)
            names.append(stop ? stop->objectName() : QStringLiteral("(gone)"));
        return names;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("draft \"" + c.draft.toStdString() + "\"");
        // The send button's ring is drawn inside its filled face in the
        // colour on it, which the ring check (towards the primary colour)
        // cannot see.
        const QStringList sendRingOnly = c.between.contains(send)
                                             ? QStringList{QStringLiteral("nuvra_chat::ComposerButton ") + send}
                                             : QStringList();
        composer()->setDraftText(c.draft);
        composerPart<ComposerDraftField>(field)->setFocus(Qt::TabFocusReason);
        settle();
        const Round forward = tabRound(true, c.screen + QStringLiteral("_forward"),
                                       [&](QWidget *w) { return w->objectName() == divider; });
        EXPECT_EQ(objectNames(forward), c.between + QStringList{divider});
        EXPECT_EQ(forward.withoutRing, sendRingOnly) << "no ring on: " << forward.withoutRing.join(", ").toStdString();
        QStringList back(c.between.crbegin(), c.between.crend());
        back.append(field);
        const Round backward = tabRound(false, c.screen + QStringLiteral("_backward"),
                                        [&](QWidget *w) { return w->objectName() == field; });
        EXPECT_EQ(objectNames(backward), back);
        EXPECT_EQ(backward.withoutRing, sendRingOnly)
            << "no ring on: " << backward.withoutRing.join(", ").toStdString();
    }
}

// A chat opened from the list, with Enter or with a click, is typed into at
// once: its composer's field has the keyboard.
TEST_F(ShellKeyboard, AChatOpenedFromTheListHandsTheKeyboardToItsComposer)
{
    openShell();
    ChatNav *nav = shell->chatNav();
    nav->setFocus(Qt::TabFocusReason);
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down}) {
        for (int press = 0; press < 40 && !row(QStringLiteral("Ada Quist"))->isKeyboardCurrent(); ++press)
            QTest::keyClick(nav, key);
    }
    ASSERT_TRUE(row(QStringLiteral("Ada Quist"))->isKeyboardCurrent());
    QTest::keyClick(nav, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
    const QString fieldName = QStringLiteral("nuvra_chat-manual-composer-field");
    ASSERT_TRUE(eventually([&] {
        auto *field = composerPart<ComposerDraftField>(fieldName);
        return field && field->hasFocus();
    })) << "the keyboard is on "
        << focusedName();
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_chat_opened_with_enter"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("on my way"));
    EXPECT_EQ(composer()->draftText(), QStringLiteral("on my way"));

    tap(row(QStringLiteral("Bruno Lacerda")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(bruno) && composer() != nullptr; }));
    ASSERT_TRUE(eventually([&] {
        auto *field = composerPart<ComposerDraftField>(fieldName);
        return field && field->hasFocus();
    })) << "the keyboard is on "
        << focusedName();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hi"));
    EXPECT_EQ(composer()->draftText(), QStringLiteral("hi"));
}

// A click into the message list, beside the messages, gives it the
// keyboard: Up and Down move its cursor from there as after Tab.
TEST_F(ShellKeyboard, AClickIntoTheMessageListLetsUpAndDownMoveItsCursor)
{
    openChatWithAnAnswer();
    auto *list = shell->findChild<NuvraChatVirtualList *>(QStringLiteral("nuvra_chat-message-timeline-list"));
    auto *messages = shell->findChild<MessageTimelineList *>();
    ASSERT_TRUE(list && messages);
    QWidget *viewport = list->viewport();
    std::optional<QPoint> beside;
    for (int y = 4; y < viewport->height() && !beside; y += 8) {
        for (int x = viewport->width() / 2; x < viewport->width() - 4 && !beside; x += 16) {
            if (!viewport->childAt(QPoint(x, y)))
                beside = QPoint(x, y);
        }
    }
    ASSERT_TRUE(beside.has_value());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, *beside);
    ASSERT_TRUE(eventually([&] { return list->hasFocus(); })) << "the keyboard is on " << focusedName();
    QTest::keyClick(list, Qt::Key_Up);
    ASSERT_TRUE(eventually([&] { return messages->cursorKey().has_value(); }));
    const QString first = *messages->cursorKey();
    MessageRowWidget *current = messages->rowWidget(first);
    EXPECT_TRUE(current && current->isKeyboardCurrent());
    QTest::keyClick(list, Qt::Key_Up);
    ASSERT_TRUE(messages->cursorKey().has_value());
    EXPECT_NE(*messages->cursorKey(), first);
    current = messages->rowWidget(*messages->cursorKey());
    EXPECT_TRUE(current && current->isKeyboardCurrent());
    saveScreen(shell.get(), QStringLiteral("shell_message_cursor_after_a_click"));
}
