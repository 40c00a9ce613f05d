/*
 * Answers sign-in, AI and speech-to-text requests from memory, over HTTP and WebSocket on one
 * port. Bytes from a socket go through onReadyRead, which either hands an upgrade to the WebSocket
 * server or parses requests and passes them to handle, route and writeReply. Sessions made by
 * issueSession link an access token to its refresh token, and bearerUser checks them for the user,
 * AI and speech-to-text calls. AI calls and committed speech both count into the same per-user
 * usage. When a folder is set through keepSessionsIn, changes to users and tokens are written to a
 * file there.
 */
#include "nuvra_chat_fake_backend_server.h"

#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "nuvra_chat_fake_backend_ai.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

namespace nuvra_chat::fake_backend
{

namespace
{

// Checked in takeWebSocketUpgrade and not in route(), so a plain HTTP request to this path gets a
// 404.
const QString kAsrPath = QStringLiteral("/functions/v1/nuvra_chat-asr");

FakeReply jsonReply(int status, const Json &body)
{
    return {status, "application/json", QByteArray::fromStdString(body.dump()), false, {}};
}

// The buffer may start uninitialized because fillRange overwrites it whole: 24 bytes are 6 words
// of 4 bytes. The size must stay a multiple of 4, or the last bytes would be left unset. The
// result is the prefix followed by 48 hex digits.
QString randomToken(const char *prefix)
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(prefix) + QString::fromLatin1(bytes.toHex());
}

QString isoUtc(const QDateTime &time)
{
    return toIso8601(time.toUTC());
}

// A task without an entry is shown as "Other", so a new task needs a line here to get its own
// label.
QString taskLabel(const QString &task)
{
    static const QHash<QString, QString> labels = {{QStringLiteral("general"), QStringLiteral("General")},
                                                   {QStringLiteral("summary"), QStringLiteral("Summary")},
                                                   {QStringLiteral("reply"), QStringLiteral("Reply")},
                                                   {QStringLiteral("rephrase"), QStringLiteral("Rephrase")},
                                                   {QStringLiteral("table"), QStringLiteral("Table")},
                                                   {QStringLiteral("asr"), QStringLiteral("Voice")}};
    return labels.value(task, QStringLiteral("Other"));
}

bool looksLikeEmail(const QString &text)
{
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    return at > 0 && text.indexOf(QLatin1Char('.'), at) > at + 1 && !text.endsWith(QLatin1Char('.')) &&
           !text.contains(QLatin1Char(' '));
}

// The share of the allowance one request uses up, in percent: 3 requests show as 1.5, and 200
// reach the cap of 100.
constexpr double kPercentPerRequest = 0.5;

} // namespace

// The WebSocket server does not listen on a port of its own. takeWebSocketUpgrade gives it sockets
// that m_server accepted, which is how both protocols share one port.
FakeBackendServer::FakeBackendServer(QString publishableKey, QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this)),
      m_webSockets(new QWebSocketServer(QStringLiteral("fake backend"), QWebSocketServer::NonSecureMode, this)),
      m_publishableKey(std::move(publishableKey))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeBackendServer::onNewConnection);
    connect(m_webSockets, &QWebSocketServer::newConnection, this, &FakeBackendServer::onAsrConnection);
}

// Cuts the signals from the sockets to this object first, so that a socket closing during the
// teardown does not call a handler that works on members already going away.
FakeBackendServer::~FakeBackendServer()
{
    for (QTcpSocket *socket : m_connections.keys())
        socket->disconnect(this);
    m_connections.clear();
    for (const QPointer<QWebSocket> &socket : std::as_const(m_asrSockets)) {
        if (socket)
            socket->disconnect(this);
    }
}

bool FakeBackendServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

QString FakeBackendServer::errorString() const
{
    return m_server->errorString();
}

// The port in use, which matters after listening on port 0. It is 0 while the server is not
// listening.
quint16 FakeBackendServer::port() const
{
    return m_server->serverPort();
}

QString FakeBackendServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

std::optional<QString> FakeBackendServer::lastSignInLink(const QString &email) const
{
    const auto links = m_links.value(trimWs(email).toLower());
    if (links.isEmpty())
        return std::nullopt;
    return links.last();
}

QList<RecordedRequest> FakeBackendServer::requestsTo(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

// Replaces an earlier reply for the same method and path, so the list holds one entry per pair.
// The reply stays in force for later requests too, and handle() then does not call route() for
// them.
void FakeBackendServer::setReply(const QByteArray &method, const QString &path, const FakeReply &reply)
{
    for (auto &entry : m_replies) {
        if (entry.first == qMakePair(method, path)) {
            entry.second = reply;
            return;
        }
    }
    m_replies.append({{method, path}, reply});
}

// Turns on saving and loads what an earlier run left. It adds to the users and tokens already in
// memory, so it belongs before the first request. False means the folder or file could not be
// used; a file that does not hold a JSON object is left as it is and not overwritten.
bool FakeBackendServer::keepSessionsIn(const QString &folder)
{
    // The folder is limited to its owner, since the file in it holds working tokens.
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    m_sessionsFile = QDir(folder).filePath(QStringLiteral("sessions.json"));
    QFile in(m_sessionsFile);
    // On the first run there is nothing to load, so the current state is written instead.
    if (!in.exists()) {
        keepSessions();
        return true;
    }
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const auto kept = tryParseJson(QString::fromUtf8(in.readAll()));
    if (!kept || !kept->is_object())
        return false;
    for (const Json &user : member(*kept, "users"))
        m_users.append({lenientString(member(user, "id")), lenientString(member(user, "email"))});
    const Json &access = member(*kept, "access_tokens");
    // An entry whose expiry cannot be read gets time 0, which is 1970, and so counts as expired.
    // The is_object() test stops the loop when the value has another type.
    for (auto it = access.begin(); access.is_object() && it != access.end(); ++it)
        m_accessTokens.insert(toQString(it.key()),
                              {lenientString(member(it.value(), "user")),
                               fromUnixSecondsUtc(lenientInt(member(it.value(), "expires_at")).value_or(0)),
                               lenientString(member(it.value(), "refresh_token"))});
    const Json &refresh = member(*kept, "refresh_tokens");
    for (auto it = refresh.begin(); refresh.is_object() && it != refresh.end(); ++it)
        m_refreshTokens.insert(toQString(it.key()), lenientString(it.value()));
    return true;
}

// Writes the whole state anew, and does nothing while no folder is set. Whatever changes m_users,
// m_accessTokens or m_refreshTokens has to call this afterwards, or a restart brings back the
// earlier state. A failure is logged and not returned, so the request in progress goes on.
void FakeBackendServer::keepSessions()
{
    if (m_sessionsFile.isEmpty())
        return;
    Json users = Json::array();
    for (const User &user : std::as_const(m_users))
        users.push_back(Json{{"id", toStd(user.id)}, {"email", toStd(user.email)}});
    // Tokens that no longer work are not worth keeping.
    const QDateTime now = appClock().nowUtc();
    Json access = Json::object();
    for (auto it = m_accessTokens.cbegin(); it != m_accessTokens.cend(); ++it) {
        if (it->expiresAt > now)
            access[toStd(it.key())] = Json{{"user", toStd(it->userId)},
                                           {"expires_at", toUnixSeconds(it->expiresAt)},
                                           {"refresh_token", toStd(it->refreshToken)}};
    }
    Json refresh = Json::object();
    for (auto it = m_refreshTokens.cbegin(); it != m_refreshTokens.cend(); ++it)
        refresh[toStd(it.key())] = toStd(it.value());
    const Json kept{{"users", users}, {"access_tokens", access}, {"refresh_tokens", refresh}};
    // QSaveFile writes to a temporary file and puts it in place at commit(), so a failed write
    // leaves the previous file whole. The permissions are set before that, so the new file does
    // not appear under its final name with wider access.
    QSaveFile out(m_sessionsFile);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(kept.dump())) < 0 ||
        !out.setPermissions(QFile::ReadOwner | QFile::WriteOwner) || !out.commit())
        emit logLine(QStringLiteral("fake backend: the sessions could not be kept in %1").arg(m_sessionsFile));
}

// Users stay known, so a later sign-in with the same address gets the same user id again.
void FakeBackendServer::revokeAllSessions()
{
    m_refreshTokens.clear();
    m_accessTokens.clear();
    keepSessions();
}

// Moves the expiry one second into the past, which makes bearerUser refuse the tokens. The refresh
// tokens are untouched, so a client can still renew its session through token().
void FakeBackendServer::expireAccessTokens()
{
    const QDateTime past = appClock().nowUtc().addSecs(-1);
    for (AccessToken &token : m_accessTokens)
        token.expiresAt = past;
    keepSessions();
}

// Finds the user by trimmed, lower-case address, or adds one. Ids are numbered from the list's
// size, so the first user is "user-1"; removing users would make this hand out an id twice. The
// reference points into m_users and must not be held across another append.
FakeBackendServer::User &FakeBackendServer::userForEmail(const QString &email)
{
    const QString address = trimWs(email).toLower();
    for (User &user : m_users) {
        if (user.email == address)
            return user;
    }
    m_users.append({QStringLiteral("user-%1").arg(m_users.size() + 1), address});
    keepSessions();
    return m_users.last();
}

// Looks up like userForEmail but does not add a user: an unknown address gives an empty string.
QString FakeBackendServer::userIdFor(const QString &email) const
{
    const QString address = trimWs(email).toLower();
    for (const User &user : m_users) {
        if (user.email == address)
            return user.id;
    }
    return {};
}

// Makes a new pair of tokens for the user and returns it in the shape token() sends. Earlier
// sessions of the user stay valid, so several devices can be signed in at once.
Json FakeBackendServer::issueSession(const QString &userId)
{
    const QString access = randomToken("fake-access-");
    const QString refresh = randomToken("fake-refresh-");
    const QDateTime expiresAt = appClock().nowUtc().addSecs(m_accessLifetime.count());
    // The access token remembers its refresh token so that logout, which is given just the access
    // token, can remove both.
    m_accessTokens.insert(access, {userId, expiresAt, refresh});
    m_refreshTokens.insert(refresh, userId);
    // Saved before the tokens are returned, so a client does not hold a pair that a restart would
    // have lost while the write succeeds.
    keepSessions();
    QString email;
    for (const User &user : m_users) {
        if (user.id == userId)
            email = user.email;
    }
    Json session = Json::object();
    session["access_token"] = toStd(access);
    session["token_type"] = "bearer";
    session["expires_in"] = m_accessLifetime.count();
    session["expires_at"] = toUnixSeconds(expiresAt);
    session["refresh_token"] = toStd(refresh);
    session["user"] = Json{{"id", toStd(userId)}, {"email", toStd(email)}};
    return session;
}

// The session is created here, when the link is made, and its lifetime runs from now and not from
// when the link is opened. The tokens travel in the URL's fragment, after the #.
QString FakeBackendServer::makeSignInLink(const QString &email, const QString &redirect)
{
    const Json session = issueSession(userForEmail(email).id);
    QUrlQuery fragment;
    for (const char *key : {"access_token", "expires_at", "expires_in", "refresh_token", "token_type"}) {
        // Strings are taken as they are, because dump() would put quotes around them; numbers go
        // through dump(), so 3600 becomes the text "3600".
        const Json &value = session[key];
        fragment.addQueryItem(QString::fromLatin1(key),
                              value.is_string() ? toQString(value.get<std::string>()) : toQString(value.dump()));
    }
    fragment.addQueryItem(QStringLiteral("type"), QStringLiteral("magiclink"));
    return redirect + QLatin1Char('#') + fragment.query(QUrl::FullyEncoded);
}

// A missing header counts as an empty key, which matches only if the publishable key is empty as
// well.
bool FakeBackendServer::hasApiKey(const RecordedRequest &request) const
{
    return request.header("apikey").value_or(QByteArray()) == m_publishableKey.toUtf8();
}

// Gives the user id behind the bearer token, or nullopt for a missing header, another scheme, an
// unknown token or an expired one. A token is refused from the exact moment of its expiry, which
// matches what keepSessions leaves out. The 7 skips "Bearer " with its space.
std::optional<QString> FakeBackendServer::bearerUser(const RecordedRequest &request) const
{
    const QByteArray header = request.header("authorization").value_or(QByteArray());
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    const auto it = m_accessTokens.constFind(QString::fromUtf8(header.mid(7)));
    if (it == m_accessTokens.cend() || it->expiresAt <= appClock().nowUtc())
        return std::nullopt;
    return it->userId;
}

void FakeBackendServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, Connection{});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The socket is deleted here only while it is still in m_connections. After an upgrade
            // the entry is gone and the WebSocket side looks after the socket.
            if (m_connections.remove(socket))
                socket->deleteLater();
        });
    }
}

// Returns true when the socket has been dealt with, by an upgrade or by a refusal, and the caller
// must then leave it alone. False means that the bytes are still unread and go to the ordinary
// HTTP parser.
bool FakeBackendServer::takeWebSocketUpgrade(QTcpSocket *socket)
{
    // The socket's bytes are only peeked at: the WebSocket server reads the
    // handshake itself.
    const QByteArray head = socket->peek(socket->bytesAvailable());
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (!head.startsWith("GET ") || end < 0 || !head.left(end).toLower().contains("upgrade: websocket"))
        return false;
    // The parser gets a copy of the head up to and including the blank line, 4 bytes past its
    // start, which yields a request to check and record without taking anything from the socket.
    fake_sidecar::HttpRequestParser parser;
    parser.feed(head.left(end + 4));
    RecordedRequest request;
    if (parser.next(request) != fake_sidecar::HttpRequestParser::Status::Complete)
        return false;
    m_requests.append(request);

    // Answers in plain HTTP, as no WebSocket exists yet, and returns true so that the checks below
    // can leave with one statement.
    const auto refuse = [&](int status, const char *message) {
        writeReply(socket, request, jsonReply(status, Json{{"code", status}, {"message", message}}));
        socket->disconnectFromHost();
        return true;
    };
    if (request.path != kAsrPath)
        return refuse(404, "Not found");
    if (!hasApiKey(request))
        return refuse(401, "Invalid API key");
    const auto userId = bearerUser(request);
    if (!userId)
        return refuse(401, "Invalid JWT");
    if (request.queryValue(QStringLiteral("runtime")) != QStringLiteral("realtime"))
        return refuse(400, "Unknown runtime");

    // From here on onReadyRead must not touch the socket, or it would read the handshake before
    // the WebSocket server does. Cutting the signals also removes the handler that deletes the
    // socket, so the held case below connects its own.
    socket->disconnect(this);
    m_connections.remove(socket);
    if (m_asrHoldHandshake) {
        emit logLine(QStringLiteral("GET %1 (handshake held)").arg(kAsrPath));
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return true;
    }
    emit logLine(QStringLiteral("GET %1 101").arg(kAsrPath));
    // handleConnection takes no user data, so the user id waits under the client's port until
    // onAsrConnection picks it up by the same port. It must be stored before the handover.
    m_asrPendingUsers.insert(socket->peerPort(), *userId);
    m_webSockets->handleConnection(socket);
    return true;
}

void FakeBackendServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // A request that may ask for a WebSocket is looked at whole before any
    // of it is read.
    if (it->parser.bufferedBytes() == 0 && socket->peek(4) == "GET ") {
        // While the head is incomplete nothing is read and the next readyRead looks again. Once 64
        // KiB have come in without a blank line, the bytes go to the parser instead of waiting
        // further.
        if (!socket->peek(socket->bytesAvailable()).contains("\r\n\r\n")) {
            if (socket->bytesAvailable() < 64 * 1024)
                return;
        } else if (takeWebSocketUpgrade(socket)) {
            return;
        }
    }
    it->parser.feed(socket->readAll());
    // One read can hold several requests, so the loop runs until the parser needs more bytes.
    for (;;) {
        RecordedRequest request;
        const auto status = it->parser.next(request);
        if (status == fake_sidecar::HttpRequestParser::Status::NeedMore)
            return;
        if (status == fake_sidecar::HttpRequestParser::Status::Malformed) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        m_requests.append(request);
        handle(socket, request);
        // Handling a request can end the connection and remove its entry, so the iterator is
        // looked up afresh before the parser is used again.
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
}

// A reply set through setReply wins over route(), so such a request has no effects such as new
// tokens or metered usage.
void FakeBackendServer::handle(QTcpSocket *socket, const RecordedRequest &request)
{
    const auto overridden = std::find_if(m_replies.cbegin(), m_replies.cend(), [&request](const auto &entry) {
        return entry.first.first == request.method && entry.first.second == request.path;
    });
    FakeReply reply = overridden != m_replies.cend() ? overridden->second : route(request);
    // The hold applies to one matching request and is then cleared. The answer has been worked out
    // by this point, with its effects on tokens and usage; just the writing waits for
    // releaseHeldAnswers.
    if (m_holdNext && m_holdNext->first == request.method && m_holdNext->second == request.path) {
        m_holdNext.reset();
        m_heldAnswers.append({socket, request, std::move(reply)});
        return;
    }
    writeReply(socket, request, reply);
}

// The list is emptied before the first write, so answers held while this runs are kept for the
// next call. Entries without a socket are skipped.
void FakeBackendServer::releaseHeldAnswers()
{
    for (const HeldAnswer &held : std::exchange(m_heldAnswers, {})) {
        if (held.socket)
            writeReply(held.socket, held.request, held.reply);
    }
}

// A reply with hang set is logged but not written, and the connection stays open, so the client
// sees a server that does not answer.
void FakeBackendServer::writeReply(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply)
{
    emit logLine(QStringLiteral("%1 %2 %3")
                     .arg(QString::fromLatin1(request.method), request.path,
                          reply.hang ? QStringLiteral("(held)") : QString::number(reply.status)));
    if (reply.hang)
        return;
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + " " + fake_sidecar::reasonPhrase(reply.status) + "\r\n";
    // A 204 has no body by definition: the type is left out, the length is 0 and a body that was
    // set is dropped, so the next reply on this kept-alive connection starts where the client
    // expects it.
    if (!reply.contentType.isEmpty() && reply.status != 204)
        head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.status == 204 ? 0 : reply.body.size()) + "\r\n";
    head += "Connection: keep-alive\r\n\r\n";
    socket->write(head + (reply.status == 204 ? QByteArray() : reply.body));
}

// Method and path must both match exactly; a known path with another method ends in the 404 as
// well.
FakeReply FakeBackendServer::route(const RecordedRequest &request)
{
    const QString &path = request.path;
    if (request.method == "POST" && path == QLatin1String("/auth/v1/otp"))
        return requestLink(request);
    if (request.method == "GET" && path == QLatin1String("/auth/v1/user"))
        return user(request);
    if (request.method == "POST" && path == QLatin1String("/auth/v1/token"))
        return token(request);
    if (request.method == "POST" && path == QLatin1String("/auth/v1/logout"))
        return logout(request);
    if (request.method == "POST" && path == QLatin1String("/functions/v1/nuvra_chat-ai"))
        return aiFunction(request);
    return jsonReply(404, Json{{"code", 404}, {"message", "Not found"}});
}

// Checks the key, the address, the redirect and then the waiting time, and only after that makes a
// session and its link. A refused request does not set m_lastLinkAt, so asking again too early
// does not lengthen the wait.
FakeReply FakeBackendServer::requestLink(const RecordedRequest &request)
{
    if (!hasApiKey(request))
        return jsonReply(401, Json{{"message", "Invalid API key"}});
    const auto body = tryParseJson(QString::fromUtf8(request.body));
    const QString email = body ? trimWs(lenientString(member(*body, "email"))).toLower() : QString();
    if (!looksLikeEmail(email))
        return jsonReply(400, Json{{"code", 400},
                                   {"error_code", "validation_failed"},
                                   {"msg", "Unable to validate email address: invalid format"}});
    const QString redirect = request.queryValue(QStringLiteral("redirect_to")).value_or(QString());
    if (redirect.isEmpty())
        return jsonReply(400, Json{{"code", 400}, {"error_code", "validation_failed"}, {"msg", "Missing redirect"}});
    const QDateTime now = appClock().nowUtc();
    if (const auto last = m_lastLinkAt.constFind(email);
        m_linkInterval.count() > 0 && last != m_lastLinkAt.cend() && last->msecsTo(now) < m_linkInterval.count()) {
        // Rounds the remaining milliseconds up to whole seconds, so the message does not say 0.
        // With an interval of 30000 and 12500 passed, 17500 remain, and (17500 + 999) / 1000 gives
        // 18.
        const qint64 wait = (m_linkInterval.count() - last->msecsTo(now) + 999) / 1000;
        return jsonReply(429, Json{{"code", 429},
                                   {"error_code", "over_email_send_rate_limit"},
                                   {"msg", toStd(QStringLiteral("For security purposes, you can only request this "
                                                                "after %1 seconds.")
                                                     .arg(wait))}});
    }
    m_lastLinkAt.insert(email, now);
    const QString link = makeSignInLink(email, redirect);
    m_links[email].append(link);
    // The demo's mail delivery: a person opens this link with `nuvra_chat LINK`.
    emit logLine(QStringLiteral("Sign-in link for %1: %2").arg(email, link));
    return jsonReply(200, Json::object());
}

FakeReply FakeBackendServer::user(const RecordedRequest &request)
{
    const auto userId = bearerUser(request);
    if (!hasApiKey(request) || !userId)
        return jsonReply(401, Json{{"code", 401},
                                   {"error_code", "bad_jwt"},
                                   {"msg", "invalid JWT: unable to parse or verify signature, token is expired"}});
    for (const User &known : m_users) {
        if (known.id == *userId)
            return jsonReply(200, Json{{"id", toStd(known.id)},
                                       {"aud", "authenticated"},
                                       {"role", "authenticated"},
                                       {"email", toStd(known.email)}});
    }
    // Reached when the token is valid but its user is not in the list, which a sessions file can
    // cause.
    return jsonReply(404, Json{{"code", 404}, {"error_code", "user_not_found"}, {"msg", "User not found"}});
}

// Trades a refresh token for a new session. An unknown, used or missing token gets the same 400
// answer.
FakeReply FakeBackendServer::token(const RecordedRequest &request)
{
    if (!hasApiKey(request))
        return jsonReply(401, Json{{"message", "Invalid API key"}});
    if (request.queryValue(QStringLiteral("grant_type")) != QStringLiteral("refresh_token"))
        return jsonReply(400, Json{{"code", 400}, {"error_code", "validation_failed"}, {"msg", "Unsupported grant"}});
    const auto body = tryParseJson(QString::fromUtf8(request.body));
    const QString refresh = body ? lenientString(member(*body, "refresh_token")) : QString();
    const auto it = m_refreshTokens.constFind(refresh);
    if (refresh.isEmpty() || it == m_refreshTokens.cend())
        return jsonReply(400, Json{{"code", 400},
                                   {"error_code", "refresh_token_not_found"},
                                   {"msg", "Invalid Refresh Token: Refresh Token Not Found"}});
    // Refresh tokens are used once: the renewal hands out a new pair.
    const QString userId = *it;
    // Erasing ends the iterator's validity, which is why the user id was copied out first.
    m_refreshTokens.erase(it);
    // The new pair is kept with the old token's removal.
    return jsonReply(200, issueSession(userId));
}

// Ends the one session the bearer token belongs to; other sessions of the user go on. The expiry
// is not checked, so a client with an expired token can still sign out.
FakeReply FakeBackendServer::logout(const RecordedRequest &request)
{
    const QByteArray header = request.header("authorization").value_or(QByteArray());
    const auto it = m_accessTokens.find(QString::fromUtf8(header.mid(7)));
    if (!hasApiKey(request) || !header.startsWith("Bearer ") || it == m_accessTokens.end())
        return jsonReply(401, Json{{"code", 401}, {"error_code", "bad_jwt"}, {"msg", "invalid JWT"}});
    // Must come before the erase, as the refresh token's name is read from the access token's
    // entry.
    m_refreshTokens.remove(it->refreshToken);
    m_accessTokens.erase(it);
    keepSessions();
    return {204, {}, {}, false, {}};
}

// Counts one request for the user. taskOrder keeps the tasks in the order of first use, which is
// the order the summary lists them in.
void FakeBackendServer::meter(const QString &userId, const QString &task)
{
    Usage &usage = m_usage[userId];
    ++usage.requests;
    ++usage.events;
    if (!usage.taskOrder.contains(task))
        usage.taskOrder.append(task);
    ++usage.perTask[task];
    usage.updatedAt = appClock().nowUtc();
}

// Builds the summary from a copy of the counters; a user without usage gets zeros, an empty task
// list and the current time as the update time.
Json FakeBackendServer::usageSummaryFor(const QString &userId) const
{
    const Usage usage = m_usage.value(userId);
    const QDate today = appClock().nowUtc().date();
    // The period is the calendar month in UTC: on 17 March it runs from 1 March to 1 April, both
    // at midnight. The counters themselves are not reset when a month ends.
    const QDateTime periodStart(QDate(today.year(), today.month(), 1), QTime(0, 0), Qt::UTC);
    Json tasks = Json::array();
    for (const QString &task : usage.taskOrder) {
        const int count = usage.perTask.value(task);
        tasks.push_back(Json{{"task", toStd(task)},
                             {"label", toStd(taskLabel(task))},
                             {"usage_percent", std::min(100.0, count * kPercentPerRequest)},
                             {"request_count", count}});
    }
    Json summary = Json::object();
    summary["user_id"] = toStd(userId);
    summary["usage_percent"] = std::min(100.0, usage.requests * kPercentPerRequest);
    summary["request_count"] = usage.requests;
    summary["task_usage"] = tasks;
    if (usage.events > 0)
        summary["last_usage_cost_event_id"] = toStd(QStringLiteral("usage-%1-%2").arg(userId).arg(usage.events));
    summary["period_start"] = toStd(isoUtc(periodStart));
    summary["period_end"] = toStd(isoUtc(periodStart.addMonths(1)));
    summary["updated_at"] = toStd(isoUtc(usage.updatedAt.isValid() ? usage.updatedAt : appClock().nowUtc()));
    return summary;
}

// Serves two kinds of request: the operation "usage_summary" returns the counters without adding
// to them, and the rest must name a known task, which is metered and answered.
FakeReply FakeBackendServer::aiFunction(const RecordedRequest &request)
{
    const auto userId = bearerUser(request);
    if (!hasApiKey(request) || !userId)
        return jsonReply(401, Json{{"code", 401}, {"message", "Invalid JWT"}});
    const auto body = tryParseJson(QString::fromUtf8(request.body));
    if (!body || !body->is_object())
        return jsonReply(400, Json{{"error", "The request body must be a JSON object."}});
    if (lenientString(member(*body, "operation")) == QLatin1String("usage_summary"))
        return jsonReply(200, Json{{"usage_summary", usageSummaryFor(*userId)}});

    const QString task = lenientString(member(*body, "task"));
    static const QStringList tasks = {QStringLiteral("general"), QStringLiteral("summary"), QStringLiteral("reply"),
                                      QStringLiteral("rephrase"), QStringLiteral("table")};
    if (!tasks.contains(task))
        return jsonReply(400, Json{{"error", "Unknown AI task."}});
    const Json &modelRequest = member(*body, "qwen_request");
    QString prompt;
    // The last message with the role "user" becomes the prompt. If messages is not an array the
    // loop has nothing to do and the prompt stays empty.
    for (const Json &message :
         member(modelRequest, "messages").is_array() ? member(modelRequest, "messages") : Json::array()) {
        if (lenientString(member(message, "role")) == QLatin1String("user"))
            prompt = lenientString(member(message, "content"));
    }
    // Metered before the summary is built, so the reply includes this request. It also makes sure
    // that last_usage_cost_event_id exists, which is read below from a const object that cannot
    // add a missing key.
    meter(*userId, task);
    emit logLine(QStringLiteral("AI %1 answered").arg(task));
    const Json summary = usageSummaryFor(*userId);
    Json reply = Json::object();
    reply["content"] = toStd(fakeAiContent(task, prompt));
    reply["model"] = toStd(lenientString(member(modelRequest, "model")));
    reply["client_request_id"] = toStd(lenientString(member(*body, "client_request_id")));
    reply["usage_cost_event_id"] = summary["last_usage_cost_event_id"];
    reply["usage_percent"] = summary["usage_percent"];
    reply["usage_summary"] = summary;
    return jsonReply(200, reply);
}

// Closed sockets may still be in the list, as null pointers once they are deleted, so both the
// pointer and the state are checked.
int FakeBackendServer::openAsrConnectionCount() const
{
    return int(std::count_if(m_asrSockets.cbegin(), m_asrSockets.cend(), [](const QPointer<QWebSocket> &socket) {
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }));
}

// Sends the frame unchanged to the connected sessions, without checking that it is JSON, so odd
// input for the client can be played too.
void FakeBackendServer::sendAsrFrame(const QByteArray &frame)
{
    for (const QPointer<QWebSocket> &socket : std::as_const(m_asrSockets)) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->sendTextMessage(QString::fromUtf8(frame));
    }
}

// abort() drops the connection without the closing handshake, as a network failure would. The
// disconnected handler defers the deletion, so the loop can go on over the list.
void FakeBackendServer::dropAsrConnections()
{
    for (const QPointer<QWebSocket> &socket : std::as_const(m_asrSockets)) {
        if (socket)
            socket->abort();
    }
}

// Sessions and sockets are appended together, so one index fits both lists. The handlers capture
// that index, and a closed session stays in its place marked as closed; removing entries would
// make the handlers point at the wrong session.
void FakeBackendServer::onAsrConnection()
{
    while (QWebSocket *socket = m_webSockets->nextPendingConnection()) {
        socket->setParent(this);
        const int index = int(m_asrSessions.size());
        m_asrSessions.append(FakeAsrSession{m_asrPendingUsers.take(socket->peerPort()), {}, 0, false, false, false});
        m_asrSockets.append(socket);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket, index](const QString &text) { onAsrFrame(socket, index, text); });
        // A binary frame is recorded as null, to keep its place in the order of frames, and gets
        // no answer.
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, index](const QByteArray &) { m_asrSessions[index].frames.append(nullptr); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket, index] {
            m_asrSessions[index].closed = true;
            emit logLine(QStringLiteral("speech-to-text session %1 closed").arg(index + 1));
            socket->deleteLater();
        });
    }
}

// Sends the words heard so far, the newest one apart as "stash". With the transcript "see you at
// noon" and 16000 bytes, heard is 1 + 2 = 3: text is "see you " and stash is "at". The 1 makes the
// first word appear with the first chunk, and the count stops at the last word. An empty
// transcript sends nothing.
void FakeBackendServer::sendAsrPartial(QWebSocket *socket, const FakeAsrSession &session)
{
    // One more word is "heard" for every quarter second of audio.
    const QStringList words = m_asrTranscript.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const qsizetype heard = std::min<qsizetype>(words.size(), 1 + session.audioBytes / 8000);
    if (heard == 0)
        return;
    QString text = words.mid(0, heard - 1).join(QLatin1Char(' '));
    if (!text.isEmpty())
        text += QLatin1Char(' ');
    const Json partial{{"type", "conversation.item.input_audio_transcription.text"},
                       {"text", toStd(text)},
                       {"stash", toStd(words[heard - 1])}};
    socket->sendTextMessage(writeJsonCompact(partial));
}

// Records the frame first, even one that is not JSON (as null), then answers by its type. Text
// that cannot be parsed has an empty type and so ends in an error reply.
void FakeBackendServer::onAsrFrame(QWebSocket *socket, int index, const QString &text)
{
    const auto frame = tryParseJson(text);
    FakeAsrSession &session = m_asrSessions[index];
    session.frames.append(frame ? *frame : Json(nullptr));
    emit asrFrameReceived(index, session.frames.last());
    const auto sendError = [socket](const char *message) {
        socket->sendTextMessage(writeJsonCompact(Json{{"type", "error"}, {"error", Json{{"message", message}}}}));
    };
    const QString type = frame ? lenientString(member(*frame, "type")) : QString();
    if (session.frames.size() == 1 && type != QLatin1String("session.update")) {
        sendError("The first event must be session.update.");
        return;
    }
    if (type == QLatin1String("session.update")) {
        socket->sendTextMessage(writeJsonCompact(Json{{"type", "session.updated"}}));
    } else if (type == QLatin1String("input_audio_buffer.append")) {
        // Strict decoding: one invalid character rejects the chunk, and audioBytes stays as it
        // was.
        const auto audio = QByteArray::fromBase64Encoding(lenientString(member(*frame, "audio")).toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
        if (!audio) {
            sendError("The audio chunk is not valid base64.");
            return;
        }
        session.audioBytes += audio.decoded.size();
        sendAsrPartial(socket, session);
    } else if (type == QLatin1String("input_audio_buffer.commit")) {
        session.committed = true;
        // Without audio the transcript is empty and nothing is metered, but the completed and
        // usage messages are still sent, so the client is not left waiting.
        const bool heardSomething = session.audioBytes > 0;
        socket->sendTextMessage(
            writeJsonCompact(Json{{"type", "conversation.item.input_audio_transcription.completed"},
                                  {"transcript", heardSomething ? toStd(m_asrTranscript) : std::string()}}));
        if (heardSomething)
            meter(session.userId, QStringLiteral("asr"));
        // Built after meter(), so the numbers include this session. The seconds assume 32000 bytes
        // per second, the same rate as in sendAsrPartial: 48000 bytes give 1.5.
        const Json summary = usageSummaryFor(session.userId);
        socket->sendTextMessage(writeJsonCompact(Json{{"type", "nuvra_chat.usage"},
                                                      {"usage_summary", summary},
                                                      {"usage_percent", summary["usage_percent"]},
                                                      {"seconds", double(session.audioBytes) / 32000.0}}));
    } else if (type == QLatin1String("session.finish")) {
        // Stays silent and leaves finished unset, so the client has to cope without
        // session.finished.
        if (m_asrIgnoreFinish)
            return;
        session.finished = true;
        socket->sendTextMessage(writeJsonCompact(Json{{"type", "session.finished"}}));
    } else {
        sendError("Unknown event type.");
    }
}

} // namespace nuvra_chat::fake_backend
