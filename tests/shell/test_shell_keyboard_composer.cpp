// The whole shell from the keyboard: the composer's keyboard through
// sends, rephrases, insertions and chats opened.

#include "shell_keyboard_fixture.h"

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
