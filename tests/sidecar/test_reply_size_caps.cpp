// Every reader of a reply from outside stops at its size limit, whether the
// reply announces its length, runs until the connection closes, or comes in
// chunks (which announce nothing): a hostile sidecar or server once took the
// app to gigabytes with an endless chunked reply.

#include "runtime/nuvra_chat_runtime_http.h"
#include "runtime/nuvra_chat_runtime_sse_reader.h"
#include "support/nuvra_chat_test_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace test_reply_size_caps
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

// Feeds oversized replies to three readers, the HTTP client, the event stream reader and the
// picture loader, and checks that each gives up at its byte limit. RawServer writes HTTP by hand
// over a TCP socket, so a test can choose how the end of the body is marked. Each test loops over
// the three framings with a fresh server per round and the same limit, kCap. The servers send four
// times that limit; the HTTP client is also given half of it, to show that a reply within the
// limit arrives whole.
enum class Framing { length, closeDelimited, chunked };

const char *nameOf(Framing framing)
{
    switch (framing) {
    case Framing::length:
        return "Content-Length";
    case Framing::closeDelimited:
        return "close-delimited";
    case Framing::chunked:
        return "chunked";
    }
    // Reached only by a value outside the enumerators; the switch returns for each of them.
    return "?";
}

// Answers every request with one reply of `bodyBytes` bytes of `fill`,
// framed as asked, then closes the connection.
class RawServer : public QTcpServer
{
public:
    RawServer(Framing framing, qint64 bodyBytes, QByteArray contentType, char fill)
        : m_framing(framing), m_bodyBytes(bodyBytes), m_contentType(std::move(contentType)), m_fill(fill)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Takes whatever connections are queued at this signal. The socket is the context of
            // its own handler, so the handler goes away with it.
            while (QTcpSocket *socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        });
    }

    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }

private:
    // A request may arrive in pieces, so the bytes are gathered per socket until the blank line
    // that ends the headers. The "answered" property keeps later bytes on the same socket from
    // starting a second reply.
    void answer(QTcpSocket *socket)
    {
        m_requests[socket] += socket->readAll();
        if (!m_requests[socket].contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + m_contentType + "\r\n";
        // Close-delimited framing gets neither header, so the client learns where the body ends
        // only from the connection closing.
        if (m_framing == Framing::length)
            head += "Content-Length: " + QByteArray::number(m_bodyBytes) + "\r\n";
        if (m_framing == Framing::chunked)
            head += "Transfer-Encoding: chunked\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        constexpr qint64 piece = 16 * 1024;
        // At 16 KiB a piece, the 256 KiB body goes out in 16 writes. In chunked framing each piece
        // is preceded by its size in hexadecimal, "4000" for a full one.
        for (qint64 sent = 0; sent < m_bodyBytes; sent += piece) {
            const QByteArray data(int(std::min(piece, m_bodyBytes - sent)), m_fill);
            if (m_framing == Framing::chunked)
                socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
            else
                socket->write(data);
        }
        // A chunk of size zero marks the proper end of a chunked body.
        if (m_framing == Framing::chunked)
            socket->write("0\r\n\r\n");
        // Closes once the buffered bytes are written, so the tail of the body is not cut off.
        socket->disconnectFromHost();
    }

    Framing m_framing;
    qint64 m_bodyBytes;
    QByteArray m_contentType;
    char m_fill;
    QHash<QTcpSocket *, QByteArray> m_requests;
};

// 65536 bytes; the tests use kCap / 2 = 32768 as a reply that fits and 4 * kCap = 262144 as one
// that does not.
constexpr qint64 kCap = 64 * 1024;
constexpr Framing kFramings[] = {Framing::length, Framing::closeDelimited, Framing::chunked};

TEST(ReplySizeCaps, TheHttpClientStopsAtItsLimitAndKeepsWhatFits)
{
    for (const Framing framing : kFramings) {
        for (const qint64 size : {kCap / 2, 4 * kCap}) {
            RawServer server(framing, size, "application/json", 'x');
            ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
            NuvraChatHttpClient client;
            client.setMaxReplyBytes(kCap);
            NuvraChatHttpClient::Request request;
            request.url = server.url(QStringLiteral("/chats"));
            if (size <= kCap) {
                const NuvraChatHttpResponse response = runTask(client.send(request));
                EXPECT_EQ(response.status, 200) << nameOf(framing);
                EXPECT_EQ(response.body, QByteArray(int(size), 'x')) << nameOf(framing);
                continue;
            }
            try {
                runTask(client.send(request));
                // Reached only when the send returns normally, which means the whole oversized
                // body was accepted.
                ADD_FAILURE() << nameOf(framing) << ": a reply four times the limit was read";
            } catch (const NuvraChatHttpException &error) {
                EXPECT_EQ(error.kind(), NuvraChatHttpException::Kind::TooLarge) << nameOf(framing);
            }
        }
    }
}

TEST(ReplySizeCaps, AnEventStreamLineThatNeverEndsEndsTheStream)
{
    for (const Framing framing : kFramings) {
        // The body is one run of 'x' with no line break, so the reader never has a complete line
        // to hand on and has to stop on size alone.
        RawServer server(framing, 4 * kCap, "text/event-stream", 'x');
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        NuvraChatHttpClient client;
        QObject context;
        std::optional<NuvraChatSseReader::End> end;
        int lines = 0;
        QNetworkReply *reply = client.openStream(server.url(QStringLiteral("/events")), {});
        ASSERT_NE(reply, nullptr);
        const auto reader = NuvraChatSseReader::start(
            reply, &context,
            {.onOpen = {}, .onLine = [&](const QString &) { ++lines; }, .onEnd = [&](const auto &e) { end = e; }},
            kCap);
        ASSERT_TRUE(waitUntil([&] { return end.has_value(); })) << nameOf(framing);
        EXPECT_EQ(end->kind, NuvraChatSseReader::End::Kind::TooLarge) << nameOf(framing);
        EXPECT_EQ(lines, 0) << nameOf(framing);
        // The callbacks write to locals of this round, so the reader is stopped before they go out
        // of scope.
        reader->stop();
    }
}

TEST(ReplySizeCaps, ThePictureLoaderStopsAtItsLimit)
{
    QTemporaryDir disk;
    ASSERT_TRUE(disk.isValid());
    for (const Framing framing : kFramings) {
        RawServer server(framing, 4 * kCap, "image/png", 'x');
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        ImageLoader::Settings settings;
        settings.diskFolder = disk.path();
        settings.maxDownloadBytes = kCap;
        ImageLoader loader(settings);
        std::optional<ImageResult> result;
        // The rounds share one disk folder, so each framing asks for its own name, avatar-0.png to
        // avatar-2.png, and cannot meet a result kept for another.
        const ImageTicket ticket = loader.load(server.url(QStringLiteral("/avatar-%1.png").arg(int(framing))),
                                               QSize(64, 64), [&](const ImageResult &r) { result = r; });
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); })) << nameOf(framing);
        EXPECT_FALSE(result->ok()) << nameOf(framing);
        // A body of 'x' is no picture and would fail to decode anyway, so the failure alone proves
        // little; this text shows that the size limit was the cause.
        EXPECT_EQ(result->error, QStringLiteral("The picture is too large to load")) << nameOf(framing);
    }
}

} // namespace test_reply_size_caps
