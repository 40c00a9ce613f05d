// The whole shell from the keyboard: Tab rounds, their rings and the
// message list's cursor (shell_keyboard_fixture.h says why it is split).

#include "shell_keyboard_fixture.h"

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
