#include "nuvra_chat_fake_sidecar_media.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_spool.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTimer>

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

// This test makes and destroys its own application, so it has a main of its own.
int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace
{

// The app-wide services that own threads (a network manager runs its HTTP on
// one) must be gone while the application can still deliver events: as
// children of the application they died after it had let go of itself, and
// their thread could run into a half-destroyed application.
TEST(AppTeardown, AppWideServicesGoWhileTheApplicationStillStands)
{
    int argc = 1;
    char name[] = "test_app_teardown";
    char *argv[] = {name, nullptr};
    std::vector<std::string> goneWhileAppStood;
    std::vector<std::string> goneAfter;
    {
        auto app = std::make_unique<QApplication>(argc, argv);
        const auto watch = [&](QObject *service, const std::string &what) {
            QObject::connect(service, &QObject::destroyed, [&goneWhileAppStood, &goneAfter, what] {
                (QCoreApplication::instance() ? goneWhileAppStood : goneAfter).push_back(what);
            });
        };
        watch(&nuvra_chat::media_files::network(), "file downloads");
        watch(&nuvra_chat::ImageLoader::shared(), "picture loader");
        watch(&nuvra_chat::ThemeController::instance(), "theme");
        app.reset();
    }
    EXPECT_THAT(goneWhileAppStood, testing::UnorderedElementsAre("file downloads", "picture loader", "theme"));
    EXPECT_THAT(goneAfter, testing::IsEmpty());
}

QStringList &capturedMessages()
{
    static QStringList messages;
    return messages;
}

// A PDF renderer that still runs when the app quits (a document open in its
// preview) ends with the app: the helper is gone, and no process object is
// destroyed while its process runs (which Qt reports on the error output).
TEST(AppTeardown, APdfRendererRunningAtQuitEndsWithTheApp)
{
    int argc = 1;
    char name[] = "test_app_teardown";
    char *argv[] = {name, nullptr};
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { capturedMessages().append(text); });
    qint64 helper = 0;
    {
        auto app = std::make_unique<QApplication>(argc, argv);
        nuvra_chat::setPdfRendererProgramForTesting(QStringLiteral(NUVRA_CHAT_PDF_RENDERER_BIN));
        QByteArray pdf = nuvra_chat::fake_sidecar::generatePdf(QStringLiteral("Quit"), {QStringLiteral("line")}, 2);
        const qint64 size = pdf.size();
        auto spool = std::make_shared<nuvra_chat::MediaSpool>();
        ASSERT_EQ(spool->write(0, pdf.data(), size), 0);
        // Owned by the application, as the preview that holds it is by the window.
        auto *renderer = new nuvra_chat::PdfRenderer(nuvra_chat::MediaStreamBytes(spool, size), app.get());
        bool opened = false;
        QObject::connect(renderer, &nuvra_chat::PdfRenderer::opened, [&opened] { opened = true; });
        renderer->open();
        const QDeadlineTimer deadline(std::chrono::minutes(2));
        while (!opened && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        ASSERT_TRUE(opened);
        helper = renderer->processId();
        ASSERT_NE(helper, 0);
        QTimer::singleShot(0, app.get(), &QCoreApplication::quit);
        app->exec();
        app.reset();
    }
    qInstallMessageHandler(previous);
    for (const QString &message : capturedMessages())
        EXPECT_FALSE(message.contains(QStringLiteral("still running"))) << message.toStdString();
    // Reaped, not only killed: no process of that id is left, not even a zombie.
    EXPECT_FALSE(QDir(QStringLiteral("/proc/%1").arg(helper)).exists());
}

} // namespace
