// Every kind of request that carries the sidecar's token goes through the one
// guarded path: none reaches a port another user's program holds, and no
// redirect carries the token off the sidecar's origin.

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "media_test_support.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "sidecar/sidecar_test_helpers.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <gtest/gtest.h>

#include <memory>

namespace test_sidecar_request_path
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

using Listener = NuvraChatSidecarListenerGuard::Listener;
const QString token = QStringLiteral("tok");
const QString pdfId = QStringLiteral("491555010003-m010");

// What each kind of request that can carry the token ended with.
struct Outcomes {
    QString file;
    QString picture;
    QString pdf;
    QString stream;
    bool posterFailed = false;
};

class SidecarRequestPath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        window.resize(800, 700);
        window.show();
        ASSERT_TRUE(other.isListening());
    }
    void TearDown() override { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }

    // A media address with the token in its query, on the given base.
    static QUrl mediaAddress(const QUrl &base, const QString &path)
    {
        QUrl url = base;
        url.setPath(path);
        url.setQuery(QStringLiteral("token=") + token);
        return url;
    }

    // Fetches the address as a file, a picture, a document (with the bearer
    // header), a video stream and a video poster, and waits for each to end.
    Outcomes fetchEveryWay(const QUrl &address)
    {
        Outcomes outcomes;
        try {
            outcomes.file = QString::fromLatin1(runTask(media_files::fetchBytes(address)).left(8));
        } catch (const std::exception &error) {
            outcomes.file = userFacingMessage(error);
        }

        std::optional<ImageResult> picture;
        const ImageTicket ticket =
            ImageLoader::shared().load(address, QSize(64, 64), [&picture](const ImageResult &r) { picture = r; });
        EXPECT_TRUE(waitUntil([&] { return picture.has_value(); }));
        outcomes.picture = picture && picture->ok() ? QStringLiteral("picture") : picture ? picture->error : QString();

        const QMap<QByteArray, QByteArray> bearer{{"Authorization", "Bearer " + token.toUtf8()}};
        auto *pdf = new PdfPreviewScreen(address, QStringLiteral("doc.pdf"), bearer, &window);
        EXPECT_TRUE(waitUntil([&] { return pdf->state() != PdfPreviewScreen::State::loading; }));
        outcomes.pdf = pdf->state() == PdfPreviewScreen::State::viewer ? QStringLiteral("document") : pdf->errorText();
        delete pdf;

        MediaStream stream(address, media_files::maxDownloadBytes(), MediaStream::OverLimit::fail);
        EXPECT_TRUE(waitUntil([&] { return stream.isDone(); }));
        outcomes.stream = stream.failure().isEmpty() ? QStringLiteral("stream") : stream.failure();

        VideoPosterFrame poster(address);
        EXPECT_TRUE(waitUntil([&] { return poster.hasFailed() || !poster.frame().isNull(); }));
        outcomes.posterFailed = poster.hasFailed();
        return outcomes;
    }

    QWidget window;
    RecordingLoopbackListener other; // a program of another user
};

TEST_F(SidecarRequestPath, NoKindOfRequestReachesAPortAnotherUserHolds)
{
    const quint16 port = other.port();
    NuvraChatSidecarListenerGuard &guard = NuvraChatSidecarListenerGuard::instance();
    guard.setListenerCheck(
        [port](quint16 asked) { return asked == port ? Listener::AnotherUser : Listener::ThisUser; });
    int reported = 0;
    QObject context;
    QObject::connect(&guard, &NuvraChatSidecarListenerGuard::foreignListener, &context,
                     [&](const QUrl &origin) { reported += origin == nuvraChatUrlOrigin(other.url()) ? 1 : 0; });

    // The sidecar's API: a read, an upload and the event stream.
    HttpNuvraChatDataApi data(other.url(), token);
    EXPECT_TRUE(failureOf(data.fetchContacts()).contains(QLatin1String("another user"))) << "read";
    const QString upload =
        failureOf(data.sendMediaMessage({}, QStringLiteral("c@g.us"), NuvraChatUploadFile::fromBytes("%PDF-1.4 tiny"),
                                        QStringLiteral("document"), [](qint64, qint64) {}));
    EXPECT_TRUE(upload.contains(QLatin1String("another user"))) << upload.toStdString();
    {
        const int before = reported;
        SidecarEventBus bus(token, other.url());
        const auto events = bus.events().listen(&context, [](const SidecarEvent &) {});
        ASSERT_TRUE(waitUntil([&] { return reported > before; }));
        EXPECT_FALSE(bus.isConnected());
        runTask(bus.dispose());
    }

    // Media: every download and stream fails as a refused connection.
    const Outcomes outcomes = fetchEveryWay(mediaAddress(other.url(), QStringLiteral("/media/m1")));
    EXPECT_TRUE(outcomes.file.contains(QLatin1String("another user"))) << outcomes.file.toStdString();
    EXPECT_FALSE(outcomes.picture.isEmpty());
    EXPECT_NE(outcomes.picture, QStringLiteral("picture"));
    EXPECT_TRUE(outcomes.pdf.contains(QLatin1String("another user"))) << outcomes.pdf.toStdString();
    EXPECT_TRUE(outcomes.stream.contains(QLatin1String("another user"))) << outcomes.stream.toStdString();
    EXPECT_TRUE(outcomes.posterFailed);

    // Not a byte arrived at the other program (its connections were looked
    // at and closed before the first), and every refusal was announced for
    // its origin.
    ASSERT_TRUE(other.tookEarlierConnections());
    EXPECT_TRUE(other.received.isEmpty()) << other.received.left(300).toStdString();
    EXPECT_GE(reported, 8);
}

TEST_F(SidecarRequestPath, RedirectsKeepTheTokenOnTheSidecarsOrigin)
{
    MediaServer sidecar;
    const QUrl base(sidecar.baseUrl());
    // Off the origin, with the token in the new address as a hostile sidecar
    // would put it there; and on the origin, to the real document.
    fake_sidecar::FakeReply away{302, {}, {}, false, {}};
    away.location = other.url().toEncoded() + "/elsewhere?token=" + token.toUtf8() + "&keep=1";
    sidecar.server.setReply("GET", QStringLiteral("/media/away"), away);
    fake_sidecar::FakeReply home{302, {}, {}, false, {}};
    home.location = "/media/" + pdfId.toUtf8() + "?token=" + token.toUtf8();
    sidecar.server.setReply("GET", QStringLiteral("/media/home"), home);

    // Another address of this user: each kind follows the redirect there,
    // without the token in the address or a header.
    Outcomes outcomes = fetchEveryWay(mediaAddress(base, QStringLiteral("/media/away")));
    EXPECT_EQ(outcomes.file, QStringLiteral("{}"));
    EXPECT_EQ(outcomes.stream, QStringLiteral("stream"));
    ASSERT_TRUE(waitUntil([&] { return other.received.count("GET /elsewhere?keep=1 ") >= 5; }))
        << other.received.left(600).toStdString();
    EXPECT_FALSE(other.received.contains(token.toUtf8())) << other.received.left(600).toStdString();
    EXPECT_FALSE(other.received.toLower().contains("authorization"));

    // The same redirect to a port another user holds is not followed at all.
    RecordingLoopbackListener foreign;
    ASSERT_TRUE(foreign.isListening());
    fake_sidecar::FakeReply toForeign{302, {}, {}, false, {}};
    toForeign.location = foreign.url().toEncoded() + "/elsewhere?keep=1";
    sidecar.server.setReply("GET", QStringLiteral("/media/foreign"), toForeign);
    const quint16 port = foreign.port();
    NuvraChatSidecarListenerGuard::instance().setListenerCheck(
        [port](quint16 asked) { return asked == port ? Listener::AnotherUser : Listener::ThisUser; });
    outcomes = fetchEveryWay(mediaAddress(base, QStringLiteral("/media/foreign")));
    EXPECT_TRUE(outcomes.file.contains(QLatin1String("another user"))) << outcomes.file.toStdString();
    EXPECT_TRUE(outcomes.stream.contains(QLatin1String("another user"))) << outcomes.stream.toStdString();
    ASSERT_TRUE(foreign.tookEarlierConnections());
    EXPECT_TRUE(foreign.received.isEmpty()) << foreign.received.left(300).toStdString();

    // On the sidecar's own origin the redirect is followed with the token.
    sidecar.server.clearRequests();
    outcomes = fetchEveryWay(mediaAddress(base, QStringLiteral("/media/home")));
    EXPECT_EQ(outcomes.file, QStringLiteral("%PDF-1.4"));
    EXPECT_EQ(outcomes.pdf, QStringLiteral("document"));
    const QList<fake_sidecar::RecordedRequest> followed = sidecar.server.requestsTo(QStringLiteral("/media/") + pdfId);
    ASSERT_FALSE(followed.isEmpty());
    for (const fake_sidecar::RecordedRequest &request : followed)
        EXPECT_EQ(request.queryValue(QStringLiteral("token")), token);
}

} // namespace

} // namespace test_sidecar_request_path
