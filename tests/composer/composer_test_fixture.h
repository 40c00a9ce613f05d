#pragma once

#include "controller/controller_test_fixture.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_views.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_manual_composer.h"
#include "support/nuvra_chat_screen_support.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_haptics.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

namespace nuvra_chat::testing
{

inline const QString annaChat = QStringLiteral("anna@s.whatsapp.net");
inline const QString benChat = QStringLiteral("ben@s.whatsapp.net");

// A composer over the real data controller (cache mode, the fake sidecar on
// loopback, an encrypted cache file) and the real navigation repository,
// shown in a window of its own.
class ComposerTest : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        ASSERT_TRUE(settingsDir.isValid());
        // QSettings stores nothing for an application without a name.
        if (QCoreApplication::organizationName().isEmpty() && QCoreApplication::organizationDomain().isEmpty())
            QCoreApplication::setOrganizationName(QStringLiteral("nuvra_chat_tests"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings().clear();
        useTestTheme();
        SnackBarCenter::instance().dismiss();
        QObject::connect(&SnackBarCenter::instance(), &SnackBarCenter::changed, &context, [this] {
            if (const auto &notice = SnackBarCenter::instance().current())
                notices.append(notice->message);
        });
    }

    void TearDown() override
    {
        closeComposer();
        if (nav)
            runTask(nav->loadEffectiveNav()); // lets the composer's last writes finish
        navHolder.reset();
        ControllerTest::TearDown();
        nav.reset();
        SnackBarCenter::instance().dismiss();
    }

    // The app's loop: two chats, the navigation mirrored into the controller
    // and into the holder the composer reads.
    void startApp(bool withNavigation = true)
    {
        serveChats({chatJson(annaChat, 30, "Anna"), chatJson(benChat, 20, "Ben")},
                   {messageJson("a1", annaChat, 10, "see you"), messageJson("b1", benChat, 20, "from ben")});
        server.data().ownJids = Json::array({"me@s.whatsapp.net"});
        makeCacheController();
        navHolder = std::make_unique<EffectiveNavHolder>();
        if (withNavigation) {
            nav = std::make_unique<NuvraChatNavRepository>(cache.db());
            connectNavigation(*nav);
            navHolder->watch(nav->watchEffectiveNav());
        }
        runTask(engine->start());
        ASSERT_TRUE(eventually([&] { return controller->chats()->size() == 2; }));
    }

    // Selects a chat and waits until the controller and the navigation agree.
    void select(const QString &chatId)
    {
        // The list is held while the selection runs: the chats can be
        // replaced meanwhile.
        const auto chats = controller->chats();
        for (const NuvraChatChat &chat : *chats) {
            if (chat.id == chatId)
                runTask(controller->selectChat(chat));
        }
        ASSERT_TRUE(eventually([&] {
            const bool navAgrees = !nav || (navHolder->value() && navHolder->value()->selectedChatId == chatId);
            return controller->selectedChatId() == chatId && navAgrees && !controller->isHydratingSelectedMessages();
        }));
    }

    // Waits generously, and deletes what was deleted later on the way (the
    // tests run without an event loop of their own, which would do that).
    static bool eventually(const std::function<bool()> &condition)
    {
        return waitUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return condition();
            });
    }

    ManualComposerServices services()
    {
        ManualComposerServices s;
        s.dataController = controller.get();
        s.navRepository = nav.get();
        s.effectiveNav = navHolder->source();
        s.replyController = &reply;
        s.aiActionController = &aiAction;
        s.draftController = &draft;
        s.focusController = &focus;
        s.link = {&link, [this] { return sendingAvailable; }};
        s.pickFile = [this](ComposerPickKind kind, QWidget *) -> QCoro::Task<std::optional<ComposerFile>> {
            pickedKinds.append(kind);
            const std::optional<ComposerFile> pick = nextPick; // co_return would move the member
            co_return pick;
        };
        s.makeVoiceRecorder = makeVoiceRecorder;
        if (openAsrSession)
            s.openAsrSession = openAsrSession;
        s.draftWriteDelay = draftWriteDelay;
        return s;
    }

    ManualComposer *openComposer(const QString &chatId)
    {
        closeComposer();
        window = std::make_unique<QWidget>();
        window->resize(560, 420);
        auto *column = new QVBoxLayout(window.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->addStretch(1);
        composer = new ManualComposer(chatId, services(), window.get());
        column->addWidget(composer);
        new CustomSnackBarOverlay(window.get());
        window->show();
        drainEvents(20);
        return composer;
    }

    void closeComposer()
    {
        delete composer.data();
        window.reset();
    }

    template <typename T = QWidget> T *part(const QString &name) const
    {
        return composer ? composer->findChild<T *>(name) : nullptr;
    }

    bool shows(const QString &name) const
    {
        QWidget *w = part(name);
        return w && w->isVisibleTo(window.get());
    }

    ComposerDraftField *field() const { return part<ComposerDraftField>("nuvra_chat-manual-composer-field"); }

    void type(const QString &text)
    {
        field()->setFocus();
        QTest::keyClicks(field(), text);
    }

    void click(const QString &name)
    {
        auto *button = part<QAbstractButton>(name);
        ASSERT_TRUE(button) << name.toStdString();
        ASSERT_TRUE(button->isVisibleTo(window.get()) && button->isEnabled()) << name.toStdString();
        button->click();
    }

    QString screen(const QString &name) { return saveScreen(window.get(), QStringLiteral("composer-") + name); }

    // The message the sidecar reports back for a send, by its text.
    std::optional<NuvraChatMessage> shownMessage(const std::function<bool(const NuvraChatMessage &)> &match) const
    {
        for (const NuvraChatMessage &m : *controller->messages()) {
            if (match(m))
                return m;
        }
        return std::nullopt;
    }

    // The draft stored for a chat (none without a state row), read after
    // the writes queued before.
    std::optional<QString> storedDraft(const QString &chatId)
    {
        NuvraChatLocalDb &db = cache.db();
        const auto rows = runTask(db.get(sql::select(db.navChatStates).where(db.navChatStates.chatId.equals(chatId))));
        if (rows.empty())
            return std::nullopt;
        return rows.front().composerDraft;
    }

    QTemporaryDir settingsDir;
    std::unique_ptr<NuvraChatNavRepository> nav;
    std::unique_ptr<EffectiveNavHolder> navHolder;
    ComposerReplyController reply;
    ComposerAiActionController aiAction;
    ComposerDraftController draft;
    ComposerFocusController focus;
    // The runtime as the link controller reports it: reachable or not.
    ChangeNotifier link;
    bool sendingAvailable = true;
    // How long typing waits before the composers made by services() store it.
    std::chrono::milliseconds draftWriteDelay{250};
    std::function<std::unique_ptr<NuvraChatVoiceRecorder>()> makeVoiceRecorder;
    std::function<QCoro::Task<std::unique_ptr<NuvraChatAsrSession>>()> openAsrSession;
    std::optional<ComposerFile> nextPick;
    QList<ComposerPickKind> pickedKinds;
    std::unique_ptr<QWidget> window;
    QPointer<ManualComposer> composer;
    QStringList notices;
    QList<HapticFeedback> haptics;
    ScopedHapticSink hapticSink{[this](HapticFeedback f) { haptics.append(f); }};
};

} // namespace nuvra_chat::testing
