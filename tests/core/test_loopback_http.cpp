#include "core/nuvra_chat_loopback_http.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "support/nuvra_chat_test_support.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_loopback_http
{
using namespace nuvra_chat;
using nuvra_chat::testing::waitUntil;
using Listener = NuvraChatSidecarListenerGuard::Listener;

// A loopback server that answers each request head as the test says: the
// answer's bytes are written by `answer`, on the connection it is given.
class ScriptedServer : public QObject
{
public:
    // The request's first line ("GET /a HTTP/1.1"), its connection, and the
    // connection's number (from 1, in the order they came).
    using Answer = std::function<void(const QByteArray &requestLine, QTcpSocket &connection, int number)>;

    explicit ScriptedServer(Answer answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                const int number = ++connections;
                // The bytes of a head not yet complete; the connection may
                // end inside an answer (a reset).
                const auto unread = std::make_shared<QByteArray>();
                const QPointer<QTcpSocket> alive(socket);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, number, unread, alive] {
                    const QByteArray got = socket->readAll();
                    received += got;
                    *unread += got;
                    // Each head gets its answer; a body is not waited for.
                    for (qsizetype end = unread->indexOf("\r\n\r\n"); end >= 0 && alive;
                         end = unread->indexOf("\r\n\r\n")) {
                        const QByteArray line = unread->left(unread->indexOf("\r\n"));
                        unread->remove(0, end + 4);
                        if (line.contains("HTTP/1.1"))
                            m_answer(line, *socket, number);
                    }
                    if (!unread->startsWith("GET") && !unread->startsWith("POST"))
                        unread->clear();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    quint16 port() const { return m_server.serverPort(); }

    int connections = 0;
    QByteArray received;

private:
    QTcpServer m_server;
    Answer m_answer;
};

// Writes at once, and returns once the other end's kernel holds the bytes
// (it acknowledged them all), without a turn of the event loop: the client
// cannot have read them yet.
void writeIntoPeersKernel(QTcpSocket &connection, const QByteArray &bytes)
{
    connection.write(bytes);
    connection.flush();
    QElapsedTimer clock;
    clock.start();
    int unacknowledged = 1;
    while (clock.elapsed() < 30000) {
        if (::ioctl(int(connection.socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the bytes were not delivered";
}

// Ends the connection with a reset instead of an orderly close.
void reset(QTcpSocket &connection)
{
    const linger now{1, 0};
    ::setsockopt(int(connection.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    connection.abort();
}

struct Outcome {
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int status = 0;
    QByteArray body;
};

class LoopbackHttp : public ::testing::Test
{
protected:
    void TearDown() override
    {
        NuvraChatSidecarListenerGuard::instance().setListenerCheck({});
        nuvraChatSetCheckedAnswerHeadLimit(0);
    }

    std::shared_ptr<Outcome> send(const QUrl &url, const QByteArray &method = "GET", const QByteArray &body = {},
                                  int transferTimeoutMs = 0)
    {
        QNetworkRequest request(url);
        request.setTransferTimeout(transferTimeoutMs);
        QNetworkReply *reply = nuvraChatSendOverCheckedConnection(manager, request, method, body, nullptr);
        auto outcome = std::make_shared<Outcome>();
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, outcome] {
            outcome->error = reply->error();
            outcome->errorText = reply->errorString();
            outcome->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            outcome->body = reply->readAll();
            outcome->finished = true;
            reply->deleteLater();
        });
        return outcome;
    }
    Outcome sendAndWait(const QUrl &url, const QByteArray &method = "GET", const QByteArray &body = {},
                        int transferTimeoutMs = 0)
    {
        const auto outcome = send(url, method, body, transferTimeoutMs);
        EXPECT_TRUE(waitUntil([&] { return outcome->finished; })) << url.toString().toStdString();
        return *outcome;
    }

    QNetworkAccessManager manager;
};

TEST_F(LoopbackHttp, BytesAfterACompleteAnswerNeverBecomeTheNextRequestsAnswer)
{
    // Each path answered with its own name; "/late" with a 204 and, once the
    // client has it, bytes nobody asked for on the same connection.
    QPointer<QTcpSocket> lateConnection;
    ScriptedServer server([&](const QByteArray &line, QTcpSocket &connection, int) {
        const QByteArray path = line.split(' ').value(1);
        if (path == "/late") {
            connection.write("HTTP/1.1 204 No Content\r\n\r\n");
            lateConnection = &connection;
            return;
        }
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(path.size()) + "\r\n\r\n" + path);
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(sendAndWait(server.url(QStringLiteral("/warm"))).body, "/warm");
        // The stray bytes reach the client's kernel before its next request
        // asks for a kept connection, and before Qt has read them.
        QNetworkRequest late(server.url(QStringLiteral("/late")));
        QNetworkReply *reply = nuvraChatSendOverCheckedConnection(manager, late, "GET", {}, nullptr);
        std::shared_ptr<Outcome> next;
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            reply->deleteLater();
            if (lateConnection)
                writeIntoPeersKernel(*lateConnection, "EVIL!");
            next = send(server.url(QStringLiteral("/b")));
        });
        ASSERT_TRUE(waitUntil([&] { return next && next->finished; }));
        EXPECT_EQ(next->error, QNetworkReply::NoError) << round << " " << next->errorText.toStdString();
        EXPECT_EQ(next->body, "/b") << round;
        const Outcome after = sendAndWait(server.url(QStringLiteral("/c")));
        EXPECT_EQ(after.body, "/c") << round;
    }
}

TEST_F(LoopbackHttp, AnAnswerNobodyAskedForNeverBecomesALaterRequestsAnswer)
{
    // Each answer, then one nobody asked for as a write of its own. With
    // Nagle's algorithm on (as here) and the client's acknowledgement delayed,
    // the kernel holds that one back until the client acknowledges the first,
    // which it does with its next bytes: it arrives after any look at the
    // connection the client could make. The server sends it at that moment.
    QSet<QTcpSocket *> owing;
    ScriptedServer server([&owing](const QByteArray &line, QTcpSocket &connection, int) {
        if (owing.remove(&connection))
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/extra");
        const QByteArray path = line.split(' ').value(1);
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(path.size()) + "\r\n\r\n" + path);
        connection.flush();
        owing.insert(&connection);
    });
    // Back to back, as the sync sends them: each request goes from the end
    // of the one before.
    constexpr size_t count = 20;
    // Each answer's body, or its failure.
    QList<QByteArray> answers;
    std::function<void()> sendNext = [&] {
        const QNetworkRequest request(server.url(QStringLiteral("/%1").arg(answers.size())));
        QNetworkReply *reply = nuvraChatSendOverCheckedConnection(manager, request, "GET", {}, nullptr);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            answers.append(reply->error() == QNetworkReply::NoError ? reply->readAll() : reply->errorString().toUtf8());
            reply->deleteLater();
            if (size_t(answers.size()) < count)
                sendNext();
        });
    };
    sendNext();
    ASSERT_TRUE(waitUntil([&] { return size_t(answers.size()) == count; }));
    for (qsizetype i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], "/" + QByteArray::number(i)) << i;
}

TEST_F(LoopbackHttp, AnInterimAnswerBeforeASlowUploadLeavesTheHeadItsWholeTime)
{
    // "100 Continue" at once, then the body left unread for three times the
    // head's limit: the upload outlasts the limit (the body is far larger
    // than what the kernels hold of it), and no transfer timeout ends it.
    constexpr int limitMs = 300;
    nuvraChatSetCheckedAnswerHeadLimit(limitMs);
    const QByteArray body(16 << 20, 'u');
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> connection;
    QByteArray head;
    qint64 bodyRead = -1;
    QElapsedTimer uploading;
    qint64 uploadMs = 0;
    // Once the pause is over, everything is read as it comes.
    const auto readBody = [&] {
        if (!connection || bodyRead < 0 || uploading.elapsed() < 3 * limitMs)
            return;
        connection->setReadBufferSize(0);
        bodyRead += connection->readAll().size();
        if (bodyRead == body.size() && uploadMs == 0) {
            uploadMs = uploading.elapsed();
            connection->write("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}");
        }
    };
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        connection = server.nextPendingConnection();
        connection->setReadBufferSize(64 * 1024);
        connection->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        QObject::connect(connection, &QTcpSocket::readyRead, connection, [&] {
            while (bodyRead < 0 && connection->bytesAvailable() > 0) {
                head += connection->read(1);
                if (head.endsWith("\r\n\r\n")) {
                    bodyRead = 0;
                    connection->write("HTTP/1.1 100 Continue\r\n\r\n");
                    uploading.start();
                    QTimer::singleShot(3 * limitMs, connection, readBody);
                }
            }
            readBody();
        });
    });
    const Outcome outcome =
        sendAndWait(QUrl(QStringLiteral("http://127.0.0.1:%1/upload").arg(server.serverPort())), "POST", body);
    EXPECT_EQ(outcome.error, QNetworkReply::NoError) << outcome.errorText.toStdString();
    EXPECT_EQ(outcome.status, 201);
    EXPECT_EQ(outcome.body, "{}");
    EXPECT_GE(uploadMs, 3 * limitMs);
}

TEST_F(LoopbackHttp, AnEarlyRefusalOfABodyIsTheAnswerEvenWhenTheConnectionIsReset)
{
    ScriptedServer server([](const QByteArray &line, QTcpSocket &connection, int) {
        if (line.startsWith("POST")) {
            // Refused after the head, the body unread: the kernel resets.
            connection.write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            connection.flush();
            reset(connection);
            return;
        }
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    const Outcome refused = sendAndWait(server.url(QStringLiteral("/upload")), "POST", QByteArray(8 << 20, 'x'));
    EXPECT_EQ(refused.status, 413) << refused.errorText.toStdString();
    EXPECT_EQ(refused.error, QNetworkReply::NoError) << refused.errorText.toStdString();
    // The client goes on over a fresh connection.
    const Outcome next = sendAndWait(server.url(QStringLiteral("/after")));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "{}");
}

TEST_F(LoopbackHttp, AHeadThatNeverEndsEndsTheRequest)
{
    // A byte of the head every 10 ms, for ever: each restarts the transfer
    // timeout, and the head stays far below its bound for minutes.
    QTimer trickle;
    QPointer<QTcpSocket> trickled;
    ScriptedServer server([&](const QByteArray &, QTcpSocket &connection, int) {
        trickled = &connection;
        connection.write("HTTP/1.1 200 OK\r\nX-Slow: ");
    });
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (trickled)
            trickled->write("x");
    });
    trickle.start(10);
    const Outcome outcome = sendAndWait(server.url(QStringLiteral("/slow")), "GET", {}, 1000);
    EXPECT_EQ(outcome.error, QNetworkReply::TimeoutError) << outcome.errorText.toStdString();
}

TEST_F(LoopbackHttp, ALookThatCannotTellRefusesTheConnectionBeforeItsFirstByte)
{
    ScriptedServer server([](const QByteArray &, QTcpSocket &connection, int) {
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    const quint16 port = server.port();
    NuvraChatSidecarListenerGuard::instance().setListenerCheck(
        [port](quint16 asked) { return asked == port ? Listener::Unknown : Listener::ThisUser; });
    const Outcome refused = sendAndWait(server.url(QStringLiteral("/a")));
    EXPECT_EQ(refused.error, QNetworkReply::ConnectionRefusedError);
    EXPECT_EQ(refused.errorText, NuvraChatSidecarListenerGuard::refusalText(Listener::Unknown));
    ASSERT_TRUE(waitUntil([&] { return server.connections > 0; }));
    EXPECT_TRUE(server.received.isEmpty()) << server.received.toStdString();

    // The look tells again: the request goes.
    NuvraChatSidecarListenerGuard::instance().setListenerCheck([](quint16) { return Listener::ThisUser; });
    EXPECT_EQ(sendAndWait(server.url(QStringLiteral("/a"))).body, "{}");
}

} // namespace test_loopback_http
