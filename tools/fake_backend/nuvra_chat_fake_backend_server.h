#pragma once

#include "core/nuvra_chat_json.h"
#include "nuvra_chat_fake_sidecar_http.h"
#include "nuvra_chat_fake_sidecar_server.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <chrono>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace nuvra_chat::fake_backend
{

using fake_sidecar::FakeReply;
using fake_sidecar::RecordedRequest;

// One speech-to-text connection as the fake saw it.
struct FakeAsrSession {
    QString userId;
    QList<Json> frames; // every text frame received, decoded (null when it was no JSON)
    qint64 audioBytes = 0;
    bool committed = false;
    bool finished = false; // "session.finished" was sent
    bool closed = false;
};

// A stand-in for the hosted backend, on a loopback port: e-mail link sign-in
// (the link is "sent" by logging it), the user, token renewal and sign-out
// of the auth service; the AI edge function with canned answers built from
// the request and metered usage; and the speech-to-text WebSocket with
// scripted transcripts. Unit tests run it in their own process; the
// nuvra_chat_fake_backend executable wraps it for the demo.
class FakeBackendServer : public QObject
{
    Q_OBJECT
public:
    explicit FakeBackendServer(QString publishableKey, QObject *parent = nullptr);
    ~FakeBackendServer() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    QString errorString() const;
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"
    const QString &publishableKey() const { return m_publishableKey; }

    // Sign-in links "sent" so far, newest last, per address.
    std::optional<QString> lastSignInLink(const QString &email) const;
    // A link with a fresh session for any address, as the backend would mail
    // it, without a request (what a forged or stale link looks like).
    QString makeSignInLink(const QString &email, const QString &redirect = QStringLiteral("nuvrachat://auth/callback"));
    // A second link request for the same address within this interval is
    // refused as the service does (HTTP 429); zero allows every request.
    void setLinkInterval(std::chrono::milliseconds interval) { m_linkInterval = interval; }
    // Lifetime of new access tokens (one hour by default).
    void setAccessTokenLifetime(std::chrono::seconds lifetime) { m_accessLifetime = lifetime; }
    // Keeps its users and the sessions it issued in this folder (made
    // private to this user), and takes those an earlier run kept there: a
    // restarted backend still accepts the tokens it issued before. False
    // when the folder or what it holds cannot be used.
    bool keepSessionsIn(const QString &folder);
    // Every refresh token stops working: the next renewal is refused.
    void revokeAllSessions();
    // Access tokens stop working while their refresh tokens stay valid.
    void expireAccessTokens();
    int activeSessionCount() const { return int(m_refreshTokens.size()); }

    // Every HTTP request received, in order.
    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }
    // Replaces the answer to every request with this method and path.
    void setReply(const QByteArray &method, const QString &path, const FakeReply &reply);
    void clearReplies() { m_replies.clear(); }
    // The next request with this method and path is taken as usual (a
    // renewal spends its refresh token) but its answer waits for
    // releaseHeldAnswers(): a backend whose answer comes late.
    void holdNextAnswer(const QByteArray &method, const QString &path) { m_holdNext = {method, path}; }
    int heldAnswerCount() const { return int(m_heldAnswers.size()); }
    void releaseHeldAnswers();

    // The month's usage of a user as the AI function reports it.
    Json usageSummaryFor(const QString &userId) const;
    QString userIdFor(const QString &email) const;

    // Speech-to-text. The transcript that every session "hears".
    void setAsrTranscript(const QString &transcript) { m_asrTranscript = transcript; }
    // Holds new socket handshakes unanswered (a connect that never completes).
    void setAsrHoldHandshake(bool hold) { m_asrHoldHandshake = hold; }
    // Never answers "session.finish" (a server that does not end the session).
    void setAsrIgnoreFinish(bool ignore) { m_asrIgnoreFinish = ignore; }
    const QList<FakeAsrSession> &asrSessions() const { return m_asrSessions; }
    int openAsrConnectionCount() const;
    // Sends a text frame to every open speech-to-text connection.
    void sendAsrFrame(const QByteArray &frame);
    // Drops every open speech-to-text connection without a closing handshake.
    void dropAsrConnections();

signals:
    // One line per request ("POST /auth/v1/otp 200") and, for the demo, the
    // sign-in links it "mails".
    void logLine(const QString &line);
    void asrFrameReceived(int session, const nuvra_chat::Json &frame);

private:
    struct User {
        QString id;
        QString email;
    };
    struct AccessToken {
        QString userId;
        QDateTime expiresAt;
        QString refreshToken;
    };
    struct Usage {
        int requests = 0;
        QHash<QString, int> perTask;
        QStringList taskOrder;
        int events = 0;
        QDateTime updatedAt;
    };
    struct Connection {
        fake_sidecar::HttpRequestParser parser;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    bool takeWebSocketUpgrade(QTcpSocket *socket);
    void handle(QTcpSocket *socket, const RecordedRequest &request);
    void writeReply(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply);
    FakeReply route(const RecordedRequest &request);
    FakeReply requestLink(const RecordedRequest &request);
    FakeReply user(const RecordedRequest &request);
    FakeReply token(const RecordedRequest &request);
    FakeReply logout(const RecordedRequest &request);
    FakeReply aiFunction(const RecordedRequest &request);
    std::optional<QString> bearerUser(const RecordedRequest &request) const;
    bool hasApiKey(const RecordedRequest &request) const;
    // Writes the users and sessions to the kept folder, if there is one.
    void keepSessions();
    Json issueSession(const QString &userId);
    User &userForEmail(const QString &email);
    void meter(const QString &userId, const QString &task);
    void onAsrConnection();
    void onAsrFrame(QWebSocket *socket, int index, const QString &text);
    void sendAsrPartial(QWebSocket *socket, const FakeAsrSession &session);

    QTcpServer *m_server = nullptr;
    QWebSocketServer *m_webSockets = nullptr;
    QString m_publishableKey;
    QHash<QTcpSocket *, Connection> m_connections;
    QList<RecordedRequest> m_requests;
    QList<QPair<QPair<QByteArray, QString>, FakeReply>> m_replies;
    struct HeldAnswer {
        QPointer<QTcpSocket> socket;
        RecordedRequest request;
        FakeReply reply;
    };
    std::optional<QPair<QByteArray, QString>> m_holdNext;
    QList<HeldAnswer> m_heldAnswers;

    QList<User> m_users;
    QHash<QString, AccessToken> m_accessTokens;
    QHash<QString, QString> m_refreshTokens; // refresh token -> user id
    QHash<QString, QList<QString>> m_links;  // address -> links
    QHash<QString, QDateTime> m_lastLinkAt;
    std::chrono::milliseconds m_linkInterval{0};
    std::chrono::seconds m_accessLifetime{3600};
    QString m_sessionsFile;
    QHash<QString, Usage> m_usage;
    int m_tokenCounter = 0;

    QString m_asrTranscript = QStringLiteral("this is a demo transcription");
    bool m_asrHoldHandshake = false;
    bool m_asrIgnoreFinish = false;
    QHash<quint16, QString> m_asrPendingUsers; // peer port -> user id, until the socket arrives
    QList<FakeAsrSession> m_asrSessions;
    QList<QPointer<QWebSocket>> m_asrSockets;
};

} // namespace nuvra_chat::fake_backend
