// The kernel's word on the other end of each connection the sidecar's client
// makes, with a real program of another user: one that takes the sidecar's
// port while requests are on their way gets none of them and is never
// believed.

#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "nuvra_chat_listening_sockets.h"
#include "nuvra_chat_sidecar_guard_install.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "sidecar/sidecar_test_helpers.h"
#include "support/nuvra_chat_other_users_program.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_sidecar_connection_checks
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;
using Listener = NuvraChatSidecarListenerGuard::Listener;

namespace
{

QByteArray pictureAnswer()
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + QByteArray::number(png.size()) +
           "\r\n\r\n" + png;
}

// The sidecar played in-process: it answers "/warm" with a picture and holds
// every other request unanswered, until it dies.
class HoldingSidecar : public QObject
{
public:
    HoldingSidecar()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        m_port = m_server.serverPort();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_sockets.append(socket);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    QByteArray &pending = m_pending[socket];
                    pending += socket->readAll();
                    for (qsizetype end = pending.indexOf("\r\n\r\n"); end >= 0; end = pending.indexOf("\r\n\r\n")) {
                        const QByteArray head = pending.left(end);
                        pending.remove(0, end + 4);
                        if (head.startsWith("GET /warm"))
                            socket->write(pictureAnswer());
                        else
                            ++held;
                    }
                });
            }
        });
    }
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)); }
    quint16 port() const { return m_port; }
    // Dies in two steps, so that another program can take the port in
    // between: no more listening, then every connection reset.
    void stopListening() { m_server.close(); }
    void dropConnections()
    {
        for (const QPointer<QTcpSocket> &socket : std::as_const(m_sockets)) {
            if (socket)
                socket->abort();
        }
    }

    int held = 0;

private:
    QTcpServer m_server;
    quint16 m_port = 0;
    QList<QPointer<QTcpSocket>> m_sockets;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

class SidecarConnectionChecks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The runner's look, as the executable installs it: the kernel's
        // answer for each connection.
        NuvraChatSidecarListenerGuard::instance().setConnectionLook(
            [](const NuvraChatSidecarListenerGuard::ConnectionEnds &ends) {
                return runner::listenerOf(
                    runner::connectionPeerOwner({ends.local, ends.localPort, ends.peer, ends.peerPort}));
            });
    }
    void TearDown() override { NuvraChatSidecarListenerGuard::instance().setListenerCheck({}); }
};

TEST_F(SidecarConnectionChecks, TheKernelNamesTheOwnerOfTheOtherEndOfEachConnection)
{
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost));
    QTcpSocket toOwn;
    toOwn.connectToHost(QHostAddress::LocalHost, own.serverPort());
    ASSERT_TRUE(waitUntil([&] { return toOwn.state() == QAbstractSocket::ConnectedState; }));
    const runner::ConnectionEnds ownEnds{toOwn.localAddress(), toOwn.localPort(), toOwn.peerAddress(),
                                         toOwn.peerPort()};
    // Not yet accepted, and accepted: this user's either way.
    EXPECT_EQ(runner::connectionPeerOwner(ownEnds), runner::PortOwner::Self);
    ASSERT_TRUE(waitUntil([&] { return own.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> accepted(own.nextPendingConnection());
    EXPECT_EQ(runner::connectionPeerOwner(ownEnds), runner::PortOwner::Self);
    // A connection the kernel no longer knows has nobody at its other end.
    accepted->abort();
    toOwn.abort();
    EXPECT_EQ(runner::connectionPeerOwner(ownEnds), runner::PortOwner::None);

    if (!OtherUsersProgram::possible())
        GTEST_SKIP() << "only root can play another user's program";
    OtherUsersProgram other(0, pictureAnswer());
    ASSERT_TRUE(other.isListening());
    QTcpSocket toOther;
    toOther.connectToHost(QHostAddress::LocalHost, other.port());
    ASSERT_TRUE(waitUntil([&] { return toOther.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_EQ(runner::connectionPeerOwner(
                  {toOther.localAddress(), toOther.localPort(), toOther.peerAddress(), toOther.peerPort()}),
              runner::PortOwner::OtherUser);
}

TEST_F(SidecarConnectionChecks, RequestsOnTheirWayWhenTheSidecarDiesNeverReachTheProgramThatTakesItsPort)
{
    if (!OtherUsersProgram::possible())
        GTEST_SKIP() << "only root can play another user's program";
    HoldingSidecar sidecar;
    ImageLoader pictures(ImageLoader::Settings{});
    const QString token = QStringLiteral("tok-in-flight");
    const auto address = [&](const QString &path) {
        QUrl url = sidecar.url(path);
        url.setQuery(QStringLiteral("token=") + token);
        return url;
    };
    QList<QUrl> reported;
    QObject context;
    QObject::connect(&NuvraChatSidecarListenerGuard::instance(), &NuvraChatSidecarListenerGuard::foreignListener,
                     &context, [&reported](const QUrl &origin) { reported.append(origin); });

    // A picture first, so that a kept-alive connection waits for the next.
    std::optional<ImageResult> warm;
    const ImageTicket warmTicket =
        pictures.load(address(QStringLiteral("/warm")), QSize(), [&warm](const ImageResult &r) { warm = r; });
    ASSERT_TRUE(waitUntil([&] { return warm.has_value(); }));
    ASSERT_TRUE(warm->ok()) << warm->error.toStdString();

    // Ten pictures (six on their way, one of them on the kept connection,
    // four waiting for a connection) and three reads of the sidecar's API.
    std::vector<std::optional<ImageResult>> shown(10);
    std::vector<ImageTicket> tickets;
    for (size_t i = 0; i < shown.size(); ++i) {
        tickets.push_back(pictures.load(address(QStringLiteral("/media/p%1").arg(i)), QSize(),
                                        [&shown, i](const ImageResult &r) { shown[i] = r; }));
    }
    HttpNuvraChatDataApi data(sidecar.url(QString()), token);
    std::vector<QCoro::Task<QList<NuvraChatContact>>> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(data.fetchContacts());
    ASSERT_TRUE(waitUntil([&] { return sidecar.held >= 9; })) << sidecar.held;

    // The sidecar dies; another user's program has its port at that moment.
    sidecar.stopListening();
    OtherUsersProgram other(sidecar.port(), pictureAnswer());
    ASSERT_TRUE(other.isListening() && other.port() == sidecar.port()) << "the port could not be taken";
    sidecar.dropConnections();

    // Every request ends failed; none shows what the other program answers.
    ASSERT_TRUE(waitUntil(
        [&] { return std::all_of(shown.begin(), shown.end(), [](const auto &r) { return r.has_value(); }); }));
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_FALSE(shown[i]->ok()) << "picture " << i << " shows the other program's answer";

    for (auto &read : reads) {
        const QString failure = failureOf(std::move(read));
        EXPECT_TRUE(failure.toLower().contains(QLatin1String("socketexception"))) << failure.toStdString();
    }
    // The waiting pictures and the one sent again met the other program on
    // connections of their own, and were refused before a byte.
    ASSERT_TRUE(waitUntil([&] { return !reported.isEmpty(); }));
    EXPECT_GE(other.connections(), 1);
    EXPECT_EQ(other.readsWithBytes(), 0);
    for (const QUrl &origin : std::as_const(reported))
        EXPECT_EQ(origin, nuvraChatUrlOrigin(sidecar.url(QString())));

    // And later requests go nowhere either.
    std::optional<ImageResult> later;
    const ImageTicket laterTicket =
        pictures.load(address(QStringLiteral("/media/later")), QSize(), [&later](const ImageResult &r) { later = r; });
    ASSERT_TRUE(waitUntil([&] { return later.has_value(); }));
    EXPECT_FALSE(later->ok());
    // The program takes one connection after another: once it has read a
    // byte of ours sent on a connection made after the request ended, it has
    // read whatever came before on any connection the request made.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, other.port());
    ASSERT_TRUE(waitUntil([&] { return probe.state() == QAbstractSocket::ConnectedState; }));
    probe.write("?");
    ASSERT_TRUE(waitUntil([&] { return other.readsWithBytes() > 0; }));
    EXPECT_EQ(other.readsWithBytes(), 1) << "the program read bytes other than the probe's";
}

} // namespace

} // namespace test_sidecar_connection_checks
