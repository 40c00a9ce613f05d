#pragma once

// The whole shell over the real data controller in cache mode, reading an
// encrypted cache filled with the demo data set, the real navigation
// repository, and the real link controller against the fake sidecar; the AI
// pane asks the demo backend. Shared by the shell tests offscreen and on a
// real X server.

#include "controller/controller_test_fixture.h"

#include "auth/nuvra_chat_cloud_auth_controller.h"
#include "config/nuvra_chat_backend_client.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_centered_reverse_list.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_row.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_filter_sheets.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_frame.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_maintained_table_card.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_editor_page.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_selectable_content.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_conversation_view.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_body.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "support/nuvra_chat_screen_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"

#include "utils/nuvra_chat_image_loader.h"
#include "utils/nuvra_chat_snack_bars.h"
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

using namespace nuvra_chat;
using nuvra_chat::testing::deliverPostedEvents;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::pixelsTurnedPrimary;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;

// Writes a file of `size` bytes named `name` in `folder` and drops it on
// `target` as a desktop drag delivers it: the drop goes to the widget that
// took the enter. False when the file could not be written or the enter was
// refused.
inline bool dropNewFileOn(QWidget *target, const QTemporaryDir &folder, const QString &name, qsizetype size)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray(size, 'x'));
    file.close();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPointF at(target->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(target, &drop);
    return true;
}

// "<class> <object name>" of the widget with the keyboard, for a failure report.
inline std::string focusedName()
{
    const QWidget *focused = QApplication::focusWidget();
    return focused
               ? (QString::fromLatin1(focused->metaObject()->className()) + QLatin1Char(' ') + focused->objectName())
                     .toStdString()
               : std::string("nothing");
}

namespace
{

const QString ada = QStringLiteral("491555010001@s.whatsapp.net");
const QString adaLinked = QStringLiteral("88001@lid");
const QString bruno = QStringLiteral("491555010002@s.whatsapp.net");
const QString climbing = QStringLiteral("120363000000000001@g.us");

class Shell : public nuvra_chat::testing::ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        useTestTheme();
        const QString path =
            qEnvironmentVariable("NUVRA_CHAT_SOURCE_DIR") + QStringLiteral("/tools/fake_sidecar/demo/demo_data.json");
        server.data() = fake_sidecar::FakeSidecarData::loadDataSet(path);
        fillCacheFromSidecarData();
        backend = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
        ASSERT_TRUE(backend->listen());
        backendClient = fake_backend::makeFakeBackendClient(*backend);
        runTask(fake_backend::signInThroughFakeBackend(*backendClient, *backend, QStringLiteral("ada@example.com")));
        ai = std::make_unique<NuvraChatCloudAiApi>(backendClient.get(), QStringLiteral("test-model"),
                                                   QStringLiteral("test-table-model"));
    }

    void TearDown() override
    {
        closeShell();
        window.reset();
        ControllerTest::TearDown();
        useTestTheme();
    }

    // The demo account as the sync engine would have stored it, plus a chat
    // of Ada's under her linked identity, which folds with her phone chat.
    void fillCacheFromSidecarData()
    {
        const auto &data = server.data();
        cache.write([&](nuvra_chat::testing::CacheWriter &writer) {
            Json account = data.account;
            account["own_jids"] = data.ownJids;
            account["device_id"] = data.deviceId.toStdString();
            writer.upsertAccountState(account);
            for (const Json &contact : data.contacts)
                writer.upsertContact(NuvraChatContact::fromJson(contact));
            NuvraChatContact linked;
            linked.id = linked.jid = adaLinked;
            linked.phoneJid = ada;
            linked.pushName = QStringLiteral("Ada");
            writer.upsertContact(linked);
            for (const Json &chat : data.chats)
                writer.upsertChat(NuvraChatChat::fromJson(chat));
            for (auto it = data.messages.cbegin(); it != data.messages.cend(); ++it) {
                for (const Json &message : it.value())
                    writer.upsertMessage(NuvraChatMessage::fromJson(message));
            }
            NuvraChatChat linkedChat;
            linkedChat.id = linkedChat.jid = adaLinked;
            linkedChat.lastMessageAt = QDateTime::currentDateTime().addDays(-30);
            writer.upsertChat(linkedChat);
        });
    }

    // The services as the composition root makes them, and the shell in a
    // window of the given size. Live: the controller also talks to the
    // sidecar and the sync engine runs, so sent messages come back.
    NuvraChatShell &openShell(QSize size = {1400, 900}, bool live = false, bool inWindow = false)
    {
        if (inWindow)
            window = std::make_unique<QWidget>();
        // The sidecar is this process's own fake, as slow to answer as this
        // process is kept waiting: the app's five seconds for "/account" ran
        // out on a busy machine, the link read as not answering and the
        // composer's Send went out of reach.
        NuvraChatHttpApiTimings patient;
        patient.accountTimeout = std::chrono::milliseconds(nuvra_chat::testing::defaultWaitMs);
        patient.transferTimeout = patient.accountTimeout;
        auth = std::make_unique<NuvraChatAuthController>(
            std::make_shared<HttpNuvraChatAuthApi>(QUrl(server.baseUrl()), server.token(), patient));
        makeCacheController(live);
        if (live)
            runTask(engine->start());
        nav = std::make_unique<NuvraChatNavRepository>(cache.db());
        tables = std::make_unique<NuvraChatTableRepository>(cache.db());
        shell = std::make_unique<NuvraChatShell>(NuvraChatShellServices{.authController = auth.get(),
                                                                        .dataController = controller.get(),
                                                                        .aiApi = ai.get(),
                                                                        .navRepository = nav.get(),
                                                                        .tableRepository = tables.get(),
                                                                        .backendClient = backendClient.get()},
                                                 window.get());
        shell->resize(size);
        shell->show();
        if (inWindow) {
            // The app's way: the shell inside a window that outlives it.
            window->resize(size);
            window->show();
        }
        shell->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(shell->window()));
        EXPECT_TRUE(eventually([&] {
            return auth->loaded() && auth->snapshot().isConnected() && shell->effectiveNav().value() &&
                   shell->chatNav()->view().kind == ChatNavView::Kind::List;
        })) << "link loaded "
            << auth->loaded() << " connected " << auth->snapshot().isConnected() << " error "
            << auth->error().toStdString() << " nav " << bool(shell->effectiveNav().value()) << " view "
            << int(shell->chatNav()->view().kind);
        return *shell;
    }

    void closeShell()
    {
        shell.reset();
        // Stores a run or a composer left behind end before the cache closes.
        drainEvents(50);
        controller.reset();
        tables.reset();
        nav.reset();
        if (auth)
            auth->dispose();
        auth.reset();
    }

    ChatNavRowWidget *row(const QString &title)
    {
        ChatNavRowWidget *found = nullptr;
        eventually([&] {
            found = shell->chatNav()->rowForTitle(title);
            return found != nullptr;
        });
        return found;
    }

    void tap(ChatNavRowWidget *entry)
    {
        ASSERT_NE(entry, nullptr);
        QTest::mouseClick(entry, Qt::LeftButton, {}, entry->entryRect().center().toPoint());
    }

    std::optional<QString> storedSelection()
    {
        const NuvraChatEffectiveNavPtr value = runTask(nav->loadEffectiveNav());
        return value->selectedChatId;
    }

    bool showsMessagesOf(const QString &chatId)
    {
        MessageTimeline *timeline = shell->timeline();
        return timeline && controller->selectedChatId() == chatId &&
               timeline->areaView() == MessageAreaView::Messages && !controller->isHydratingSelectedMessages();
    }

    // Avatars come through the image loader; a screen waits for them.
    void settle()
    {
        drainEvents(300);
        eventually([] { return ImageLoader::shared().pendingLoads() == 0; });
        drainEvents(200);
    }

    OverlayLayer *shownLayer()
    {
        OverlayLayer *layer = nullptr;
        eventually([&] {
            layer = OverlayHost::of(shell.get())->topLayer();
            return layer && layer->presence() == 1.0;
        });
        return layer;
    }

    // The presenters now showing a notice.
    QList<CustomSnackBarOverlay *> shownNotices() const
    {
        QList<CustomSnackBarOverlay *> shown;
        for (auto *presenter : shell->findChildren<CustomSnackBarOverlay *>()) {
            if (presenter->isVisible() && presenter->currentNotice())
                shown.append(presenter);
        }
        return shown;
    }

    static bool sameColor(const QColor &a, const QColor &b)
    {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2;
    }

    // Signed out of the AI account, the Ada Quist chat open beside the AI
    // pane's sign-in page, an address typed and the consent given.
    void openSignInPageWithAnAddress()
    {
        runTask(backendClient->signOut());
        openShell();
        tap(row(QStringLiteral("Ada Quist")));
        ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
        auto *email = shell->findChild<QLineEdit *>(QStringLiteral("nuvra_chat-cloud-email-field"));
        auto *consent = shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-cloud-privacy-checkbox"));
        ASSERT_TRUE(email && consent);
        ASSERT_TRUE(eventually([&] { return email->isVisible(); }));
        QTest::keyClicks(email, QStringLiteral("mia@example.com"));
        consent->click();
    }

    // The address went off from that page: the link is on its way, and the
    // keyboard is on the bar's buttons for it (not on whatever followed the
    // control that sent it).
    void expectTheKeyboardOnTheLinkButtons()
    {
        ASSERT_TRUE(eventually([&] { return shell->cloudSignIn().isCheckingEmail(); }));
        ASSERT_TRUE(eventually([&] {
            QWidget *focused = QApplication::focusWidget();
            return focused && focused->objectName().startsWith(QLatin1String("nuvra_chat-cloud-operation-"));
        })) << "the keyboard is on "
            << focusedName();
    }

    // Opens the link the fake backend mailed to that address: once signed
    // in, the keyboard is in the AI prompt (its screen saved under
    // `screenName`, when given) and what is typed next lands there.
    void signInByTheMailedLinkAndTypeInThePrompt(const QString &screenName = {})
    {
        const auto link = backend->lastSignInLink(QStringLiteral("mia@example.com"));
        ASSERT_TRUE(link.has_value());
        runTask(backendClient->handleSignInLink(QUrl(*link)));
        ASSERT_TRUE(eventually([&] { return shell->cloudSignIn().isSignedIn(); }));
        ASSERT_TRUE(eventually([&] {
            QWidget *focused = QApplication::focusWidget();
            return focused && focused->objectName() == QLatin1String("nuvra_chat-ai-prompt-field");
        })) << "the keyboard is on "
            << focusedName();
        if (!screenName.isEmpty()) {
            settle();
            saveScreen(shell.get(), screenName);
        }
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("what next"));
        auto *prompt = qobject_cast<QPlainTextEdit *>(QApplication::focusWidget());
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->toPlainText(), QStringLiteral("what next"));
    }

    ManualComposer *composer()
    {
        MessageTimeline *timeline = shell->timeline();
        return timeline ? qobject_cast<ManualComposer *>(timeline->composer()) : nullptr;
    }

    template <typename T = QWidget> T *composerPart(const QString &name)
    {
        ManualComposer *shown = composer();
        return shown ? shown->findChild<T *>(name) : nullptr;
    }

    void clickComposer(const QString &name)
    {
        auto *button = composerPart<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        ASSERT_TRUE(eventually([&] { return button->isVisible() && button->isEnabled(); })) << name.toStdString();
        button->click();
    }

    std::optional<NuvraChatMessage> shownMessage(const std::function<bool(const NuvraChatMessage &)> &match) const
    {
        if (const auto messages = controller->messages()) {
            for (const NuvraChatMessage &m : *messages) {
                if (match(m))
                    return m;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<fake_backend::FakeBackendServer> backend;
    std::unique_ptr<NuvraChatBackendClient> backendClient;
    std::unique_ptr<NuvraChatCloudAiApi> ai;
    std::unique_ptr<NuvraChatAuthController> auth;
    std::unique_ptr<NuvraChatNavRepository> nav;
    std::unique_ptr<NuvraChatTableRepository> tables;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<NuvraChatShell> shell;
};

} // namespace
