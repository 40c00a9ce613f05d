// The whole shell over the real data controller in cache mode, reading an
// encrypted cache filled with the demo data set, the real navigation
// repository, and the real link controller against the fake sidecar; the AI
// pane asks the demo backend.

#include "shell_fixture.h"

// Tries both limits from either side by one pixel: 750 by 500 is still wide with a full bar, 749
// by 499 is neither. Width chooses between yard and strip, height chooses the bar, and the frame
// holds only one of yard and strip at a time.
TEST_F(Shell, WideFromSevenHundredFiftyPixelsAndCompactBarBelowFiveHundred)
{
    openShell({750, 500});
    EXPECT_TRUE(shell->frame()->isWide());
    EXPECT_NE(shell->frame()->yard(), nullptr);
    EXPECT_EQ(shell->frame()->topBarCompact(), false);
    EXPECT_GT(shell->topBar()->height(), 40);

    shell->resize(749, 499);
    // The heights below are those at rest. Read before the animation ends, the bar would be
    // somewhere between its full height and 12.
    ASSERT_TRUE(eventually([&] { return shell->frame()->chromeProgress() == 0.0; })) << "the bar animates down";
    EXPECT_FALSE(shell->frame()->isWide());
    EXPECT_EQ(shell->frame()->yard(), nullptr);
    ASSERT_NE(shell->frame()->strip(), nullptr);
    EXPECT_EQ(shell->topBar()->height(), 12);
    EXPECT_FALSE(shell->topBar()->contentShown());
    // Two screens side by side: chat column and conversation, then the AI pane.
    EXPECT_EQ(shell->frame()->strip()->widget()->width(), 2 * 749);
    // The conversation shares the first screen with the chat column, which leaves it 749 - 106 =
    // 643 pixels.
    EXPECT_EQ(shell->timeline()->width(), 749 - 106);

    shell->resize(750, 900);
    ASSERT_TRUE(eventually([&] { return shell->frame()->chromeProgress() == 1.0; }));
    EXPECT_TRUE(shell->frame()->isWide());
    // The narrow layout had no yard, so this one was built by the resize and its ratio cannot be
    // left over from the first.
    EXPECT_DOUBLE_EQ(shell->frame()->yard()->splitRatio(), 0.5) << "a new yard starts from its first state";
}

TEST_F(Shell, NarrowLayoutFillsTheStripAboveItsScrollBar)
{
    // The strip's row is as high as what the strip shows of it, opened
    // narrow and after a switch from wide.
    const auto fillsStrip = [&] {
        // Answers false instead of failing, because it is polled while the layout is still
        // changing: the strip is null in the wide layout, and its scroll bar may not be shown yet.
        QScrollArea *strip = shell->frame()->strip();
        if (!strip || !strip->horizontalScrollBar()->isVisible() || !shell->timeline())
            return false;
        // The scroll bar takes its height from the strip. What remains must be the height of the
        // viewport, the row, the conversation and the AI pane alike; a taller row would be cut off
        // at the bottom.
        const int shown = strip->height() - strip->horizontalScrollBar()->height();
        return strip->viewport()->height() == shown && strip->widget()->height() == shown &&
               shell->timeline()->height() == shown && shell->aiPane()->height() == shown;
    };
    openShell({700, 900});
    ASSERT_FALSE(shell->frame()->isWide());
    ASSERT_TRUE(eventually(fillsStrip)) << "first shown narrow";
    // The heights could all agree and still be far too small, so one of them is also held to a
    // minimum.
    EXPECT_GT(shell->timeline()->height(), 600);
    shell->resize(1400, 900);
    ASSERT_TRUE(eventually([&] { return shell->frame()->isWide(); }));
    shell->resize(700, 900);
    ASSERT_TRUE(eventually(fillsStrip)) << "from wide to narrow";
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_700x900_opened_narrow"));
}

TEST_F(Shell, ANoticeShowsOnceInsideTheVisiblePart)
{
    openShell({1400, 900});
    AppSnackBars::showError(QStringLiteral("Could not send the message"));
    ASSERT_TRUE(eventually([&] { return shownNotices().size() == 1; }));
    // Waits past the whole entry animation, so that a second presenter that came late would be
    // counted too.
    drainEvents(CustomSnackBarOverlay::animationMs + 100);
    EXPECT_EQ(shownNotices().size(), 1) << "one presenter over the yard";
    saveScreen(shell.get(), QStringLiteral("shell_notice_wide"));
    SnackBarCenter::instance().dismiss();
    // The narrow half starts with no notice left, otherwise the count of one below could be met by
    // the old one.
    ASSERT_TRUE(eventually([&] { return shownNotices().isEmpty(); }));

    shell->resize(700, 900);
    ASSERT_TRUE(eventually([&] { return !shell->frame()->isWide(); }));
    AppSnackBars::showError(QStringLiteral("Could not send the message"));
    // Full presence is part of the condition because the bar's place is measured next, and it
    // should be measured at rest.
    ASSERT_TRUE(eventually([&] {
        const auto shown = shownNotices();
        return shown.size() == 1 && shown.first()->presence() == 1.0;
    }));
    CustomSnackBarOverlay *presenter = shownNotices().first();
    // The bar's rectangle is in the presenter's coordinates, so it is moved into the shell's
    // before the two are compared. toAlignedRect rounds outwards: a bar that sticks out by a
    // fraction of a pixel fails.
    const QRect bar = presenter->barRect().toAlignedRect().translated(presenter->mapTo(shell.get(), QPoint(0, 0)));
    EXPECT_TRUE(shell->rect().contains(bar)) << "the bar lies within the window: " << bar.x() << "," << bar.width();
    EXPECT_GT(bar.width(), 600);
    saveScreen(shell.get(), QStringLiteral("shell_notice_narrow"));
    SnackBarCenter::instance().dismiss();
}

TEST_F(Shell, ASheetOpenWhenTheShellGoesClosesAndReachesNoService)
{
    openShell({1400, 900}, false, true);
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing); }));
    auto *filterButton = shell->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-message-filter-button"));
    ASSERT_NE(filterButton, nullptr);
    ASSERT_TRUE(eventually([&] { return filterButton->isActive(); }));
    QTest::mouseClick(filterButton, Qt::LeftButton);
    // QPointers turn null when their object is deleted. After the shell has gone, the checks below
    // can therefore ask whether the sheet and its tile still exist without touching freed memory.
    QPointer<OverlayLayer> sheet = shownLayer();
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->parentWidget()->parentWidget(), window.get()) << "the sheet sits on the window";
    // Looked up from the window, since the sheet hangs there and is no child of the shell.
    QPointer<FilterOptionTile> text =
        window->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-Text"));
    ASSERT_NE(text, nullptr);

    // The shell goes, then the services it was given; the window stays.
    closeShell();
    // Both outcomes are right: the sheet is already deleted, or it still exists and is on its way
    // out.
    EXPECT_TRUE(!sheet || sheet->isClosing());
    // A choice that still lands on the sheet reaches no service.
    if (text)
        text->click();
    // Its exit ends (the deferred delete follows later).
    ASSERT_TRUE(eventually([&] { return !sheet || sheet->isHidden(); }));
    // Gives the deferred delete, and whatever the click may have posted, time to run while the
    // services no longer exist.
    drainEvents(100);
}

TEST_F(Shell, ScreensOfTheDemoDataSet)
{
    openShell({1400, 900});
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing); }));
    // Both themes go through both widths. The first pass ends narrow, so each pass sets the wide
    // size again before its picture.
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
        useTestTheme(brightness);
        const QString suffix = brightness == Brightness::Light ? QStringLiteral("light") : QStringLiteral("dark");
        shell->resize(1400, 900);
        settle();
        saveScreen(shell.get(), QStringLiteral("shell_1400x900_") + suffix);
        // The frame around the body is in the bar colour, the yard's corners
        // too: its panes are cut to its rounded shape.
        const QColor bar = appTheme().barColor;
        QImage screen = shell->grab().toImage();
        EXPECT_TRUE(sameColor(screen.pixelColor(4, 4), bar)) << suffix.toStdString() << " top bar row";
        Yard *yard = shell->frame()->yard();
        ASSERT_NE(yard, nullptr);
        // The last pixel inside a widget is at width - 1 and height - 1; one further would read a
        // neighbour's colour. Each corner is then mapped into the shell, because the picture is of
        // the whole shell.
        for (const QPoint corner : {QPoint(0, 0), QPoint(yard->width() - 1, 0), QPoint(0, yard->height() - 1),
                                    QPoint(yard->width() - 1, yard->height() - 1)}) {
            EXPECT_TRUE(sameColor(screen.pixelColor(yard->mapTo(shell.get(), corner)), bar))
                << suffix.toStdString() << " yard corner " << corner.x() << "," << corner.y();
        }
        shell->resize(700, 900);
        ASSERT_TRUE(eventually([&] { return !shell->frame()->isWide() && showsMessagesOf(climbing); }));
        settle();
        saveScreen(shell.get(), QStringLiteral("shell_700x900_") + suffix);
        // The picture from the wide layout is out of date after the resize, so the narrow checks
        // need a new one.
        screen = shell->grab().toImage();
        EXPECT_TRUE(sameColor(screen.pixelColor(4, 4), bar)) << suffix.toStdString() << " narrow top bar row";
        QWidget *panel = shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-narrow-pane-panel"));
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(sameColor(screen.pixelColor(panel->mapTo(shell.get(), QPoint(0, 0))), bar))
            << suffix.toStdString() << " strip panel corner";
    }
    // Fourteen characters are the name and the blank after it, which leaves the rest of the title
    // open.
    EXPECT_EQ(shell->topBar()->title().left(14), QStringLiteral("Climbing crew "));
}

TEST_F(Shell, SelectionByMouseAndKeyboardSurvivesARestart)
{
    openShell();
    tap(row(QStringLiteral("Bruno Lacerda")));
    // The stored selection and the shown messages arrive separately, so both are awaited before
    // anything is checked.
    ASSERT_TRUE(eventually([&] { return storedSelection() == bruno && showsMessagesOf(bruno); }));
    EXPECT_TRUE(row(QStringLiteral("Bruno Lacerda"))->isSelected());
    EXPECT_TRUE(shell->topBar()->title().startsWith(QStringLiteral("Bruno Lacerda (")));

    // Keyboard: the entry above the selection, then Enter.
    ChatNav *nav = shell->chatNav();
    // Read before the key press, as the place from which the next entry is worked out.
    const int brunoIndex = *nav->view().selectedIndex;
    nav->setFocus();
    ASSERT_TRUE(eventually([&] { return nav->hasFocus(); }));
    QTest::keyClick(nav, Qt::Key_Up);
    QTest::keyClick(nav, Qt::Key_Return);
    // The entry above has the higher index, so the entries are counted from the bottom up: from
    // index 3, Key_Up leads to 4. An entry only points at its chat through itemIndex, as entries
    // and items are separate lists. The entry is copied because it is used again after the first
    // shell has gone.
    const ChatNavListEntry entry = nav->view().entries.at(brunoIndex + 1);
    const QString next = nav->view().items.at(entry.itemIndex).primaryChat.id;
    ASSERT_TRUE(eventually([&] { return storedSelection() == next && showsMessagesOf(next); }));

    // A new shell over the same cache comes back to that chat.
    closeShell();
    openShell();
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(next); }));
    ASSERT_TRUE(shell->chatNav()->view().selectedIndex.has_value());
    // The way from the selection to a chat has three steps: selectedIndex picks an entry, the
    // entry's itemIndex picks an item, and the item's primaryChat has the id.
    EXPECT_EQ(shell->chatNav()
                  ->view()
                  .items.at(shell->chatNav()->view().entries.at(*shell->chatNav()->view().selectedIndex).itemIndex)
                  .primaryChat.id,
              next);

    // A tap on the selected entry clears the selection.
    tap(row(shell->chatNav()->view().items.at(entry.itemIndex).title));
    // Clearing has to reach both places: left in storage, the selection would come back with the
    // next shell; left in the controller, the chat would stay open.
    ASSERT_TRUE(eventually([&] { return !storedSelection() && !controller->selectedChatId(); }));
}

TEST_F(Shell, FoldedChatsOpenAsOneConversationAndSearchFiltersTheColumn)
{
    openShell();
    // Ada's phone chat and her linked identity are one entry.
    int adaEntries = 0;
    // Counted over all items instead of looked up, because a lookup would find the first entry and
    // miss a second one with the same title.
    for (const FoldedChatItem &item : shell->chatNav()->view().items)
        adaEntries += item.title == QStringLiteral("Ada Quist") ? 1 : 0;
    EXPECT_EQ(adaEntries, 1);
    tap(row(QStringLiteral("Ada Quist")));
    // The phone chat is the selected id, and the linked identity is among the sources, so the
    // messages of both belong to the one conversation.
    ASSERT_TRUE(eventually([&] {
        return controller->selectedChatId() == ada && controller->selectedChatSourceIds().contains(adaLinked);
    }));

    BottomOperationBar *bar = shell->bottomBar();
    QLineEdit *field = bar->searchField()->lineEdit();
    bar->activateChatSearch();
    ASSERT_TRUE(eventually([&] { return field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("cr"));
    // First the query has to reach the controller, then the column has to follow it. With two
    // waits a failure tells which half broke.
    ASSERT_TRUE(eventually([&] { return controller->chatSearchQuery() == QStringLiteral("cr"); }));
    ASSERT_TRUE(eventually([&] {
        QStringList titles;
        for (const FoldedChatItem &item : shell->chatNav()->view().items)
            titles << item.title;
        // The whole list of titles is compared, so an entry that should have been filtered out
        // fails the check as much as a missing one.
        return titles == QStringList{QStringLiteral("Climbing crew")};
    }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_chat_search"));

    // A number typed with spaces finds the chat by its digits.
    field->clear();
    // The blanks must not count: the query has to match as the digits 555010002. The field was
    // cleared first, or these would be added to "cr".
    QTest::keyClicks(field, QStringLiteral("555 010 002"));
    ASSERT_TRUE(eventually([&] {
        return shell->chatNav()->view().items.size() == 1 &&
               shell->chatNav()->view().items.first().title == QStringLiteral("Bruno Lacerda");
    }));
    // Clearing ends the search mode as well as emptying the query; both are checked.
    bar->onSearchClear();
    ASSERT_TRUE(eventually([&] { return controller->chatSearchQuery().isEmpty(); }));
    EXPECT_FALSE(bar->isChatSearch());
}

TEST_F(Shell, FilterSheetsWriteTheNavigation)
{
    openShell();
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing); }));

    auto *filterButton = shell->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-message-filter-button"));
    ASSERT_NE(filterButton, nullptr);
    // The button becomes active some time after the messages show, and the click has to wait for
    // that.
    ASSERT_TRUE(eventually([&] { return filterButton->isActive(); }));
    QTest::mouseClick(filterButton, Qt::LeftButton);
    ASSERT_NE(shownLayer(), nullptr);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_message_filter_sheet"));
    auto *text = shell->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-Text"));
    ASSERT_NE(text, nullptr);
    // With a count of zero the filter would leave no messages, and the check for a filled list
    // further down could not be met.
    EXPECT_NE(text->option().countText, QStringLiteral("0"));
    QTest::mouseClick(text, Qt::LeftButton);
    // One choice is followed along its way: into the stored navigation, then onto the button's
    // label, then into the messages the controller holds.
    ASSERT_TRUE(
        eventually([&] { return runTask(nav->loadEffectiveNav())->messageTypeFilter == QStringLiteral("text"); }));
    ASSERT_TRUE(eventually([&] { return filterButton->options().label == QStringLiteral("Text"); }));
    ASSERT_TRUE(eventually([&] {
        const auto messages = controller->messages();
        // all_of is true for an empty list, so a list that is still empty must be ruled out
        // separately.
        return messages && !messages->isEmpty() &&
               std::all_of(messages->cbegin(), messages->cend(),
                           [](const NuvraChatMessage &m) { return m.normalizedType() == QStringLiteral("text"); });
    }));

    // The AI chat filter stores the chosen action for the selected chat.
    shell->bottomBar()->showAiChatFilterSheet();
    ASSERT_NE(shownLayer(), nullptr);
    auto *summary = shell->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-Summary"));
    ASSERT_NE(summary, nullptr);
    QTest::mouseClick(summary, Qt::LeftButton);
    // Asked of the repository first and of the bottom bar second, so the bar is known to show what
    // was stored.
    ASSERT_TRUE(eventually([&] { return runTask(nav->loadEffectiveNav())->aiMode == NuvraChatNavAiMode::summary; }));
    ASSERT_TRUE(eventually([&] { return shell->bottomBar()->state().aiMode == NuvraChatNavAiMode::summary; }));
}

TEST_F(Shell, TheAiPaneBesideTheConversationAnswersForTheSelectedChat)
{
    openShell();
    AnalysisPane *pane = shell->aiPane();
    ASSERT_NE(pane, nullptr);
    AnalysisPaneController &ai = pane->controller();
    // With no chat selected the pane asks for one. This is the state the selection below has to
    // lead out of.
    ASSERT_TRUE(eventually([&] { return ai.content() == AnalysisPaneController::Content::selectChat; }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_ai_pane_select_chat"));

    tap(row(QStringLiteral("Climbing crew")));
    // The pane follows the selection on its own, so its chat id is awaited as well; an answer
    // requested too early could belong to no chat.
    ASSERT_TRUE(eventually([&] {
        return showsMessagesOf(climbing) && ai.content() == AnalysisPaneController::Content::conversation &&
               ai.conversationChatId() == climbing;
    }));
    // The yard holds the conversation, then the pane.
    const QRect timelineBox(shell->timeline()->mapTo(shell.get(), QPoint()), shell->timeline()->size());
    const QRect paneBox(pane->mapTo(shell.get(), QPoint()), pane->size());
    EXPECT_TRUE(pane->isVisible());
    // QRect::right() is the last column inside the box, left + width - 1: a conversation from 300
    // with a width of 500 ends at 799. A pane starting at 800 passes, and one that reaches well
    // into the conversation does not.
    EXPECT_GE(paneBox.left(), timelineBox.right());
    EXPECT_EQ(paneBox.top(), timelineBox.top());
    EXPECT_GT(paneBox.width(), 300);

    ASSERT_TRUE(runTask(ai.generate(AiWorkbenchMode::summary)).has_value());
    // Reads the turns anew on every call, because it is polled and then asked once more after the
    // switch to the narrow layout. A turn counts only when it has a result and is no longer
    // processing.
    const auto answered = [&] {
        const QList<AiConversationMessage> turns = ai.conversationTurns();
        return std::any_of(turns.begin(), turns.end(), [](const AiConversationMessage &turn) {
            return turn.isAssistant() && turn.mode == AiWorkbenchMode::summary && turn.result && !turn.processing;
        });
    };
    ASSERT_TRUE(eventually(answered)) << "the answer lands in the selected chat's log";
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_ai_pane_summary"));

    // The narrow strip's second screen is the same pane, a window wide.
    shell->resize(700, 900);
    ASSERT_TRUE(eventually([&] { return !shell->frame()->isWide() && showsMessagesOf(climbing); }));
    // The frame moves the same pane from the yard into the strip. A pane built anew would have
    // another address and might have lost the answer.
    EXPECT_EQ(shell->aiPane(), pane);
    EXPECT_TRUE(shell->frame()->strip()->widget()->isAncestorOf(pane));
    EXPECT_EQ(pane->width(), 700);
    EXPECT_TRUE(answered());
}

TEST_F(Shell, TheAiPaneShowsTablesAsCardsAndOpensTheTableEditorOverTheWindow)
{
    openShell();
    AnalysisPaneController &ai = shell->aiPane()->controller();
    std::unique_ptr<QWidget> card(makeAiTableCard({{"Item"}, {{{"Item", "Rope"}}}}, nullptr));
    EXPECT_TRUE(qobject_cast<MaintainedTableCard *>(card.get()));

    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return ai.content() == AnalysisPaneController::Content::conversation; }));
    // Detached and not awaited, because the editor has to be found and changed while this task may
    // still be running.
    detach(ai.openTableContextSurface(), QStringLiteral("open the table editor"));
    MaintainedTableEditorPage *page = nullptr;
    ASSERT_TRUE(eventually([&] { return (page = shell->findChild<MaintainedTableEditorPage *>()) != nullptr; }));
    // The page exists before it has fully appeared, so the picture waits for full presence.
    ASSERT_TRUE(eventually([&] { return OverlayHost::layerOf(page)->presence() == 1.0; }));
    saveScreen(shell.get(), QStringLiteral("shell_table_editor"));
    page->grid()->setColumnLabel(QStringLiteral("field_1"), QStringLiteral("Gear"));
    // The new label counts only once close() has finished and reported success; after that the
    // table selected in the pane must carry it.
    ASSERT_TRUE(runTask(page->close()));
    ASSERT_TRUE(eventually([&] { return ai.selectedTable() && ai.selectedTable()->columns.size() == 1; }));
    EXPECT_EQ(ai.selectedTable()->columns[0].label, QStringLiteral("Gear"));
}

TEST_F(Shell, TheComposerUnderTheConversationSendsTextAndFilesAndRephrasesThroughTheAiPane)
{
    openShell({1400, 900}, true);
    tap(row(QStringLiteral("Bruno Lacerda")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(bruno) && composer() != nullptr; }));
    ManualComposer *shown = composer();
    EXPECT_EQ(shown->chatId(), bruno);
    auto *field = composerPart<ComposerDraftField>(QStringLiteral("nuvra_chat-manual-composer-field"));
    ASSERT_NE(field, nullptr);

    // Text: Enter sends; the sidecar reports the message back.
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("See you at the crag"));
    QTest::keyClick(field, Qt::Key_Return);
    // Looks the message up again on each call, for the polling and for the failure text, since the
    // sidecar reports it back at a time of its own.
    const auto sentText = [&] {
        return shownMessage([](const NuvraChatMessage &m) { return m.text == "See you at the crag"; });
    };
    // The message in the timeline is not the end of sending: the composer must also have left its
    // sending state and emptied its draft, or the next text typed would be added to the old one.
    // The long text after the check is put together only when it fails.
    ASSERT_TRUE(eventually([&] {
        const auto sent = sentText();
        return sent && sent->direction == "outgoing" && !shown->isSending() && shown->draftText().isEmpty();
    })) << "shown: "
        << (sentText() ? sentText()->direction.toStdString() : std::string("no")) << ", sending: " << shown->isSending()
        << ", draft: \"" << shown->draftText().toStdString()
        << "\", requests: " << requestsTo("POST", QStringLiteral("/messages/send")) << " sends, "
        << requestsTo(QStringLiteral("/events")) << " event streams";

    // A file dropped on the composer is staged, then sent with its caption.
    QTemporaryDir files;
    // The file lives in the temporary directory until the case ends, because it is used twice:
    // dropped on the composer now and picked in the chooser later.
    const QString path = files.filePath(QStringLiteral("topo-notes.txt"));
    ASSERT_TRUE(dropNewFileOn(shown, files, QStringLiteral("topo-notes.txt"), 4096));
    ASSERT_TRUE(eventually([&] { return shown->stagedAttachment().has_value(); }));
    QTest::keyClicks(field, QStringLiteral("route notes"));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_composer_attachment"));
    clickComposer(QStringLiteral("nuvra_chat-composer-send-button"));
    // Caption and file name must be on the same message. Two messages, one with the text and one
    // with the file, would not pass.
    ASSERT_TRUE(eventually([&] {
        const auto sent = shownMessage([](const NuvraChatMessage &m) {
            return m.text == "route notes" && m.mediaJson.contains("topo-notes.txt");
        });
        return sent && !shown->isSending() && !shown->stagedAttachment();
    }));

    // The file button's chooser stages what the user picks there.
    clickComposer(QStringLiteral("nuvra_chat-composer-file-button"));
    QFileDialog *chooser = nullptr;
    // The dialog may hang under the window or be known only as the active modal widget, so both
    // are tried, and it must be visible before it is used.
    ASSERT_TRUE(eventually([&] {
        chooser = shell->window()->findChild<QFileDialog *>();
        if (!chooser)
            chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        return chooser && chooser->isVisible();
    }));
    chooser->selectFile(path);
    // accept() is protected in QFileDialog, so it cannot be called directly; as a slot it can be
    // invoked by name.
    QMetaObject::invokeMethod(chooser, "accept");
    ASSERT_TRUE(eventually([&] { return shown->stagedAttachment().has_value(); }));
    clickComposer(QStringLiteral("nuvra_chat-composer-send-button"));
    // This time there is no caption: a file alone is enough to send.
    ASSERT_TRUE(eventually([&] { return !shown->isSending() && !shown->stagedAttachment(); }));

    // Rephrase: the AI pane beside takes the request and the demo backend's
    // suggestion replaces the draft.
    QTest::keyClicks(field, QStringLiteral("lets meet at six"));
    clickComposer(QStringLiteral("nuvra_chat-composer-rephrase-button"));
    // The suggestion comes back through the stored draft.
    ASSERT_TRUE(eventually([&] {
        return !shown->isRephrasing() && !shown->draftText().trimmed().isEmpty() &&
               shown->draftText() != QStringLiteral("lets meet at six");
    }));
    const QList<AiConversationMessage> turns = shell->aiPane()->controller().conversationTurns();
    EXPECT_TRUE(std::any_of(turns.begin(), turns.end(), [](const AiConversationMessage &turn) {
        return turn.isAssistant() && turn.mode == AiWorkbenchMode::rephrase;
    })) << "the rephrase is in the chat's AI log";
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_composer_rephrased"));
}

TEST_F(Shell, TapOnAnEmptyPartOfTheWindowClearsMessageSelections)
{
    // Takes the place of a message with selected text. The registry sees only these two methods,
    // so the flag shows directly whether a tap cleared it.
    struct Area : SelectableContent {
        bool selected = true;
        bool hasSelection() const override { return selected; }
        void clearSelection() override { selected = false; }
    } area;
    SelectableContentRegistry::add(&area);
    openShell();

    // A button takes its tap: the selection stays.
    auto *toggle = shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-top-app-bar-title-toggle"));
    ASSERT_NE(toggle, nullptr);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(area.selected);

    // The AI pane's empty page takes nothing.
    AnalysisPane *pane = shell->aiPane();
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(
        eventually([&] { return pane->controller().content() == AnalysisPaneController::Content::selectChat; }));
    const QPoint point(pane->width() / 2, 20);
    // childAt gives the innermost child at that point, or null where the pane has none. QTest
    // sends the click straight to the widget it is given, so the right one has to be found here
    // and the point mapped into its coordinates.
    QWidget *beneath = pane->childAt(point);
    if (!beneath)
        beneath = pane;
    QTest::mouseClick(beneath, Qt::LeftButton, {}, beneath->mapFrom(pane, point));
    EXPECT_FALSE(area.selected);
    SelectableContentRegistry::remove(&area);
}

TEST_F(Shell, WithoutACacheLinkingShowsTheSignInPanelThenReloadsTheChatsOnce)
{
    // The account must be unlinked before the controllers and the shell exist, so that the shell's
    // first read already finds no link.
    server.unlink();
    auth = std::make_unique<NuvraChatAuthController>(
        std::make_shared<HttpNuvraChatAuthApi>(QUrl(server.baseUrl()), server.token()));
    makeController(true);
    // Only the sign-in and data controllers are given. Without a navigation repository the
    // effective navigation stays empty, which is checked below.
    shell = std::make_unique<NuvraChatShell>(
        NuvraChatShellServices{.authController = auth.get(), .dataController = controller.get()});
    shell->resize(1400, 900);
    shell->show();
    // The conversation pane shows the sign-in panel, which asks for a code.
    ASSERT_TRUE(eventually([&] { return auth->snapshot().state == QStringLiteral("qr_waiting"); }));
    EXPECT_FALSE(shell->effectiveNav().value()) << "no repository, no stored navigation";
    // The bar's title follows the state of the link and not a chat, as none can be selected yet.
    EXPECT_EQ(shell->topBar()->title(), QStringLiteral("Sign in"));
    // The conversation pane reads the account from the shell.
    ASSERT_TRUE(eventually([&] { return !shell->timeline()->state().qrCode.isEmpty(); }));
    EXPECT_EQ(shell->timeline()->state().linkState, QStringLiteral("qr_waiting"));
    EXPECT_TRUE(shell->timeline()->state().firstAccountReadFinished);
    EXPECT_FALSE(shell->timeline()->state().linkConnected);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_sign_in"));

    // The chats may have been requested before the link, so the count is taken now and only what
    // the scan adds is judged.
    const qsizetype before = server.requestsTo(QStringLiteral("/chats")).size();
    ASSERT_TRUE(server.simulateScan());
    ASSERT_TRUE(eventually([&] { return auth->snapshot().isConnected(); }));
    ASSERT_TRUE(eventually([&] { return server.requestsTo(QStringLiteral("/chats")).size() == before + 1; }));
    // The wait above ends as soon as the first reload is there. A second one could only show up
    // afterwards, so the case listens for another half second before it counts again.
    drainEvents(500);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/chats")).size(), before + 1)
        << "one reload for the link, none for later notifications while linked";
    ASSERT_TRUE(eventually([&] { return shell->chatNav()->view().kind == ChatNavView::Kind::List; }));
    // The account's own ids come with a read of the account after the link
    // event, which may answer after the chat list has shown.
    ASSERT_TRUE(eventually([&] { return !shell->timeline()->state().ownJids.isEmpty(); }));
    const MessageTimelineState &state = shell->timeline()->state();
    EXPECT_TRUE(state.linkConnected);
    // The timeline's copy of the account must agree with the controller it came from, for the ids
    // and for the token.
    EXPECT_EQ(state.ownJids, *auth->ownJids());
    EXPECT_EQ(state.apiToken, auth->apiToken());
}

TEST_F(Shell, FailedSignOutKeepsTheLocalArchive)
{
    openShell();
    // The failure has to be in place before the button is pressed, since the request goes out with
    // the confirmation.
    fake_sidecar::FakeReply failure;
    failure.status = 500;
    failure.body = R"({"error":"logout failed"})";
    server.setReply("POST", QStringLiteral("/auth/logout"), failure);

    QTest::mouseClick(shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-more-menu")), Qt::LeftButton);
    ASSERT_NE(shownLayer(), nullptr);
    saveScreen(shell.get(), QStringLiteral("shell_more_actions"));
    QTest::mouseClick(shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-whatsapp-logout-button")), Qt::LeftButton);
    QAbstractButton *remove = nullptr;
    // The confirmation opens as a layer over the menu. The top layer must have fully appeared
    // before its buttons are clicked.
    ASSERT_TRUE(eventually([&] {
        remove = shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-whatsapp-logout-remove-data"));
        return remove && OverlayHost::of(shell.get())->topLayer()->presence() == 1.0;
    }));
    // Ticks the removal of the local data as well, so that the case shows a failed sign-out
    // holding back even a removal the user asked for.
    QTest::mouseClick(remove, Qt::LeftButton);
    QTest::mouseClick(shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-whatsapp-logout-confirm")),
                      Qt::LeftButton);

    // Another notice (the AI pane beside has its own) may show first.
    ASSERT_TRUE(eventually([&] {
        // Asks for the current notice on each poll and looks for its wording, because another one
        // may have to go before this one is shown.
        const auto current = SnackBarCenter::instance().current();
        return current && current->message.contains(QStringLiteral("was kept"));
    }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_failed_logout"));
    // A request to clear the data would come after the failed sign-out, so it is given time to
    // arrive before the empty list means anything.
    drainEvents(300);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/auth/logout")).size(), 1);
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/local-data/clear")).isEmpty());
    EXPECT_TRUE(auth->snapshot().isConnected());
    EXPECT_FALSE(controller->chats()->isEmpty());
    SnackBarCenter::instance().dismiss();
}

TEST_F(Shell, ASignedOutUserSignsInFromTheBottomBarGoesBackAndResends)
{
    // Signed out before the shell opens, so the shell starts in this state and does not have to
    // change into it.
    runTask(backendClient->signOut());
    openShell();
    // The row is built anew on every change of the sign-in: buttons are
    // looked up each time, never kept.
    const auto shown = [&](const char *key) -> AppActionButton * {
        // A null result covers both a button that is not there and one that is hidden, so callers
        // can use it for "not shown" as well.
        auto *button = shell->bottomBar()->findChild<AppActionButton *>(QString::fromLatin1(key));
        return button && button->isVisible() ? button : nullptr;
    };
    const char *signInKey = "nuvra_chat-cloud-operation-sign-in-button";
    const char *backKey = "nuvra_chat-cloud-operation-back-button";
    const char *resendKey = "nuvra_chat-cloud-operation-resend-link-button";
    const auto click = [&](const char *key) {
        AppActionButton *button = nullptr;
        // Waits until the button is there and enabled, and looks it up on each poll. A failed
        // ASSERT leaves only this lambda and not the case, so each click is followed by a check of
        // what it should have caused.
        ASSERT_TRUE(eventually([&] {
            button = shown(key);
            return button && button->isEnabled();
        })) << key;
        QTest::mouseClick(button, Qt::LeftButton);
    };
    // Counts the requests for a link whose body holds the address, so links to the mistyped and to
    // the corrected address are told apart.
    const auto linksTo = [&](const QString &address) {
        int count = 0;
        for (const auto &request : backend->requestsTo(QStringLiteral("/auth/v1/otp")))
            count += request.body.contains(address.toUtf8()) ? 1 : 0;
        return count;
    };

    ASSERT_TRUE(eventually([&] { return shown(signInKey) != nullptr; }));
    // Nothing to send before an address and the consent.
    EXPECT_FALSE(shown(signInKey)->isEnabled());
    auto *email = shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-cloud-email-field"));
    auto *consent = shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-cloud-privacy-checkbox"));
    ASSERT_NE(email, nullptr);
    ASSERT_NE(consent, nullptr);
    ASSERT_TRUE(eventually([&] { return email->isVisible(); }));
    QTest::keyClicks(email, QStringLiteral("mia@exmaple.com"));
    consent->click();
    // Looked up twice in one condition, with the null check first, because the row can be rebuilt
    // between two polls.
    ASSERT_TRUE(eventually([&] { return shown(signInKey) && shown(signInKey)->isEnabled(); }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_cloud_sign_in_bar"));

    click(signInKey);
    // The link is on its way: "Back" and "Resend link" take the place of "Sign in".
    ASSERT_TRUE(eventually([&] { return shown(backKey) && shown(resendKey) && !shown(signInKey); }));
    EXPECT_TRUE(shell->cloudSignIn().isCheckingEmail());
    EXPECT_EQ(linksTo(QStringLiteral("mia@exmaple.com")), 1);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_cloud_link_sent_bar"));

    // A mistyped address: Back, mend it, send again.
    click(backKey);
    ASSERT_TRUE(eventually([&] { return shown(signInKey) && !shown(backKey); }));
    EXPECT_FALSE(shell->cloudSignIn().isCheckingEmail());
    ASSERT_TRUE(eventually([&] { return email->isVisible(); }));
    // Selects the old address so that typing replaces it; without this the new one would be typed
    // into the old.
    email->selectAll();
    QTest::keyClicks(email, QStringLiteral("mia@example.com"));
    click(signInKey);
    // The resend goes to the pending address, so the corrected one must be in place before the
    // button is clicked.
    ASSERT_TRUE(eventually([&] { return shell->cloudSignIn().pendingEmail() == QStringLiteral("mia@example.com"); }));
    click(resendKey);
    // Two links to the corrected address: one from "Sign in" and one from "Resend link". The count
    // for the mistyped one stays at 1, which shows that the resend did not use it.
    ASSERT_TRUE(eventually([&] { return linksTo(QStringLiteral("mia@example.com")) == 2; }));
    EXPECT_EQ(linksTo(QStringLiteral("mia@exmaple.com")), 1);

    // The last link signs in: the bar drops the sign-in buttons.
    const auto link = backend->lastSignInLink(QStringLiteral("mia@example.com"));
    ASSERT_TRUE(link.has_value());
    // The link is handed to the client and not to the shell, so the shell can learn of the sign-in
    // only from the client.
    runTask(backendClient->handleSignInLink(QUrl(*link)));
    ASSERT_TRUE(eventually([&] {
        return shell->cloudSignIn().isSignedIn() && !shown(signInKey) && !shown(backKey) && !shown(resendKey);
    }));
}
