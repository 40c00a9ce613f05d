// The whole shell from the keyboard, after what the keys set off: searches
// that answer Enter and Down, lists that know Home and End, a chat opened
// again, a message's reactions, links with nothing to open them and the AI
// sign-in by e-mail.

#include "shell_fixture.h"

#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "utils/nuvra_chat_url_opener.h"

namespace
{

class ShellKeyboardActions : public Shell
{
protected:
    void TearDown() override
    {
        UrlOpener::shared().setLauncher({});
        Shell::TearDown();
    }

    MessageTimelineList *messages() const { return shell->findChild<MessageTimelineList *>(); }
    NuvraChatVirtualList *messageList() const
    {
        return shell->findChild<NuvraChatVirtualList *>(QStringLiteral("nuvra_chat-message-timeline-list"));
    }
    QLineEdit *searchField() const
    {
        return shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-bottom-search-input"));
    }
    QWidget *composerField() { return composerPart<QWidget>(QStringLiteral("nuvra_chat-manual-composer-field")); }

    // The message the keyboard cursor is on.
    const NuvraChatMessage *cursorMessage() const
    {
        for (const MessageTimelineRowEntry &entry : messages()->rowEntries()) {
            if (messages()->cursorKey() == entry.rowKey)
                return entry.message;
        }
        return nullptr;
    }

    // The row of a row key among the messages (-1: none).
    qsizetype rowOf(const std::optional<QString> &rowKey) const
    {
        const QList<MessageTimelineRowEntry> &rows = messages()->rowEntries();
        for (qsizetype index = 0; index < rows.size(); ++index) {
            if (rows.at(index).rowKey == rowKey)
                return index;
        }
        return -1;
    }

    // The cursor's message shows its ring, in sight.
    bool cursorShownInSight() const
    {
        if (!messages()->cursorKey())
            return false;
        MessageRowWidget *row = messages()->rowWidget(*messages()->cursorKey());
        return row && row->isKeyboardCurrent() && !row->visibleRegion().isEmpty();
    }

    // Up in the message list until the cursor is on a message that `wanted`
    // accepts.
    bool cursorUpTo(const std::function<bool(const NuvraChatMessage &)> &wanted)
    {
        for (int press = 0; press < 40; ++press) {
            if (const NuvraChatMessage *message = cursorMessage(); message && wanted(*message))
                return true;
            QTest::keyClick(messageList(), Qt::Key_Up);
        }
        return false;
    }

    // The keyboard on the chat list, on the entry of this chat.
    void chatListKeyboardOn(const QString &title)
    {
        ChatNav *nav = shell->chatNav();
        nav->setFocus(Qt::TabFocusReason);
        const auto current = [&] {
            ChatNavRowWidget *entry = nav->rowForTitle(title);
            return entry && entry->isKeyboardCurrent();
        };
        for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down}) {
            for (int press = 0; press < 80 && !current(); ++press)
                QTest::keyClick(nav, key);
        }
        ASSERT_TRUE(current());
    }

    bool composerFieldHasTheKeyboard()
    {
        QWidget *field = composerField();
        return field && field->hasFocus();
    }

    // Every notice shown from now on.
    void watchNotices()
    {
        QObject::connect(&SnackBarCenter::instance(), &SnackBarCenter::changed, &m_noticeWatch, [this] {
            if (const auto &current = SnackBarCenter::instance().current())
                notices.append(current->message);
        });
    }

    QStringList notices;

private:
    QObject m_noticeWatch;
};

} // namespace

// A search field that takes the keyboard from its shortcut holds the last
// query selected: what is typed next replaces it ("Climb", then "Bruno", is
// a search for "Bruno").
TEST_F(ShellKeyboardActions, ASearchShortcutSelectsTheLastQuerySoTypingReplacesIt)
{
    openShell();
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composerFieldHasTheKeyboard(); }));
    const struct {
        const char *what;
        QKeySequence shortcut;
        QString first;
        QString second;
    } cases[] = {
        {"chat search", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), QStringLiteral("Climb"),
         QStringLiteral("Bruno")},
        {"message search", QKeySequence(Qt::CTRL | Qt::Key_F), QStringLiteral("rain"), QStringLiteral("river")},
    };
    QLineEdit *search = searchField();
    ASSERT_NE(search, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString &query : {c.first, c.second}) {
            // From the composer, where the keyboard is between searches.
            composerField()->setFocus(Qt::TabFocusReason);
            QTest::keySequence(QApplication::focusWidget(), c.shortcut);
            ASSERT_TRUE(search->hasFocus()) << "the keyboard is on " << focusedName();
            EXPECT_EQ(search->selectedText(), search->text());
            QTest::keyClicks(search, query);
            EXPECT_EQ(search->text(), query);
            settle();
            saveScreen(shell.get(), QStringLiteral("shell_search_shortcut_%1_%2")
                                        .arg(QString::fromLatin1(c.what).replace(u' ', u'_'), query.toLower()));
        }
        QTest::keyClick(search, Qt::Key_Escape);
        ASSERT_TRUE(eventually([&] { return !shell->bottomBar()->isSearchActive(); }));
    }
}

// Enter opens a chat and never closes it: on the open chat's own entry, or
// on it as the first chat found, the chat stays open and its composer takes
// the keyboard. A click on the open chat's entry still closes it.
TEST_F(ShellKeyboardActions, EnterOnTheOpenChatKeepsItOpenAndAClickClosesIt)
{
    openShell();
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composerFieldHasTheKeyboard(); }));

    chatListKeyboardOn(QStringLiteral("Ada Quist"));
    QTest::keyClick(shell->chatNav(), Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return composerFieldHasTheKeyboard(); })) << "the keyboard is on " << focusedName();
    EXPECT_TRUE(showsMessagesOf(ada));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_enter_on_the_open_chat"));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(searchField()->hasFocus());
    QTest::keyClicks(searchField(), QStringLiteral("Ada Q"));
    QTest::keyClick(searchField(), Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return composerFieldHasTheKeyboard(); })) << "the keyboard is on " << focusedName();
    EXPECT_TRUE(showsMessagesOf(ada));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(eventually([&] { return !shell->bottomBar()->isSearchActive(); }));

    tap(row(QStringLiteral("Ada Quist")));
    EXPECT_TRUE(eventually([&] {
        return !controller->selectedChatId() && shell->timeline()->areaView() == MessageAreaView::NoChatSelected;
    }));
}

// Home and End go to the top and the bottom of the chat list and of the
// messages, with the ring there, in sight.
TEST_F(ShellKeyboardActions, HomeAndEndGoToTheTopAndTheBottomOfTheChatsAndTheMessages)
{
    openShell();
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing) && composer() != nullptr; }));
    settle();

    ChatNav *nav = shell->chatNav();
    const QList<ChatNavListEntry> &entries = nav->view().entries;
    std::optional<int> top;
    std::optional<int> bottom;
    for (int index = 0; index < entries.size(); ++index) {
        if (entries.at(index).isDivider())
            continue;
        top = index;
        if (!bottom)
            bottom = index;
    }
    ASSERT_TRUE(top && bottom && *top != *bottom);
    nav->setFocus(Qt::TabFocusReason);
    const auto entryShown = [&](int index) {
        ChatNavRowWidget *entry = nav->rowForEntry(index);
        return entry && entry->isKeyboardCurrent() && !entry->visibleRegion().isEmpty();
    };
    QTest::keyClick(nav, Qt::Key_Home);
    EXPECT_EQ(nav->keyboardIndex(), top);
    EXPECT_TRUE(eventually([&] { return entryShown(*top); }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_chat_list_home"));
    QTest::keyClick(nav, Qt::Key_End);
    EXPECT_EQ(nav->keyboardIndex(), bottom);
    EXPECT_TRUE(eventually([&] { return entryShown(*bottom); }));

    // The messages: newest at the bottom.
    NuvraChatVirtualList *list = messageList();
    list->setFocus(Qt::TabFocusReason);
    const QString oldest = messages()->rowEntries().back().rowKey;
    const QString newest = messages()->rowEntries().front().rowKey;
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_EQ(messages()->cursorKey(), oldest);
    EXPECT_TRUE(eventually([&] { return cursorShownInSight(); }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_messages_home"));
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(messages()->cursorKey(), newest);
    EXPECT_TRUE(eventually([&] { return cursorShownInSight(); }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_messages_end"));
}

// In a message search the messages found are the field's results, as the
// chats found are in chat search: Down hands the keyboard to the newest one
// found, Enter shows it in its chat among the others, the keyboard on it.
TEST_F(ShellKeyboardActions, DownAndEnterInAMessageSearchReachTheMessagesFound)
{
    openShell();
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composerFieldHasTheKeyboard(); }));
    const qsizetype all = messages()->rowEntries().size();
    const struct {
        const char *what;
        Qt::Key key;
        bool searchEnds;
    } cases[] = {{"down", Qt::Key_Down, false}, {"enter", Qt::Key_Return, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        composerField()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
        QLineEdit *search = searchField();
        ASSERT_TRUE(search->hasFocus());
        // Pressed before the typing has paused: the query goes at once.
        QTest::keyClicks(search, QStringLiteral("the"));
        QTest::keyClick(search, c.key);
        ASSERT_TRUE(eventually([&] { return messageList()->hasFocus() && cursorShownInSight(); }))
            << "the keyboard is on " << focusedName();
        const NuvraChatMessage *found = cursorMessage();
        ASSERT_NE(found, nullptr);
        const QString foundId = found->id;
        EXPECT_TRUE(found->text.contains(QLatin1String("the"), Qt::CaseInsensitive)) << found->text.toStdString();
        if (c.searchEnds) {
            ASSERT_TRUE(eventually([&] {
                return controller->messageSearchQuery().isEmpty() && messages()->rowEntries().size() == all &&
                       cursorMessage() && cursorMessage()->id == foundId;
            }));
            EXPECT_TRUE(search->text().isEmpty());
            EXPECT_TRUE(messageList()->hasFocus()) << "the keyboard is on " << focusedName();
        } else {
            EXPECT_EQ(controller->messageSearchQuery(), QStringLiteral("the"));
            EXPECT_LT(messages()->rowEntries().size(), all);
            // The newest found, nearest to the field.
            EXPECT_EQ(messages()->cursorKey(), messages()->rowEntries().front().rowKey);
        }
        settle();
        saveScreen(shell.get(), QStringLiteral("shell_message_search_%1_reaches_the_found").arg(c.what));
        if (!c.searchEnds) {
            search->setFocus(Qt::TabFocusReason);
            QTest::keyClick(search, Qt::Key_Escape);
            ASSERT_TRUE(eventually([&] { return controller->messageSearchQuery().isEmpty(); }));
        }
    }
}

// Shift+Tab from the composer reaches the message cursor, not a message's
// reactions: those are reached from their message with Tab, and Up and Down
// on them go back to moving the cursor.
TEST_F(ShellKeyboardActions, ShiftTabFromTheComposerReachesTheCursorAndTabTheCursorsReactions)
{
    openShell();
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composerFieldHasTheKeyboard(); }));
    settle();
    NuvraChatVirtualList *list = messageList();
    const auto badgeOfCursor = [&]() -> QWidget * {
        MessageRowWidget *current = messages()->cursorKey() ? messages()->rowWidget(*messages()->cursorKey()) : nullptr;
        auto *badge =
            current ? current->findChild<QWidget *>(QStringLiteral("nuvra_chat-message-reaction-badge")) : nullptr;
        return badge && badge->isVisible() ? badge : nullptr;
    };

    composerField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(composerField(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(list->hasFocus()) << "the keyboard is on " << focusedName();
    EXPECT_TRUE(cursorShownInSight());
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_shift_tab_from_the_composer"));
    // A message with reactions above the newest, so that Up and Down both
    // move from it.
    ASSERT_TRUE(cursorUpTo(
        [&](const NuvraChatMessage &) { return badgeOfCursor() != nullptr && rowOf(messages()->cursorKey()) > 0; }));
    const QString withReactions = *messages()->cursorKey();

    QTest::keyClick(list, Qt::Key_Tab);
    QWidget *badge = badgeOfCursor();
    ASSERT_TRUE(badge && badge->hasFocus()) << "the keyboard is on " << focusedName();
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_tab_from_a_message_to_its_reactions"));
    // Back to the message, and on past the reactions to the composer.
    QTest::keyClick(badge, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(list->hasFocus()) << "the keyboard is on " << focusedName();
    EXPECT_EQ(messages()->cursorKey(), withReactions);
    QTest::keyClick(list, Qt::Key_Tab);
    ASSERT_TRUE(badge->hasFocus());
    QTest::keyClick(badge, Qt::Key_Tab);
    QWidget *after = QApplication::focusWidget();
    ASSERT_TRUE(after && composer()->isAncestorOf(after)) << "the keyboard is on " << focusedName();
    // And from the composer back to the message, not its reactions.
    composerField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(composerField(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(list->hasFocus()) << "the keyboard is on " << focusedName();

    // Up and Down on the reactions move the cursor, the list taking the
    // keyboard back.
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Down}) {
        SCOPED_TRACE(key == Qt::Key_Up ? "up" : "down");
        // Row 0 is the newest; Up goes to older rows.
        for (int press = 0; press < 40 && rowOf(messages()->cursorKey()) != rowOf(withReactions); ++press)
            QTest::keyClick(list, rowOf(messages()->cursorKey()) < rowOf(withReactions) ? Qt::Key_Up : Qt::Key_Down);
        ASSERT_EQ(messages()->cursorKey(), withReactions);
        QTest::keyClick(list, Qt::Key_Tab);
        ASSERT_TRUE(badge->hasFocus());
        QTest::keyClick(badge, key);
        EXPECT_TRUE(list->hasFocus()) << "the keyboard is on " << focusedName();
        EXPECT_NE(messages()->cursorKey(), withReactions);
        EXPECT_TRUE(cursorShownInSight());
    }
}

// Enter on a place or a link that no program on the computer opens says so,
// as a file does.
TEST_F(ShellKeyboardActions, EnterOnALinkOrAPlaceThatNothingOpensSaysSo)
{
    QList<QUrl> asked;
    UrlOpener::shared().setLauncher([&asked](const QUrl &url) {
        asked.append(url);
        return false;
    });
    watchNotices();
    openShell();
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing) && composer() != nullptr; }));
    messageList()->setFocus(Qt::TabFocusReason);
    const struct {
        const char *what;
        std::function<bool(const NuvraChatMessage &)> message;
        QString said;
    } cases[] = {
        {"place", [](const NuvraChatMessage &m) { return m.type == QLatin1String("location"); },
         QStringLiteral("No program on this computer opens this place")},
        {"link", [](const NuvraChatMessage &m) { return m.text.contains(QLatin1String("https://example.org")); },
         QStringLiteral("No program on this computer opens this link")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // From the newest message up.
        QTest::keyClick(messageList(), Qt::Key_End);
        ASSERT_TRUE(cursorUpTo(c.message));
        const qsizetype before = asked.size();
        QTest::keyClick(messageList(), Qt::Key_Return);
        ASSERT_TRUE(eventually([&] { return notices.contains(c.said); })) << notices.join(u'|').toStdString();
        EXPECT_GT(asked.size(), before);
        settle();
        saveScreen(shell.get(), QStringLiteral("shell_enter_on_a_%1_nothing_opens").arg(c.what));
    }
}

// The e-mail sign-in from the keyboard, Enter in the address field: the
// field goes while the link is on its way, and the keyboard goes to the
// bar's buttons for the link (not on to whatever follows the field), then,
// signed in, to the AI prompt.
TEST_F(ShellKeyboardActions, EnterInTheEmailFieldEndsInThePrompt)
{
    openSignInPageWithAnAddress();
    if (HasFatalFailure())
        return;
    auto *email = shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-cloud-email-field"));
    email->setFocus(Qt::TabFocusReason);
    QTest::keyClick(email, Qt::Key_Return);
    ASSERT_NO_FATAL_FAILURE(expectTheKeyboardOnTheLinkButtons());
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_email_sent_keyboard_on_the_link_buttons"));

    signInByTheMailedLinkAndTypeInThePrompt(QStringLiteral("shell_email_sign_in_keyboard_in_the_prompt"));
}
