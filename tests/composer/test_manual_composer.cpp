// The message composer against the real data controller, the fake sidecar
// and the navigation repository: sending, replies, drafts, attachments and
// the emoji rail. Each state it checks is saved as a screen.
#include "composer_test_fixture.h"
#include "composer_timeline_slot.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_binding.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_manual_composer
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

class ManualComposerTest : public ComposerTest
{
protected:
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    QString writeImage(const QString &name, const QSize &size)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(0x3b, 0x82, 0xc4));
        for (int y = 0; y < size.height(); y += 8)
            for (int x = 0; x < size.width(); ++x)
                image.setPixelColor(x, y, QColor(0xf5, 0xb0, 0x41));
        const QString path = files.filePath(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    QTemporaryDir files;
};

NuvraChatReplyReference benReply()
{
    return {benChat,
            QStringLiteral("b1"),
            QStringLiteral("ben@s.whatsapp.net"),
            QStringLiteral("Ben"),
            QStringLiteral("text"),
            QStringLiteral("from ben")};
}

} // namespace

TEST_F(ManualComposerTest, EnterSendsTheTrimmedTextAndTheSidecarReportsIt)
{
    startApp();
    select(benChat);
    openComposer(benChat);
    screen("empty");
    EXPECT_FALSE(shows("nuvra_chat-composer-send-button"));
    EXPECT_TRUE(shows("nuvra_chat-composer-media-button")) << "tools stand inline while collapsed";

    // Only spaces: no send slot, Enter does nothing, Clear but no Rephrase.
    type("   ");
    EXPECT_FALSE(shows("nuvra_chat-composer-send-button"));
    EXPECT_TRUE(shows("nuvra_chat-composer-clear-draft-button"));
    EXPECT_FALSE(shows("nuvra_chat-composer-rephrase-button"));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(composer->draftText(), "   ");
    EXPECT_FALSE(composer->isSending());

    // Shift+Enter breaks the line; the field grows with it.
    const int oneLine = field()->height();
    field()->clear();
    type("see you");
    QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    type("at noon ");
    EXPECT_EQ(composer->draftText(), "see you\nat noon ");
    EXPECT_GT(field()->height(), oneLine);
    EXPECT_TRUE(shows("nuvra_chat-composer-send-button"));
    EXPECT_TRUE(shows("nuvra_chat-composer-rephrase-button"));
    screen("typing-two-lines");

    QTest::keyClick(field(), Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return !composer->isSending() && composer->draftText().isEmpty(); }));
    ASSERT_TRUE(eventually([&] {
        return shownMessage([](const NuvraChatMessage &m) { return m.text == "see you\nat noon"; }).has_value();
    }));
    EXPECT_EQ(shownMessage([](const NuvraChatMessage &m) { return m.text == "see you\nat noon"; })->direction,
              "outgoing");
    EXPECT_TRUE(haptics.contains(HapticFeedback::SelectionClick)) << "the sent feedback";
    // The cleared field is stored too, so the sent text never comes back.
    ASSERT_TRUE(eventually([&] { return storedDraft(benChat) == QString(); }));

    // A field grows to four lines, then scrolls.
    for (int i = 0; i < 7; ++i) {
        type(QStringLiteral("line %1").arg(i));
        QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    }
    const int fourLines = field()->height();
    type("more");
    EXPECT_EQ(field()->height(), fourLines);
    EXPECT_GT(fourLines, 2 * oneLine);
    screen("four-lines");
}

TEST_F(ManualComposerTest, WhileTheRuntimeIsOutOfReachTheComposerKeepsTheDraftAndSaysSendingIsUnavailable)
{
    startApp();
    select(benChat);
    openComposer(benChat);
    type("on my way");
    EXPECT_FALSE(shows("nuvra_chat-composer-sending-unavailable"));

    sendingAvailable = false;
    link.notifyListeners();
    EXPECT_TRUE(shows("nuvra_chat-composer-sending-unavailable"));
    EXPECT_EQ(part<QLabel>("nuvra_chat-composer-sending-unavailable")->text(), kComposerSendingUnavailable);
    EXPECT_FALSE(part<QAbstractButton>("nuvra_chat-composer-send-button")->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_FALSE(composer->isSending());
    EXPECT_EQ(composer->draftText(), "on my way");
    type(" soon");
    screen("sending-unavailable");

    // Back: the draft goes out as typed.
    sendingAvailable = true;
    link.notifyListeners();
    EXPECT_FALSE(shows("nuvra_chat-composer-sending-unavailable"));
    QTest::keyClick(field(), Qt::Key_Return);
    ASSERT_TRUE(eventually([&] {
        return shownMessage([](const NuvraChatMessage &m) { return m.text == "on my way soon"; }).has_value();
    }));
    EXPECT_EQ(server.requestsTo(QStringLiteral("/messages/send")).size(), 1);
}

TEST_F(ManualComposerTest, AFailedSendKeepsTextAndReplyAndASuccessfulOneQuotesAndClearsIt)
{
    startApp();
    select(benChat);
    openComposer(benChat);
    reply.setReplyTo(benReply());
    ASSERT_TRUE(shows("nuvra_chat-composer-reply-preview"));
    type("sure thing");
    screen("reply");

    server.setReply(
        "POST", "/messages/send",
        fake_sidecar::FakeReply{500, "application/json", R"({"error":"WhatsApp is not connected"})", false, {}});
    click("nuvra_chat-composer-send-button");
    ASSERT_TRUE(eventually([&] { return !composer->isSending(); }));
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_TRUE(notices.last().contains("not connected")) << notices.last().toStdString();
    EXPECT_FALSE(notices.last().startsWith("Exception: "));
    EXPECT_EQ(composer->draftText(), "sure thing");
    EXPECT_TRUE(shows("nuvra_chat-composer-reply-preview"));
    screen("send-failed");

    server.clearReplies();
    click("nuvra_chat-composer-send-button");
    ASSERT_TRUE(eventually([&] { return !composer->isSending() && composer->draftText().isEmpty(); }));
    EXPECT_FALSE(reply.replyTo()) << "the target was sent and is cleared";
    EXPECT_FALSE(shows("nuvra_chat-composer-reply-preview"));
    ASSERT_TRUE(eventually(
        [&] { return shownMessage([](const NuvraChatMessage &m) { return m.text == "sure thing"; }).has_value(); }));
    const auto sent = *shownMessage([](const NuvraChatMessage &m) { return m.text == "sure thing"; });
    EXPECT_EQ(sent.replyToMessageId, "b1");
    EXPECT_EQ(sent.replyToText, "from ben");
}

// A message the sidecar took that then fails, or never shows, comes back
// after what was typed since, with a notice; the "may already have been
// sent" note follows the text, not the chat.
TEST_F(ManualComposerTest, ATakenMessageThatFailsOrNeverShowsComesBackAfterTheTypingSince)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    const QString note = QStringLiteral("nuvra_chat-composer-send-not-confirmed");
    // The window says why, as the shell does.
    QObject::connect(controller.get(), &NuvraChatDataController::sendReturned, &context,
                     [](const NuvraChatDataController::ReturnedSend &returned) {
                         AppSnackBars::showError(returnedSendNotice(returned));
                     });
    const auto sendAndWait = [&](const QString &text) {
        composer->setDraftText(QString());
        type(text);
        click("nuvra_chat-composer-send-button");
        return eventually([&] { return !composer->isSending() && composer->draftText().isEmpty(); });
    };

    // Reported failed once the user has typed on.
    server.setSendFate(fake_sidecar::FakeSendFate::failedAfterAnswer, QStringLiteral("not delivered: phone offline"));
    server.setHoldsSendFailures(true);
    ASSERT_TRUE(sendAndWait(QStringLiteral("no phone")));
    type(QStringLiteral("typed since"));
    server.releaseSendFailures();
    ASSERT_TRUE(eventually([&] { return composer->draftText() == "typed since\nno phone"; }))
        << composer->draftText().toStdString();
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_EQ(notices.last(),
              "Your message was not sent (not delivered: phone offline). Its text is back in the composer.");
    EXPECT_FALSE(shows(note));
    screen("returned-failed");
    EXPECT_TRUE(eventually([&] { return storedDraft(annaChat) == composer->draftText(); }));

    // Never shown: back once the tries end, as one that may have gone; the
    // note follows its text.
    server.setSendFate(fake_sidecar::FakeSendFate::neverShown);
    ASSERT_TRUE(sendAndWait(QStringLiteral("will vanish")));
    ASSERT_TRUE(eventually([&] { return composer->draftText() == "will vanish"; }))
        << composer->draftText().toStdString();
    EXPECT_EQ(notices.last(), "Your message has not shown in the chat, but it may already have been sent. Its text is "
                              "back in the composer: check the chat before sending it again.");
    EXPECT_TRUE(shows(note));
    screen("returned-may-have-gone");
    type(QStringLiteral("!"));
    EXPECT_FALSE(shows(note));
    QTest::keyClick(field(), Qt::Key_Backspace);
    EXPECT_TRUE(shows(note));
}

// Reply on a message means the answer comes next: the quote shows and the
// field has the keyboard, so typing goes there at once.
TEST_F(ManualComposerTest, ReplyOnAMessageGivesTheFieldTheKeyboard)
{
    startApp();
    select(benChat);
    std::unique_ptr<QWidget> pane =
        makeTimelineWithComposer(services(), messageTimelineServicesFor(*controller, nav.get(), &reply));
    auto *timeline = static_cast<MessageTimeline *>(pane.get());
    MessageTimelineState state;
    state.firstAccountReadFinished = true;
    state.linkConnected = true;
    applyDataController(state, *controller);
    timeline->setState(state);
    pane->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(pane.get()));
    MessageRowWidget *row = nullptr;
    ASSERT_TRUE(eventually([&] {
        const auto &rows = timeline->timelineList()->rowEntries();
        row = rows.isEmpty() ? nullptr : timeline->timelineList()->rowWidget(rows.last().rowKey);
        return row && row->rowLayout()->headerTarget && timelineComposer(pane.get());
    }));
    auto *typing = timelineComposer(pane.get())->findChild<ComposerDraftField *>("nuvra_chat-manual-composer-field");
    EXPECT_FALSE(typing->hasFocus());

    QTest::mouseClick(row, Qt::LeftButton, {}, row->rowLayout()->headerTarget->center().toPoint());
    auto *replyButton = row->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-message-action-reply"));
    ASSERT_NE(replyButton, nullptr);
    QTest::mouseClick(replyButton, Qt::LeftButton);
    ASSERT_TRUE(reply.replyTo().has_value());
    EXPECT_EQ(reply.replyTo()->messageId, "b1");
    ASSERT_TRUE(eventually([&] { return typing->hasFocus(); }));
    QTest::keyClicks(QApplication::focusWidget(), "on my way");
    EXPECT_EQ(timelineComposer(pane.get())->draftText(), "on my way");
    saveScreen(pane.get(), "composer-reply-has-the-keyboard");
}

TEST_F(ManualComposerTest, AReplyTargetShowsOnlyInItsOwnChat)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    reply.setReplyTo(benReply());
    EXPECT_FALSE(shows("nuvra_chat-composer-reply-preview")) << "Ben's message is not quoted in Anna's chat";
    EXPECT_FALSE(composer->activeReplyTo());

    NuvraChatReplyReference anywhere = benReply();
    anywhere.chatId = QString();
    anywhere.text = QString();
    anywhere.type = QStringLiteral("image");
    reply.setReplyTo(anywhere);
    ASSERT_TRUE(shows("nuvra_chat-composer-reply-preview")) << "a target without a chat applies to every chat";
    auto labels = part("nuvra_chat-composer-reply-preview")->findChildren<ComposerElidedLabel *>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->fullText(), "Ben");
    // The quote as the timeline's reply preview shows it.
    const auto quote = [&] {
        auto *body = part("nuvra_chat-composer-reply-preview")->findChild<QLabel *>("nuvra_chat-composer-reply-text");
        auto document = std::make_shared<QTextDocument>();
        if (body)
            document->setHtml(body->text());
        return document;
    };
    EXPECT_EQ(quote()->toPlainText(), "Image") << "a target without text shows its type";

    // Chat marks show as formatting, never as typed.
    anywhere.text = QStringLiteral("Plan for *Saturday*: ```07:30``` ~old~ rope");
    reply.setReplyTo(anywhere);
    ASSERT_TRUE(shows("nuvra_chat-composer-reply-preview"));
    const auto shown = quote();
    EXPECT_EQ(shown->toPlainText(), "Plan for Saturday: 07:30 old rope");
    const QTextCursor saturday = shown->find(QStringLiteral("Saturday"));
    ASSERT_FALSE(saturday.isNull());
    EXPECT_GE(saturday.charFormat().fontWeight(), QFont::DemiBold);
    const QTextCursor old = shown->find(QStringLiteral("old"));
    ASSERT_FALSE(old.isNull());
    EXPECT_TRUE(old.charFormat().fontStrikeOut());
    saveScreen(window.get(), "composer-reply-quote-formatted");

    click("nuvra_chat-composer-cancel-reply-button");
    EXPECT_FALSE(reply.replyTo());
    EXPECT_FALSE(shows("nuvra_chat-composer-reply-preview"));
}

TEST_F(ManualComposerTest, DraftsStayWithTheirChatAcrossSwitchesAndRestarts)
{
    startApp();
    select(annaChat);

    // The composer as the timeline places it: one per selected chat.
    std::unique_ptr<QWidget> pane = makeTimelineWithComposer(services());
    showChatInTimeline(pane.get(), annaChat);
    auto *first = timelineComposer(pane.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->objectName(), "nuvra_chat-manual-composer-" + annaChat);
    auto *annaField = first->findChild<ComposerDraftField *>("nuvra_chat-manual-composer-field");
    annaField->setFocus();
    QTest::keyClicks(annaField, "half a thought");
    saveScreen(pane.get(), "composer-in-timeline");

    // Switching within the 250 ms: the last keystrokes go to Anna's chat,
    // nothing into Ben's.
    QPointer<ManualComposer> old = first;
    select(benChat);
    showChatInTimeline(pane.get(), benChat);
    ASSERT_TRUE(eventually([&] { return old.isNull(); }));
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "half a thought"; }));
    drainEvents(400);
    EXPECT_NE(storedDraft(benChat).value_or(QString()), "half a thought");
    ASSERT_TRUE(timelineComposer(pane.get()));
    EXPECT_EQ(timelineComposer(pane.get())->draftText(), "");

    // Back in Anna's chat the draft is there again.
    select(annaChat);
    showChatInTimeline(pane.get(), annaChat);
    ASSERT_TRUE(eventually([&] {
        auto *c = timelineComposer(pane.get());
        return c && c->chatId() == annaChat && c->draftText() == "half a thought";
    }));

    // A pushed draft (the AI pane's Insert) replaces the field; stored
    // typing does not come back as a new revision.
    runTask(nav->pushComposerDraft(QStringLiteral("from the AI pane")));
    ASSERT_TRUE(eventually([&] { return timelineComposer(pane.get())->draftText() == "from the AI pane"; }));
    runTask(nav->setComposerDraft(QStringLiteral("written elsewhere")));
    drainEvents(100);
    EXPECT_EQ(timelineComposer(pane.get())->draftText(), "from the AI pane");
    runTask(nav->pushComposerDraft(QString()));
    ASSERT_TRUE(eventually([&] { return timelineComposer(pane.get())->draftText().isEmpty(); }))
        << "a higher revision with an empty draft empties the field";
    timelineComposer(pane.get())->setDraftText("kept over a restart");
    showChatInTimeline(pane.get(), std::nullopt); // the composer goes and stores its draft
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "kept over a restart"; }));
    pane.reset();

    // Restart: a new repository over the same file seeds a new composer.
    navHolder.reset();
    effectiveNav.cancel();
    controller.reset();
    nav = std::make_unique<NuvraChatNavRepository>(cache.db());
    navHolder = std::make_unique<EffectiveNavHolder>();
    makeCacheController();
    connectNavigation(*nav);
    navHolder->watch(nav->watchEffectiveNav());
    ASSERT_TRUE(eventually([&] { return navHolder->value() && navHolder->value()->selectedChatId == annaChat; }));
    openComposer(annaChat);
    EXPECT_EQ(composer->draftText(), "kept over a restart");
}

TEST_F(ManualComposerTest, AComposerMadeAgainForTheSameChatKeepsTheTypingAndNotTheSentText)
{
    startApp();
    select(annaChat);
    std::unique_ptr<QWidget> pane = makeTimelineWithComposer(services());
    showChatInTimeline(pane.get(), annaChat);
    const auto fieldOf = [](ManualComposer *c) {
        return c->findChild<ComposerDraftField *>("nuvra_chat-manual-composer-field");
    };
    // The timeline makes its composer again when the link drops and returns
    // (or the window's layout changes); the old one goes later.
    const auto remake = [&] {
        QPointer<ManualComposer> old = timelineComposer(pane.get());
        showChatInTimeline(pane.get(), std::nullopt);
        showChatInTimeline(pane.get(), annaChat);
        ManualComposer *made = timelineComposer(pane.get());
        EXPECT_TRUE(made && made != old.data());
        return made;
    };

    // Typing stored once, then more within the write delay: the navigation
    // value still holds the draft from when the chat was selected.
    fieldOf(timelineComposer(pane.get()))->setFocus();
    QTest::keyClicks(fieldOf(timelineComposer(pane.get())), "first part");
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "first part"; }));
    QTest::keyClicks(fieldOf(timelineComposer(pane.get())), " and more");
    ManualComposer *again = remake();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->draftText(), "first part and more");
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "first part and more"; }));
    QTest::keyClicks(fieldOf(again), "!");
    EXPECT_EQ(again->draftText(), "first part and more!") << "the next keystroke extends the kept text";
    saveScreen(pane.get(), "composer-remade-keeps-typing");

    // A navigation value that holds the typed draft, then the text is sent:
    // a composer made after that starts empty.
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "first part and more!"; }));
    runTask(nav->setAiInstructionDraft(QStringLiteral("reloads the navigation")));
    ASSERT_TRUE(eventually([&] {
        return navHolder->value() && navHolder->value()->aiInstructionDraft == "reloads the navigation" &&
               navHolder->value()->composerDraft == "first part and more!";
    }));
    QTest::keyClick(fieldOf(again), Qt::Key_Return);
    ASSERT_TRUE(eventually([&] {
        return !again->isSending() && again->draftText().isEmpty() &&
               shownMessage([](const NuvraChatMessage &m) { return m.text == "first part and more!"; });
    }));
    ManualComposer *afterSend = remake();
    ASSERT_TRUE(afterSend);
    EXPECT_EQ(afterSend->draftText(), "") << "a sent message never comes back as the draft";
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == QString(); }));
    drainEvents(400);
    EXPECT_EQ(storedDraft(annaChat), QString());
    saveScreen(pane.get(), "composer-remade-after-send");
}

TEST_F(ManualComposerTest, SentTextDoesNotComeBackWhenTheComposerGoesDuringTheSend)
{
    startApp();
    select(annaChat);
    // The answer comes late, so the composer is surely gone before it.
    server.setReplyDelay("POST", QStringLiteral("/messages/send"), std::chrono::milliseconds(1500));
    std::unique_ptr<QWidget> pane = makeTimelineWithComposer(services());
    const auto open = [&](const QString &chatId) {
        select(chatId);
        showChatInTimeline(pane.get(), chatId);
        ManualComposer *made = timelineComposer(pane.get());
        EXPECT_TRUE(made && made->chatId() == chatId);
        return made;
    };
    const auto fieldOf = [](ManualComposer *c) {
        return c->findChild<ComposerDraftField *>("nuvra_chat-manual-composer-field");
    };
    // A send has ended once the sidecar had it and the controller is done;
    // its chat may not be the one shown by then.
    int sends = 0;
    const auto sent = [&] {
        ++sends;
        return eventually([&] { return requestsTo("POST", "/messages/send") >= sends && !controller->isSending(); });
    };

    // Enter, then a switch to another chat at once: the leaving composer
    // stores the typed text, and the send's success clears it.
    ManualComposer *anna = open(annaChat);
    fieldOf(anna)->setFocus();
    QTest::keyClicks(fieldOf(anna), "sent while leaving");
    QTest::keyClick(fieldOf(anna), Qt::Key_Return);
    ASSERT_TRUE(anna->isSending());
    QPointer<ManualComposer> leaving = anna;
    open(benChat);
    ASSERT_TRUE(eventually([&] { return leaving.isNull(); }));
    ASSERT_TRUE(sent()) << "sent while leaving";
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == QString(); }));
    anna = open(annaChat);
    ASSERT_TRUE(eventually([&] { return navHolder->value()->selectedChatId == annaChat; }));
    EXPECT_EQ(anna->draftText(), "");

    // The same while a file uploads with a caption.
    QTemporaryDir dir;
    const QString path = dir.filePath("notes.txt");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64 * 1024, 'n'));
    }
    runTask(anna->stageFile(ComposerFile::fromPath(path)));
    ASSERT_TRUE(anna->stagedAttachment());
    fieldOf(anna)->setFocus();
    QTest::keyClicks(fieldOf(anna), "caption in flight");
    anna->sendComposer();
    ASSERT_TRUE(anna->isSending());
    leaving = anna;
    open(benChat);
    ASSERT_TRUE(eventually([&] { return leaving.isNull(); }));
    ASSERT_TRUE(sent()) << "caption in flight";
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == QString(); }));

    // Made again for the same chat during the send: the new composer first
    // shows the text, then lets it go with the send; typing since stays.
    anna = open(annaChat);
    fieldOf(anna)->setFocus();
    QTest::keyClicks(fieldOf(anna), "sent during a remake");
    QTest::keyClick(fieldOf(anna), Qt::Key_Return);
    ASSERT_TRUE(anna->isSending());
    showChatInTimeline(pane.get(), std::nullopt);
    showChatInTimeline(pane.get(), annaChat);
    ManualComposer *remade = timelineComposer(pane.get());
    ASSERT_TRUE(remade && remade != anna);
    EXPECT_EQ(remade->draftText(), "sent during a remake");
    ASSERT_TRUE(sent()) << "sent during a remake";
    ASSERT_TRUE(eventually([&] { return remade->draftText().isEmpty() && storedDraft(annaChat) == QString(); }));
    saveScreen(pane.get(), "composer-sent-during-remake");

    // Text that is no longer what was sent is the user's and stays.
    fieldOf(remade)->setFocus();
    QTest::keyClicks(fieldOf(remade), "one");
    QTest::keyClick(fieldOf(remade), Qt::Key_Return);
    ASSERT_TRUE(remade->isSending());
    showChatInTimeline(pane.get(), std::nullopt);
    showChatInTimeline(pane.get(), annaChat);
    ManualComposer *typing = timelineComposer(pane.get());
    ASSERT_TRUE(typing);
    typing->setDraftText(QStringLiteral("one more thought"));
    ASSERT_TRUE(sent()) << "one";
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "one more thought"; }));
    drainEvents(400);
    EXPECT_EQ(typing->draftText(), "one more thought");
    EXPECT_EQ(storedDraft(annaChat), "one more thought");
}

// A send that fails once its composer has gone with a chat switch still
// says so: nothing else would tell the user. The text stays as that chat's
// draft.
TEST_F(ManualComposerTest, ASendThatFailsAfterAChatSwitchSaysSo)
{
    startApp();
    select(annaChat);
    fake_sidecar::FakeReply refused;
    refused.status = 500;
    refused.body = R"({"error":"WhatsApp is not connected"})";
    // The answer waits until the composer has gone, however long the switch takes.
    refused.holdBodyAfter = 0;
    server.setReply("POST", "/messages/send", refused);
    std::unique_ptr<QWidget> pane = makeTimelineWithComposer(services());
    const auto open = [&](const QString &chatId) {
        select(chatId);
        showChatInTimeline(pane.get(), chatId);
        return timelineComposer(pane.get());
    };
    QTemporaryDir dir;
    const QString path = dir.filePath("notes.txt");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1024, 'n'));
    }
    const struct {
        const char *what;
        bool withFile;
    } cases[] = {{"text", false}, {"file", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ManualComposer *anna = open(annaChat);
        ASSERT_TRUE(anna && anna->chatId() == annaChat);
        if (k.withFile)
            runTask(anna->stageFile(ComposerFile::fromPath(path)));
        anna->setDraftText(QStringLiteral("left behind"));
        const qsizetype before = notices.size();
        anna->sendComposer();
        ASSERT_TRUE(anna->isSending());
        QPointer<ManualComposer> leaving = anna;
        open(benChat);
        ASSERT_TRUE(eventually([&] { return leaving.isNull(); }));
        ASSERT_TRUE(eventually([&] { return server.heldBodyCount() > 0; }));
        server.releaseHeldBodies();
        ASSERT_TRUE(eventually([&] { return notices.size() > before; }));
        EXPECT_TRUE(notices.last().startsWith("A message was not sent: ")) << notices.last().toStdString();
        EXPECT_TRUE(notices.last().contains("not connected")) << notices.last().toStdString();
        EXPECT_EQ(storedDraft(annaChat), "left behind");
    }
}

// A send whose composer went with the window content it was in clears the
// stored draft, and a composer of the new content only learns of it from
// the store: it lets the sent text go, never typing the store has not seen.
TEST_F(ManualComposerTest, ASentDraftClearedInTheStoreLeavesOnlyTheSentText)
{
    startApp();
    select(annaChat);
    window = std::make_unique<QWidget>();
    window->resize(560, 420);
    auto *column = new QVBoxLayout(window.get());
    ManualComposerServices slowWrites = services();
    // Typing stays unstored until the composer goes.
    slowWrites.draftWriteDelay = std::chrono::hours(1);
    const auto open = [&](const QString &stored) {
        runTask(nav->pushComposerDraft(stored));
        EXPECT_TRUE(eventually([&] { return navHolder->value()->composerDraft == stored; }));
        delete composer.data();
        composer = new ManualComposer(annaChat, slowWrites, window.get());
        column->addWidget(composer);
        window->show();
        EXPECT_EQ(composer->draftText(), stored);
    };

    open(QStringLiteral("see you at 5"));
    ASSERT_TRUE(runTask(nav->clearSentComposerDraft(annaChat, QStringLiteral("see you at 5"))));
    ASSERT_TRUE(eventually([&] { return composer->draftText().isEmpty(); }));
    screen("sent-text-cleared-from-the-store");

    open(QStringLiteral("see you at 6"));
    type(" please");
    ASSERT_TRUE(runTask(nav->clearSentComposerDraft(annaChat, QStringLiteral("see you at 6"))));
    const qint64 cleared = runTask(nav->loadEffectiveNav())->composerDraftRevision;
    ASSERT_TRUE(eventually([&] { return navHolder->value()->composerDraftRevision == cleared; }));
    EXPECT_EQ(composer->draftText(), "see you at 6 please");
    screen("typing-kept-over-a-sent-clear");
    delete composer.data();
    EXPECT_EQ(storedDraft(annaChat), "see you at 6 please") << "the kept typing is stored";
}

TEST_F(ManualComposerTest, AComposerWithoutItsChatsValueKeepsWhatTheUserTyped)
{
    startApp();
    select(annaChat);
    runTask(nav->pushComposerDraft(QStringLiteral("stored for anna")));
    ASSERT_TRUE(eventually([&] { return navHolder->value()->composerDraftRevision == 1; }));
    // The navigation names another chat while this composer starts.
    auto other = std::make_shared<NuvraChatEffectiveNav>(*navHolder->value());
    other->selectedChatId = benChat;
    navHolder->setValue(other);
    openComposer(annaChat);
    EXPECT_EQ(composer->draftText(), "") << "nothing is seeded from another chat's value";
    type("typed first");
    auto empty = std::make_shared<NuvraChatEffectiveNav>(*other);
    empty->selectedChatId = std::nullopt;
    navHolder->setValue(empty);
    EXPECT_EQ(composer->draftText(), "typed first") << "a value without a chat is not this chat's";

    // The first value of this chat keeps the typing; later revisions apply.
    auto own = std::make_shared<NuvraChatEffectiveNav>(*other);
    own->selectedChatId = annaChat;
    navHolder->setValue(own);
    EXPECT_EQ(composer->draftText(), "typed first");
    auto sameRevision = std::make_shared<NuvraChatEffectiveNav>(*own);
    sameRevision->composerDraft = QStringLiteral("other text, same revision");
    navHolder->setValue(sameRevision);
    EXPECT_EQ(composer->draftText(), "typed first");
    auto newer = std::make_shared<NuvraChatEffectiveNav>(*own);
    newer->composerDraftRevision = 2;
    newer->composerDraft = QStringLiteral("newer");
    navHolder->setValue(newer);
    EXPECT_EQ(composer->draftText(), "newer");
}

// A text the window holds for a chat but never stored (work carried over
// from a window that could not store it) is stored once a composer shows
// it, with no key typed in it: also when that composer goes at once.
TEST_F(ManualComposerTest, AHeldDraftThatAComposerShowsIsStoredWithoutTyping)
{
    startApp();
    select(annaChat);
    for (const bool goesAtOnce : {false, true}) {
        const QString text =
            goesAtOnce ? QStringLiteral("held, the composer goes at once") : QStringLiteral("held, the composer stays");
        draft.holdDraft(annaChat, text, std::nullopt);
        openComposer(annaChat);
        EXPECT_EQ(composer->draftText(), text);
        if (goesAtOnce)
            closeComposer();
        EXPECT_TRUE(eventually([&] { return storedDraft(annaChat) == text; })) << text.toStdString();
    }
}

TEST_F(ManualComposerTest, ClearDraftStoresTheEmptyDraftAtOnce)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    type("to be cleared");
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "to be cleared"; }));
    click("nuvra_chat-composer-clear-draft-button");
    EXPECT_EQ(composer->draftText(), "");
    EXPECT_EQ(notices.last(), "Draft cleared");
    EXPECT_EQ(storedDraft(annaChat), QString()) << "written at once, not after the delay";
}

// A text handed over (the AI pane's Insert) is edited or sent next: the
// field takes the keyboard from the button that handed it over, but never
// from another field the user is typing in meanwhile.
TEST_F(ManualComposerTest, AHandedOverTextTakesTheKeyboardUnlessTypingGoesOnElsewhere)
{
    startApp();
    select(annaChat);
    const struct {
        const char *focusOn;
        bool fieldTakesIt;
    } cases[] = {{"button", true}, {"other field", false}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.focusOn);
        openComposer(annaChat);
        auto *insert = new QPushButton(QStringLiteral("Insert"), window.get());
        auto *other = new QLineEdit(window.get());
        insert->setGeometry(10, 10, 80, 30);
        other->setGeometry(100, 10, 200, 30);
        insert->show();
        other->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        QWidget *holder = c.fieldTakesIt ? static_cast<QWidget *>(insert) : other;
        holder->setFocus(Qt::MouseFocusReason);
        const QString text = QStringLiteral("handed over %1").arg(++round);
        runTask(nav->pushComposerDraft(text));
        ASSERT_TRUE(eventually([&] { return composer->draftText() == text; }));
        if (c.fieldTakesIt) {
            EXPECT_TRUE(field()->hasFocus());
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("!"));
            EXPECT_EQ(composer->draftText(), text + QStringLiteral("!"));
            screen(QStringLiteral("handed-over-text-has-the-keyboard"));
        } else {
            EXPECT_TRUE(other->hasFocus());
            QTest::keyClicks(other, QStringLiteral("mine"));
            EXPECT_EQ(other->text(), QStringLiteral("mine"));
            EXPECT_EQ(composer->draftText(), text);
        }
    }
}

// The AI pane's Insert replaces what the user typed; that must not cost the
// typing: the replacement is one edit of the field, which Ctrl+Z takes back.
TEST_F(ManualComposerTest, AnInsertedTextIsOneEditThatUndoTakesBack)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    type("my own words");
    runTask(nav->pushComposerDraft(QStringLiteral("the answer from the AI pane")));
    ASSERT_TRUE(eventually([&] { return composer->draftText() == "the answer from the AI pane"; }));
    screen("inserted-over-typing");

    QTest::keyClick(field(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(composer->draftText(), "my own words");
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "my own words"; })) << "the undone text is the draft";
    screen("insert-undone");
    QTest::keyClick(field(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(composer->draftText(), "the answer from the AI pane");
    ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == "the answer from the AI pane"; }));
}

// The typing's own write can reach the store after an insertion that came
// later (its timer ran out while the insertion was being stored, or the
// composer went): the inserted text stays in the store and the field, and
// Ctrl+Z still brings the typing back.
TEST_F(ManualComposerTest, TypingStoredBehindAnInsertionLeavesTheInsertion)
{
    const QString inserted = QStringLiteral("the answer from the AI pane");
    startApp();
    select(annaChat);
    for (const bool composerGoes : {false, true}) {
        SCOPED_TRACE(composerGoes ? "the composer goes" : "the typing's timer runs out");
        // At once: the typing's write leaves at the first turn of the event
        // loop, behind the insertion handed to the store before it.
        draftWriteDelay = composerGoes ? std::chrono::hours(1) : std::chrono::milliseconds(0);
        openComposer(annaChat);
        type(QStringLiteral("my own words %1").arg(composerGoes));
        auto push = nav->pushComposerDraft(inserted);
        if (composerGoes) {
            closeComposer();
            runTask(std::move(push));
            // Read behind every write: the store keeps the insertion, and a
            // composer made again shows it.
            EXPECT_EQ(storedDraft(annaChat), inserted);
            openComposer(annaChat);
            ASSERT_TRUE(eventually([&] { return composer->draftText() == inserted; }))
                << composer->draftText().toStdString();
            continue;
        }
        runTask(std::move(push));
        ASSERT_TRUE(eventually([&] { return composer->draftText() == inserted; }))
            << composer->draftText().toStdString();
        // The typing's write left at the first turn of the loop, long before
        // the field heard of the insertion: this read comes after it.
        EXPECT_EQ(storedDraft(annaChat), inserted);
        QTest::keyClick(field(), Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(composer->draftText(), QStringLiteral("my own words 0"));
        ASSERT_TRUE(eventually([&] { return storedDraft(annaChat) == QStringLiteral("my own words 0"); }));
        closeComposer();
    }
}

TEST_F(ManualComposerTest, WithoutANavigationStoreInsertedTextArrivesThroughTheDraftController)
{
    startApp(false);
    select(annaChat);
    draft.replace(QStringLiteral("old insertion"), annaChat);
    openComposer(annaChat);
    EXPECT_EQ(composer->draftText(), "") << "an insertion from before the composer is not replayed";
    draft.replace(QStringLiteral("for ben"), benChat);
    EXPECT_EQ(composer->draftText(), "");
    draft.replace(QStringLiteral(" inserted "), QStringLiteral("  ") + annaChat);
    EXPECT_EQ(composer->draftText(), " inserted ");
    EXPECT_EQ(field()->textCursor().position(), 10);
    draft.replace(QStringLiteral("x"), QString());
    EXPECT_EQ(composer->draftText(), " inserted ") << "an insertion without a chat goes nowhere";

    // Here too an insertion is one edit that Ctrl+Z takes back.
    type("mine");
    draft.replace(QStringLiteral("theirs"), annaChat);
    EXPECT_EQ(composer->draftText(), "theirs");
    QTest::keyClick(field(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(composer->draftText(), " inserted mine");
}

TEST_F(ManualComposerTest, AttachmentsAreStagedChecksAndSentWithProgress)
{
    startApp();
    select(benChat);
    openComposer(benChat);

    // A photo from the media picker: thumbnail, caption hint, send slot.
    nextPick = ComposerFile::fromPath(writeImage("beach.png", {240, 160}));
    click("nuvra_chat-composer-media-button");
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    EXPECT_EQ(pickedKinds.last(), ComposerPickKind::media);
    EXPECT_EQ(composer->stagedAttachment()->kind, "image");
    EXPECT_TRUE(composer->stagedAttachment()->previewBytes);
    EXPECT_EQ(field()->placeholderText(), "Add a caption");
    EXPECT_TRUE(shows("nuvra_chat-composer-send-button")) << "a staged file can be sent without text";
    EXPECT_FALSE(part("nuvra_chat-composer-media-button")->isEnabled());
    EXPECT_TRUE(part<ComposerThumbnail>("nuvra_chat-pending-attachment-thumbnail")->hasImage());
    EXPECT_TRUE(part<QLabel>("nuvra_chat-pending-attachment-meta")->text().startsWith("Photo · "));
    screen("attachment-photo");

    QList<double> progress;
    QObject::connect(composer, &ManualComposer::uploadProgressChanged, [&](double p) { progress.append(p); });
    type("  the beach ");
    click("nuvra_chat-composer-send-button");
    ASSERT_TRUE(eventually([&] { return !composer->isSending(); }));
    EXPECT_FALSE(composer->stagedAttachment());
    EXPECT_EQ(composer->draftText(), "") << "a sent caption leaves the field";
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_TRUE(eventually(
        [&] { return shownMessage([](const NuvraChatMessage &m) { return m.text == "the beach"; }).has_value(); }));
    EXPECT_EQ(shownMessage([](const NuvraChatMessage &m) { return m.text == "the beach"; })->type, "image");

    // Each kind, as picked: a GIF as media travels as video, a MOV by its
    // extension, anything through "File" as a document.
    struct Case {
        QString name;
        ComposerPickKind kind;
        QString sentKind;
        QString label;
    };
    const std::vector<Case> cases = {
        {"party.gif", ComposerPickKind::media, "video", "Video"},
        {"CLIP.MOV", ComposerPickKind::media, "video", "Video"},
        {"photo.png", ComposerPickKind::file, "document", "File"},
    };
    for (const Case &c : cases) {
        progress.clear();
        nextPick = ComposerFile::fromPath(writeFile(c.name, QByteArray(200 * 1024, 'x')));
        click(c.kind == ComposerPickKind::media ? "nuvra_chat-composer-media-button"
                                                : "nuvra_chat-composer-file-button");
        ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); })) << c.name.toStdString();
        EXPECT_EQ(composer->stagedAttachment()->kind, c.sentKind) << c.name.toStdString();
        EXPECT_TRUE(part<QLabel>("nuvra_chat-pending-attachment-meta")->text().startsWith(c.label + " · 200 KB"));
        type("   ");
        click("nuvra_chat-composer-send-button");
        ASSERT_TRUE(eventually([&] { return !composer->isSending() && !composer->stagedAttachment(); }));
        EXPECT_EQ(composer->draftText(), "   ") << "no caption: the spaces stay";
        EXPECT_GE(progress.size(), 2) << "progress for each chunk of " << c.name.toStdString();
        ASSERT_TRUE(eventually([&] {
            return shownMessage([&](const NuvraChatMessage &m) { return m.mediaJson.contains(c.name); }).has_value();
        })) << c.name.toStdString();
        EXPECT_EQ(shownMessage([&](const NuvraChatMessage &m) { return m.mediaJson.contains(c.name); })->type,
                  c.sentKind);
        field()->clear();
    }
}

TEST_F(ManualComposerTest, FilesThatCannotBeSentAreRefusedWithAClearError)
{
    startApp();
    select(benChat);
    openComposer(benChat);

    nextPick = ComposerFile::fromPath(writeFile("empty.txt", {}));
    click("nuvra_chat-composer-file-button");
    ASSERT_TRUE(eventually([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(notices.last(), "Selected file is empty");
    EXPECT_FALSE(composer->stagedAttachment());

    // Sizes at the limit, as sparse files.
    const auto sparse = [&](const QString &name, qint64 length) {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(length));
        return path;
    };
    nextPick = ComposerFile::fromPath(sparse("over.bin", 2147483649LL));
    click("nuvra_chat-composer-file-button");
    ASSERT_TRUE(eventually([&] { return notices.last() == "WhatsApp files must be under 2.00 GB"; }));
    EXPECT_FALSE(composer->stagedAttachment());
    nextPick = ComposerFile::fromPath(sparse("limit.bin", 2147483648LL));
    click("nuvra_chat-composer-file-button");
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    EXPECT_EQ(composer->stagedAttachment()->length, 2147483648LL) << "exactly 2 GiB is accepted";
    click("nuvra_chat-remove-attachment-button");
    EXPECT_FALSE(composer->stagedAttachment());

    // Thumbnails only up to 8 MiB; a name of spaces is sent as "attachment".
    QByteArray png;
    {
        QFile image(writeImage("pixel.png", {4, 4}));
        ASSERT_TRUE(image.open(QIODevice::ReadOnly));
        png = image.readAll();
    }
    const QByteArray atLimit = png + QByteArray(8388608 - png.size(), '\0');
    nextPick = ComposerFile::fromPath(writeFile("at-limit.png", atLimit));
    click("nuvra_chat-composer-media-button");
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    EXPECT_TRUE(composer->stagedAttachment()->previewBytes);
    click("nuvra_chat-remove-attachment-button");
    nextPick = ComposerFile::fromPath(writeFile("over-limit.png", atLimit + '\0'));
    click("nuvra_chat-composer-media-button");
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    EXPECT_FALSE(composer->stagedAttachment()->previewBytes);
    EXPECT_FALSE(part<ComposerThumbnail>("nuvra_chat-pending-attachment-thumbnail")->hasImage());
    click("nuvra_chat-remove-attachment-button");

    nextPick = ComposerFile::fromPath(writeFile("   ", "some notes"));
    click("nuvra_chat-composer-file-button");
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    EXPECT_EQ(composer->stagedAttachment()->name, "attachment");

    // A failed upload keeps the card; the send can be repeated.
    server.setReply("POST", "/messages/send",
                    fake_sidecar::FakeReply{502, "application/json", R"({"error":"upload failed"})", false, {}});
    click("nuvra_chat-composer-send-button");
    ASSERT_TRUE(eventually([&] { return !composer->isSending(); }));
    EXPECT_TRUE(composer->stagedAttachment());
    EXPECT_FALSE(composer->uploadProgress()) << "no progress bar after the failure";
    EXPECT_TRUE(notices.last().contains("upload failed")) << notices.last().toStdString();
    screen("attachment-failed");
    server.clearReplies();

    // A file that changed after it was staged is refused, never cut.
    {
        QFile file(files.filePath("   "));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(" and more");
    }
    const int sendsBefore = requestsTo("POST", "/messages/send");
    click("nuvra_chat-composer-send-button");
    ASSERT_TRUE(eventually([&] { return notices.last().startsWith("The file changed"); }));
    EXPECT_EQ(requestsTo("POST", "/messages/send"), sendsBefore);
    EXPECT_TRUE(composer->stagedAttachment());

    // A pasted image is staged as a photo.
    click("nuvra_chat-remove-attachment-button");
    QImage pasted(64, 48, QImage::Format_RGB32);
    pasted.fill(Qt::darkGreen);
    emit field()->imagePasted(pasted);
    ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); }));
    EXPECT_EQ(composer->stagedAttachment()->name, "pasted-image.png");
    EXPECT_EQ(composer->stagedAttachment()->kind, "image");
}

TEST_F(ManualComposerTest, PasteTakesTheTextOfAMixedClipboardAndStagesOnlyPicturesAndFiles)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QString path = writeImage("shared.png", {32, 32});

    struct Case {
        const char *name;
        std::function<QMimeData *()> make;
        QString text;       // what the field holds after the paste
        QString stagedName; // the staged file, empty for none
    };
    const std::vector<Case> cases = {
        {"text with a picture (office programs, browsers)",
         [&] {
             auto *data = new QMimeData;
             data->setText(QStringLiteral("copied cells"));
             data->setImageData(picture);
             return data;
         },
         "copied cells", ""},
        {"a picture only",
         [&] {
             auto *data = new QMimeData;
             data->setImageData(picture);
             return data;
         },
         "", "pasted-image.png"},
        {"a file, with its path as text",
         [&] {
             auto *data = new QMimeData;
             data->setUrls({QUrl::fromLocalFile(path)});
             data->setText(path);
             return data;
         },
         "", "shared.png"},
    };
    for (const Case &c : cases) {
        if (composer->stagedAttachment())
            composer->removeAttachment();
        field()->clear();
        QGuiApplication::clipboard()->setMimeData(c.make());
        field()->setFocus();
        field()->paste();
        if (!c.stagedName.isEmpty())
            ASSERT_TRUE(eventually([&] { return composer->stagedAttachment().has_value(); })) << c.name;
        else
            drainEvents(50);
        EXPECT_EQ(composer->draftText(), c.text) << c.name;
        EXPECT_EQ(composer->stagedAttachment() ? composer->stagedAttachment()->name : QString(), c.stagedName)
            << c.name;
    }
    QGuiApplication::clipboard()->clear();
}

TEST_F(ManualComposerTest, TheEmojiRailInsertsAtTheCursorAndOrdersByUse)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    click("nuvra_chat-composer-emoji-toggle");
    ASSERT_TRUE(shows("nuvra_chat-composer-emoji-rail"));
    EXPECT_EQ(part("nuvra_chat-composer-emoji-toggle")->toolTip(), "Hide emojis");
    screen("emoji-rail");

    const QStringList &all = composerEmojis();
    const QString pray = all[5];
    // Each emoji comes from the colour emoji font, not as a black outline.
    for (const QString &emoji : all.mid(0, 6)) {
        auto *face = part("nuvra_chat-composer-emoji-" + emoji);
        ASSERT_TRUE(face) << emoji.toStdString();
        EXPECT_GT(colouredPixels(face->grab().toImage(), face->rect()), 20) << emoji.toStdString();
    }
    type("hello world");
    QTextCursor cursor = field()->textCursor();
    cursor.setPosition(6);
    cursor.setPosition(11, QTextCursor::KeepAnchor); // "world"
    field()->setTextCursor(cursor);
    auto *button = part<QAbstractButton>("nuvra_chat-composer-emoji-" + pray);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->toolTip(), "Insert " + pray);
    button->click();
    EXPECT_EQ(composer->draftText(), "hello " + pray);
    EXPECT_EQ(field()->textCursor().position(), 6 + pray.size());
    EXPECT_GT(composer->emojiWeights().value(pray), 1.1);

    // Escape closes the rail, from the field and keeping its text.
    QTest::keyClick(field(), Qt::Key_Escape);
    EXPECT_FALSE(composer->isEmojiRailShown());
    EXPECT_FALSE(part("nuvra_chat-composer-emoji-rail")->isVisible());
    EXPECT_EQ(composer->draftText(), "hello " + pray);
    screen("emoji-rail-closed-by-escape");

    // Opened with the mouse while the keyboard is outside the composer: the
    // field takes it, so Escape closes the rail all the same.
    field()->clearFocus();
    click("nuvra_chat-composer-emoji-toggle");
    ASSERT_TRUE(composer->isEmojiRailShown());
    ASSERT_TRUE(eventually([&] { return QApplication::focusWidget() == field(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(composer->isEmojiRailShown());

    // Stored at once and read at once by the next composer: the prayer
    // moved above the crying face.
    openComposer(annaChat);
    EXPECT_EQ(composer->emojiWeights().value(pray), nuvra_chat::detail::loadComposerEmojiWeights().value(pray));
    EXPECT_EQ(orderedComposerEmojis(composer->emojiWeights()).indexOf(pray), 4);
    EXPECT_FALSE(composer->isEmojiRailShown()) << "every composer starts with the rail closed";

    // A stored value that is not an object keeps the defaults.
    QSettings().setValue(QLatin1String(nuvra_chat::detail::composerEmojiWeightsKey), QStringLiteral("[1]"));
    openComposer(annaChat);
    EXPECT_EQ(orderedComposerEmojis(composer->emojiWeights()), all);
}

TEST_F(ManualComposerTest, WhileARephraseRunsTheComposerIsBusy)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    std::shared_ptr<ComposerAiActionRequest> taken;
    QObject::connect(&aiAction, &ChangeNotifier::changed, &context, [&] { taken = aiAction.takePending(); });
    type("  lets meet tomorrow  ");
    click("nuvra_chat-composer-rephrase-button");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->instruction(), "lets meet tomorrow") << "the trimmed draft";
    EXPECT_TRUE(composer->isRephrasing());
    // The draft being rephrased was stored first.
    EXPECT_EQ(storedDraft(annaChat), "  lets meet tomorrow  ");
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_FALSE(part("nuvra_chat-composer-clear-draft-button")->isEnabled());
    EXPECT_FALSE(part("nuvra_chat-composer-rephrase-button")->isEnabled());
    EXPECT_FALSE(part("nuvra_chat-composer-media-button")->isEnabled());
    screen("rephrasing");

    // A second press makes no second request; emojis change nothing.
    auto first = taken;
    composer->insertEmoji(composerEmojis()[0]);
    detach(composer->rephraseDraft());
    EXPECT_EQ(taken, first);
    EXPECT_EQ(composer->draftText(), "  lets meet tomorrow  ");
    EXPECT_EQ(composer->emojiWeights().value(composerEmojis()[0]), 5.1);

    // No result: nothing is shown, the composer is free again.
    const int noticesBefore = int(notices.size());
    taken->complete(std::nullopt);
    ASSERT_TRUE(eventually([&] { return !composer->isRephrasing(); }));
    EXPECT_EQ(notices.size(), noticesBefore);
    EXPECT_EQ(composer->draftText(), "  lets meet tomorrow  ");

    // A result without text.
    click("nuvra_chat-composer-rephrase-button");
    ASSERT_TRUE(taken && taken != first);
    taken->complete(NuvraChatAiResult{});
    ASSERT_TRUE(eventually([&] { return !composer->isRephrasing(); }));
    EXPECT_EQ(notices.last(), "No rephrased draft returned");
}

TEST_F(ManualComposerTest, ARephraseNobodyTakesEndsAtOnce)
{
    startApp();
    select(annaChat);
    openComposer(annaChat);
    type("hello");
    click("nuvra_chat-composer-rephrase-button");
    ASSERT_TRUE(eventually([&] { return !composer->isRephrasing(); }));
    EXPECT_EQ(composer->draftText(), "hello");
    EXPECT_FALSE(aiAction.hasPending());
}

// The composer's file chooser opens in the user's home folder, never the
// working folder (the source tree when started from a script), then in the
// folder a file was last picked from while that folder is still there.
TEST_F(ManualComposerTest, TheFileChooserOpensAtHomeThenWhereTheLastFileCameFrom)
{
    QTemporaryDir working;
    QTemporaryDir pictures;
    ASSERT_TRUE(working.isValid() && pictures.isValid());
    QFile picture(pictures.filePath(QStringLiteral("ridge.png")));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("png");
    picture.close();
    const QString workingBefore = QDir::currentPath();
    QDir::setCurrent(working.path());
    const auto backToWorkingFolder = qScopeGuard([&] { QDir::setCurrent(workingBefore); });
    QWidget window;
    window.show();
    const auto canonical = [](const QString &path) { return QFileInfo(path).canonicalFilePath(); };
    // Opens the chooser, checks where, and picks `file` (none: dismisses).
    const auto pick = [&](const QString &expectedFolder, const std::optional<QString> &file) {
        std::optional<ComposerFile> picked;
        bool ended = false;
        [](QWidget *parent, std::optional<ComposerFile> *picked, bool *ended) -> QCoro::Task<> {
            *picked = co_await pickComposerFileWithDialog(ComposerPickKind::file, parent);
            *ended = true;
        }(&window, &picked, &ended);
        QFileDialog *dialog = nullptr;
        EXPECT_TRUE(eventually([&] {
            dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            return dialog && dialog->isVisible();
        }));
        if (!dialog)
            return picked;
        EXPECT_EQ(canonical(dialog->directory().absolutePath()), canonical(expectedFolder));
        if (file) {
            dialog->selectFile(*file);
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            QMetaObject::invokeMethod(dialog, "reject");
        }
        EXPECT_TRUE(eventually([&] { return ended; }));
        return picked;
    };

    const std::optional<ComposerFile> first = pick(QDir::homePath(), picture.fileName());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(canonical(first->path()), canonical(picture.fileName()));
    EXPECT_FALSE(pick(pictures.path(), std::nullopt).has_value()) << "dismissed";
    // A folder gone since is not offered.
    pictures.remove();
    pick(QDir::homePath(), std::nullopt);
}

} // namespace test_manual_composer
