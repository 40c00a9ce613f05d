// The whole shell from the keyboard: where the keyboard goes back after
// searches, a sign-in, the layout's changes and the link's return.

#include "shell_keyboard_fixture.h"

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
    ASSERT_NO_FATAL_FAILURE(expectTheKeyboardOnTheLinkButtons());
    signInByTheMailedLinkAndTypeInThePrompt();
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
