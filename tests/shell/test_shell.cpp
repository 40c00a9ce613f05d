// The whole shell over the real data controller in cache mode, reading an
// encrypted cache filled with the demo data set, the real navigation
// repository, and the real link controller against the fake sidecar; the AI
// pane asks the demo backend.

#include "shell_fixture.h"

#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"

#include <QPainter>

TEST_F(Shell, WideFromSevenHundredFiftyPixelsAndCompactBarBelowFiveHundred)
{
    openShell({750, 500});
    EXPECT_TRUE(shell->frame()->isWide());
    EXPECT_NE(shell->frame()->yard(), nullptr);
    EXPECT_EQ(shell->frame()->topBarCompact(), false);
    EXPECT_GT(shell->topBar()->height(), 40);

    shell->resize(749, 499);
    ASSERT_TRUE(eventually([&] { return shell->frame()->chromeProgress() == 0.0; })) << "the bar animates down";
    EXPECT_FALSE(shell->frame()->isWide());
    EXPECT_EQ(shell->frame()->yard(), nullptr);
    ASSERT_NE(shell->frame()->strip(), nullptr);
    EXPECT_EQ(shell->topBar()->height(), 12);
    EXPECT_FALSE(shell->topBar()->contentShown());
    // Two screens side by side: chat column and conversation, then the AI pane.
    EXPECT_EQ(shell->frame()->strip()->widget()->width(), 2 * 749);
    EXPECT_EQ(shell->timeline()->width(), 749 - 106);

    shell->resize(750, 900);
    ASSERT_TRUE(eventually([&] { return shell->frame()->chromeProgress() == 1.0; }));
    EXPECT_TRUE(shell->frame()->isWide());
    EXPECT_DOUBLE_EQ(shell->frame()->yard()->splitRatio(), 0.5) << "a new yard starts from its first state";
}

TEST_F(Shell, NarrowLayoutFillsTheStripAboveItsScrollBar)
{
    // The strip's row is as high as what the strip shows of it, opened
    // narrow and after a switch from wide.
    const auto fillsStrip = [&] {
        QScrollArea *strip = shell->frame()->strip();
        if (!strip || !strip->horizontalScrollBar()->isVisible() || !shell->timeline())
            return false;
        const int shown = strip->height() - strip->horizontalScrollBar()->height();
        return strip->viewport()->height() == shown && strip->widget()->height() == shown &&
               shell->timeline()->height() == shown && shell->aiPane()->height() == shown;
    };
    openShell({700, 900});
    ASSERT_FALSE(shell->frame()->isWide());
    ASSERT_TRUE(eventually(fillsStrip)) << "first shown narrow";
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
    drainEvents(CustomSnackBarOverlay::animationMs + 100);
    EXPECT_EQ(shownNotices().size(), 1) << "one presenter over the yard";
    saveScreen(shell.get(), QStringLiteral("shell_notice_wide"));
    SnackBarCenter::instance().dismiss();
    ASSERT_TRUE(eventually([&] { return shownNotices().isEmpty(); }));

    shell->resize(700, 900);
    ASSERT_TRUE(eventually([&] { return !shell->frame()->isWide(); }));
    AppSnackBars::showError(QStringLiteral("Could not send the message"));
    ASSERT_TRUE(eventually([&] {
        const auto shown = shownNotices();
        return shown.size() == 1 && shown.first()->presence() == 1.0;
    }));
    CustomSnackBarOverlay *presenter = shownNotices().first();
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
    QPointer<OverlayLayer> sheet = shownLayer();
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->parentWidget()->parentWidget(), window.get()) << "the sheet sits on the window";
    QPointer<FilterOptionTile> text =
        window->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-Text"));
    ASSERT_NE(text, nullptr);

    // The shell goes, then the services it was given; the window stays.
    closeShell();
    EXPECT_TRUE(!sheet || sheet->isClosing());
    // A choice that still lands on the sheet reaches no service.
    if (text)
        text->click();
    // Its exit ends (the deferred delete follows later).
    ASSERT_TRUE(eventually([&] { return !sheet || sheet->isHidden(); }));
    drainEvents(100);
}

TEST_F(Shell, ScreensOfTheDemoDataSet)
{
    openShell({1400, 900});
    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(climbing); }));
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
        for (const QPoint corner : {QPoint(0, 0), QPoint(yard->width() - 1, 0), QPoint(0, yard->height() - 1),
                                    QPoint(yard->width() - 1, yard->height() - 1)}) {
            EXPECT_TRUE(sameColor(screen.pixelColor(yard->mapTo(shell.get(), corner)), bar))
                << suffix.toStdString() << " yard corner " << corner.x() << "," << corner.y();
        }
        shell->resize(700, 900);
        ASSERT_TRUE(eventually([&] { return !shell->frame()->isWide() && showsMessagesOf(climbing); }));
        settle();
        saveScreen(shell.get(), QStringLiteral("shell_700x900_") + suffix);
        screen = shell->grab().toImage();
        EXPECT_TRUE(sameColor(screen.pixelColor(4, 4), bar)) << suffix.toStdString() << " narrow top bar row";
        QWidget *panel = shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-narrow-pane-panel"));
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(sameColor(screen.pixelColor(panel->mapTo(shell.get(), QPoint(0, 0))), bar))
            << suffix.toStdString() << " strip panel corner";
    }
    EXPECT_EQ(shell->topBar()->title().left(14), QStringLiteral("Climbing crew "));
}

TEST_F(Shell, SelectionByMouseAndKeyboardSurvivesARestart)
{
    openShell();
    tap(row(QStringLiteral("Bruno Lacerda")));
    ASSERT_TRUE(eventually([&] { return storedSelection() == bruno && showsMessagesOf(bruno); }));
    EXPECT_TRUE(row(QStringLiteral("Bruno Lacerda"))->isSelected());
    EXPECT_TRUE(shell->topBar()->title().startsWith(QStringLiteral("Bruno Lacerda (")));

    // Keyboard: the entry above the selection, then Enter.
    ChatNav *nav = shell->chatNav();
    const int brunoIndex = *nav->view().selectedIndex;
    nav->setFocus();
    ASSERT_TRUE(eventually([&] { return nav->hasFocus(); }));
    QTest::keyClick(nav, Qt::Key_Up);
    QTest::keyClick(nav, Qt::Key_Return);
    const ChatNavListEntry entry = nav->view().entries.at(brunoIndex + 1);
    const QString next = nav->view().items.at(entry.itemIndex).primaryChat.id;
    ASSERT_TRUE(eventually([&] { return storedSelection() == next && showsMessagesOf(next); }));

    // A new shell over the same cache comes back to that chat.
    closeShell();
    openShell();
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(next); }));
    ASSERT_TRUE(shell->chatNav()->view().selectedIndex.has_value());
    EXPECT_EQ(shell->chatNav()
                  ->view()
                  .items.at(shell->chatNav()->view().entries.at(*shell->chatNav()->view().selectedIndex).itemIndex)
                  .primaryChat.id,
              next);

    // A tap on the selected entry clears the selection.
    tap(row(shell->chatNav()->view().items.at(entry.itemIndex).title));
    ASSERT_TRUE(eventually([&] { return !storedSelection() && !controller->selectedChatId(); }));
}

TEST_F(Shell, FoldedChatsOpenAsOneConversationAndSearchFiltersTheColumn)
{
    openShell();
    // Ada's phone chat and her linked identity are one entry.
    int adaEntries = 0;
    for (const FoldedChatItem &item : shell->chatNav()->view().items)
        adaEntries += item.title == QStringLiteral("Ada Quist") ? 1 : 0;
    EXPECT_EQ(adaEntries, 1);
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] {
        return controller->selectedChatId() == ada && controller->selectedChatSourceIds().contains(adaLinked);
    }));

    BottomOperationBar *bar = shell->bottomBar();
    QLineEdit *field = bar->searchField()->lineEdit();
    bar->activateChatSearch();
    ASSERT_TRUE(eventually([&] { return field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("cr"));
    ASSERT_TRUE(eventually([&] { return controller->chatSearchQuery() == QStringLiteral("cr"); }));
    ASSERT_TRUE(eventually([&] {
        QStringList titles;
        for (const FoldedChatItem &item : shell->chatNav()->view().items)
            titles << item.title;
        return titles == QStringList{QStringLiteral("Climbing crew")};
    }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_chat_search"));

    // A number typed with spaces finds the chat by its digits.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("555 010 002"));
    ASSERT_TRUE(eventually([&] {
        return shell->chatNav()->view().items.size() == 1 &&
               shell->chatNav()->view().items.first().title == QStringLiteral("Bruno Lacerda");
    }));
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
    ASSERT_TRUE(eventually([&] { return filterButton->isActive(); }));
    QTest::mouseClick(filterButton, Qt::LeftButton);
    ASSERT_NE(shownLayer(), nullptr);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_message_filter_sheet"));
    auto *text = shell->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-Text"));
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->option().countText, QStringLiteral("0"));
    QTest::mouseClick(text, Qt::LeftButton);
    ASSERT_TRUE(
        eventually([&] { return runTask(nav->loadEffectiveNav())->messageTypeFilter == QStringLiteral("text"); }));
    ASSERT_TRUE(eventually([&] { return filterButton->options().label == QStringLiteral("Text"); }));
    ASSERT_TRUE(eventually([&] {
        const auto messages = controller->messages();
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
    ASSERT_TRUE(eventually([&] { return runTask(nav->loadEffectiveNav())->aiMode == NuvraChatNavAiMode::summary; }));
    ASSERT_TRUE(eventually([&] { return shell->bottomBar()->state().aiMode == NuvraChatNavAiMode::summary; }));
}

TEST_F(Shell, TheAiPaneBesideTheConversationAnswersForTheSelectedChat)
{
    openShell();
    AnalysisPane *pane = shell->aiPane();
    ASSERT_NE(pane, nullptr);
    AnalysisPaneController &ai = pane->controller();
    ASSERT_TRUE(eventually([&] { return ai.content() == AnalysisPaneController::Content::selectChat; }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_ai_pane_select_chat"));

    tap(row(QStringLiteral("Climbing crew")));
    ASSERT_TRUE(eventually([&] {
        return showsMessagesOf(climbing) && ai.content() == AnalysisPaneController::Content::conversation &&
               ai.conversationChatId() == climbing;
    }));
    // The yard holds the conversation, then the pane.
    const QRect timelineBox(shell->timeline()->mapTo(shell.get(), QPoint()), shell->timeline()->size());
    const QRect paneBox(pane->mapTo(shell.get(), QPoint()), pane->size());
    EXPECT_TRUE(pane->isVisible());
    EXPECT_GE(paneBox.left(), timelineBox.right());
    EXPECT_EQ(paneBox.top(), timelineBox.top());
    EXPECT_GT(paneBox.width(), 300);

    ASSERT_TRUE(runTask(ai.generate(AiWorkbenchMode::summary)).has_value());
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
    detach(ai.openTableContextSurface(), QStringLiteral("open the table editor"));
    MaintainedTableEditorPage *page = nullptr;
    ASSERT_TRUE(eventually([&] { return (page = shell->findChild<MaintainedTableEditorPage *>()) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return OverlayHost::layerOf(page)->presence() == 1.0; }));
    saveScreen(shell.get(), QStringLiteral("shell_table_editor"));
    page->grid()->setColumnLabel(QStringLiteral("field_1"), QStringLiteral("Gear"));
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
    ASSERT_TRUE(eventually([&] {
        const auto sent = shownMessage([](const NuvraChatMessage &m) { return m.text == "See you at the crag"; });
        return sent && sent->direction == "outgoing" && !shown->isSending() && shown->draftText().isEmpty();
    }));

    // A file dropped on the composer is staged, then sent with its caption.
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("topo-notes.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    // As a desktop drag delivers it: the drop goes to the widget that took
    // the enter.
    const QPointF at(shown->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(shown, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(shown, &drop);
    ASSERT_TRUE(eventually([&] { return shown->stagedAttachment().has_value(); }));
    QTest::keyClicks(field, QStringLiteral("route notes"));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_composer_attachment"));
    clickComposer(QStringLiteral("nuvra_chat-composer-send-button"));
    ASSERT_TRUE(eventually([&] {
        const auto sent = shownMessage([](const NuvraChatMessage &m) {
            return m.text == "route notes" && m.mediaJson.contains("topo-notes.txt");
        });
        return sent && !shown->isSending() && !shown->stagedAttachment();
    }));

    // The file button's chooser stages what the user picks there.
    clickComposer(QStringLiteral("nuvra_chat-composer-file-button"));
    QFileDialog *chooser = nullptr;
    ASSERT_TRUE(eventually([&] {
        chooser = shell->window()->findChild<QFileDialog *>();
        if (!chooser)
            chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        return chooser && chooser->isVisible();
    }));
    chooser->selectFile(path);
    QMetaObject::invokeMethod(chooser, "accept");
    ASSERT_TRUE(eventually([&] { return shown->stagedAttachment().has_value(); }));
    clickComposer(QStringLiteral("nuvra_chat-composer-send-button"));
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
    QWidget *beneath = pane->childAt(point);
    if (!beneath)
        beneath = pane;
    QTest::mouseClick(beneath, Qt::LeftButton, {}, beneath->mapFrom(pane, point));
    EXPECT_FALSE(area.selected);
    SelectableContentRegistry::remove(&area);
}

TEST_F(Shell, WithoutACacheLinkingShowsTheSignInPanelThenReloadsTheChatsOnce)
{
    server.unlink();
    auth = std::make_unique<NuvraChatAuthController>(
        std::make_shared<HttpNuvraChatAuthApi>(QUrl(server.baseUrl()), server.token()));
    makeController(true);
    shell = std::make_unique<NuvraChatShell>(
        NuvraChatShellServices{.authController = auth.get(), .dataController = controller.get()});
    shell->resize(1400, 900);
    shell->show();
    // The conversation pane shows the sign-in panel, which asks for a code.
    ASSERT_TRUE(eventually([&] { return auth->snapshot().state == QStringLiteral("qr_waiting"); }));
    EXPECT_FALSE(shell->effectiveNav().value()) << "no repository, no stored navigation";
    EXPECT_EQ(shell->topBar()->title(), QStringLiteral("Sign in"));
    // The conversation pane reads the account from the shell.
    ASSERT_TRUE(eventually([&] { return !shell->timeline()->state().qrCode.isEmpty(); }));
    EXPECT_EQ(shell->timeline()->state().linkState, QStringLiteral("qr_waiting"));
    EXPECT_TRUE(shell->timeline()->state().firstAccountReadFinished);
    EXPECT_FALSE(shell->timeline()->state().linkConnected);
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_sign_in"));

    const qsizetype before = server.requestsTo(QStringLiteral("/chats")).size();
    ASSERT_TRUE(server.simulateScan());
    ASSERT_TRUE(eventually([&] { return auth->snapshot().isConnected(); }));
    ASSERT_TRUE(eventually([&] { return server.requestsTo(QStringLiteral("/chats")).size() == before + 1; }));
    drainEvents(500);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/chats")).size(), before + 1)
        << "one reload for the link, none for later notifications while linked";
    ASSERT_TRUE(eventually([&] { return shell->chatNav()->view().kind == ChatNavView::Kind::List; }));
    // The account's own ids come with a read of the account after the link
    // event, which may answer after the chat list has shown.
    ASSERT_TRUE(eventually([&] { return !shell->timeline()->state().ownJids.isEmpty(); }));
    const MessageTimelineState &state = shell->timeline()->state();
    EXPECT_TRUE(state.linkConnected);
    EXPECT_EQ(state.ownJids, *auth->ownJids());
    EXPECT_EQ(state.apiToken, auth->apiToken());
}

TEST_F(Shell, FailedSignOutKeepsTheLocalArchive)
{
    openShell();
    fake_sidecar::FakeReply failure;
    failure.status = 500;
    failure.body = R"({"error":"logout failed"})";
    server.setReply("POST", QStringLiteral("/auth/logout"), failure);

    QTest::mouseClick(shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-more-menu")), Qt::LeftButton);
    ASSERT_NE(shownLayer(), nullptr);
    saveScreen(shell.get(), QStringLiteral("shell_more_actions"));
    QTest::mouseClick(shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-whatsapp-logout-button")), Qt::LeftButton);
    QAbstractButton *remove = nullptr;
    ASSERT_TRUE(eventually([&] {
        remove = shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-whatsapp-logout-remove-data"));
        return remove && OverlayHost::of(shell.get())->topLayer()->presence() == 1.0;
    }));
    QTest::mouseClick(remove, Qt::LeftButton);
    QTest::mouseClick(shell->findChild<QWidget *>(QStringLiteral("nuvra_chat-whatsapp-logout-confirm")),
                      Qt::LeftButton);

    // Another notice (the AI pane beside has its own) may show first.
    ASSERT_TRUE(eventually([&] {
        const auto current = SnackBarCenter::instance().current();
        return current && current->message.contains(QStringLiteral("was kept"));
    }));
    settle();
    saveScreen(shell.get(), QStringLiteral("shell_failed_logout"));
    drainEvents(300);
    EXPECT_EQ(server.requestsTo(QStringLiteral("/auth/logout")).size(), 1);
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/local-data/clear")).isEmpty());
    EXPECT_TRUE(auth->snapshot().isConnected());
    EXPECT_FALSE(controller->chats()->isEmpty());
    SnackBarCenter::instance().dismiss();
}

TEST_F(Shell, ASignedOutUserSignsInFromTheBottomBarGoesBackAndResends)
{
    runTask(backendClient->signOut());
    openShell();
    // The row is built anew on every change of the sign-in: buttons are
    // looked up each time, never kept.
    const auto shown = [&](const char *key) -> AppActionButton * {
        auto *button = shell->bottomBar()->findChild<AppActionButton *>(QString::fromLatin1(key));
        return button && button->isVisible() ? button : nullptr;
    };
    const char *signInKey = "nuvra_chat-cloud-operation-sign-in-button";
    const char *backKey = "nuvra_chat-cloud-operation-back-button";
    const char *resendKey = "nuvra_chat-cloud-operation-resend-link-button";
    const auto click = [&](const char *key) {
        AppActionButton *button = nullptr;
        ASSERT_TRUE(eventually([&] {
            button = shown(key);
            return button && button->isEnabled();
        })) << key;
        QTest::mouseClick(button, Qt::LeftButton);
    };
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
    email->selectAll();
    QTest::keyClicks(email, QStringLiteral("mia@example.com"));
    click(signInKey);
    ASSERT_TRUE(eventually([&] { return shell->cloudSignIn().pendingEmail() == QStringLiteral("mia@example.com"); }));
    click(resendKey);
    ASSERT_TRUE(eventually([&] { return linksTo(QStringLiteral("mia@example.com")) == 2; }));
    EXPECT_EQ(linksTo(QStringLiteral("mia@exmaple.com")), 1);

    // The last link signs in: the bar drops the sign-in buttons.
    const auto link = backend->lastSignInLink(QStringLiteral("mia@example.com"));
    ASSERT_TRUE(link.has_value());
    runTask(backendClient->handleSignInLink(QUrl(*link)));
    ASSERT_TRUE(eventually([&] {
        return shell->cloudSignIn().isSignedIn() && !shown(signInKey) && !shown(backKey) && !shown(resendKey);
    }));
}

namespace
{

// Pixels the keyboard focus turned towards the theme's primary colour, the
// colour every focus ring and focused outline of the window is drawn in.
int pixelsTurnedPrimary(const QImage &focused, const QImage &unfocused)
{
    const QColor primary = appTheme().colors.primary;
    const auto distance = [&](QRgb pixel) {
        return std::abs(qRed(pixel) - primary.red()) + std::abs(qGreen(pixel) - primary.green()) +
               std::abs(qBlue(pixel) - primary.blue());
    };
    int count = 0;
    for (int y = 0; y < std::min(focused.height(), unfocused.height()); ++y) {
        for (int x = 0; x < std::min(focused.width(), unfocused.width()); ++x) {
            if (distance(unfocused.pixel(x, y)) - distance(focused.pixel(x, y)) >= 90)
                ++count;
        }
    }
    return count;
}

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
    Round tabRound(bool forward, const QString &screenName)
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
    // them (from the field: the composer's end, then to the right, then the
    // bottom bar, round to the top bar and down the left).
    const QStringList landmarks{
        QStringLiteral("nuvra_chat-composer-mic-button"),
        QStringLiteral("nuvra_chat-yard-divider"),
        QStringLiteral("nuvra_chat-ai-conversation"),
        QStringLiteral("nuvra_chat-reply-insert-button"),
        QStringLiteral("nuvra_chat-ai-context-label"),
        QStringLiteral("nuvra_chat-ai-prompt-field"),
        QStringLiteral("nuvra_chat-ai-action-summary"),
        QStringLiteral("nuvra_chat-message-filter-button"),
        QStringLiteral("nuvra_chat-bottom-search-input"),
        QStringLiteral("nuvra_chat-ai-session-more-button"),
        QStringLiteral("nuvra_chat-top-app-bar-title-toggle"),
        QStringLiteral("nuvra_chat-chat-nav-list"),
        QStringLiteral("nuvra_chat-message-timeline-list"),
        QStringLiteral("nuvra_chat-message-reaction-badge"),
        QStringLiteral("nuvra_chat-composer-media-button"),
        QStringLiteral("nuvra_chat-composer-emoji-toggle"),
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
    // tasks). Only the composer's tools are passed by, as they move below
    // the field while the field has the keyboard.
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
    for (const QPointer<QWidget> &stop : forward.stops) {
        if (!backward.stops.contains(stop)) {
            EXPECT_TRUE(stop && composer()->isAncestorOf(stop)) << "passed by: " << stopName(stop).toStdString();
        }
    }
}

// Signed out of the AI account, the AI pane is its sign-in page: its field,
// consent and links are stops with a ring like every other, and the
// bottom bar's sign-in button too, filled with the ring's own colour once
// there is an address and the consent.
TEST_F(ShellKeyboard, TheAiSignInPageTakesPartInTheRound)
{
    runTask(backendClient->signOut());
    openShell();
    tap(row(QStringLiteral("Ada Quist")));
    ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
    auto *email = shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-cloud-email-field"));
    auto *consent = shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-cloud-privacy-checkbox"));
    ASSERT_TRUE(email && consent);
    QTest::keyClicks(email, QStringLiteral("mia@example.com"));
    consent->click();
    QPointer<QWidget> signIn;
    ASSERT_TRUE(eventually([&] {
        for (QWidget *button : shell->findChildren<QWidget *>(QStringLiteral("nuvra_chat-cloud-operation-sign-in-button"))) {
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

// The message list is one stop: it shows a ring, Tab and Shift+Tab leave it
// for the controls around it, and Escape goes back to typing.
TEST_F(ShellKeyboard, TheMessageListShowsTheFocusAndLetsItGo)
{
    openChatWithAnAnswer();
    auto *list = shell->findChild<NuvraChatVirtualList *>(QStringLiteral("nuvra_chat-message-timeline-list"));
    auto *nav = shell->chatNav();
    ASSERT_TRUE(list && nav);
    nav->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(nav, Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus());
    auto *ring = list->findChild<QWidget *>(QStringLiteral("nuvra_chat-keyboard-focus-ring"));
    ASSERT_TRUE(ring && ring->isVisible());
    saveScreen(shell.get(), QStringLiteral("shell_message_list_focus_ring"));
    // Page keys scroll it and keep the ring.
    const int offset = list->offset();
    QTest::keyClick(list, Qt::Key_PageUp);
    EXPECT_TRUE(eventually([&] { return list->offset() != offset; }));
    EXPECT_TRUE(list->hasFocus() && ring->isVisible());

    QTest::keyClick(list, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(nav->hasFocus());
    EXPECT_FALSE(ring->isVisible());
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
            saveScreen(shell.get(), QStringLiteral("shell_focus_kept_%1_%2").arg(name.section(u'-', 1), wide ? "wide" : "narrow"));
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
            all = layer ? layer->findChild<FilterOptionTile *>(QStringLiteral("nuvra_chat-filter-option-All"))
                        : nullptr;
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
