#pragma once

#include "nuvra_chat_fake_sidecar_data.h"
#include "nuvra_chat_fake_sidecar_http.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace nuvra_chat::fake_sidecar
{

// A reply the fake sends instead of what its routes would answer.
struct FakeReply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    bool hang = false;      // never answer: the connection stays open and silent
    QByteArray disposition; // Content-Disposition, when set
    // Answer only after this long, silent meanwhile (a sidecar at slow work).
    std::chrono::milliseconds delay{0};
    // When set, only this many bytes of the body go out at first (the head
    // announces the whole length); the rest waits for releaseHeldBodies(),
    // as a slow sidecar or a big file would.
    qint64 holdBodyAfter = -1;
    QByteArray location = {}; // Location, when set (a redirect)
    // A body made while it goes out, for one too large to hold or one
    // without end: bodyPiece(offset, wanted) answers up to `wanted` bytes
    // from `offset` on (none: the body is over). It is sent as fast as the
    // client takes it, or one piece of bodyPieceBytes every
    // bodyPieceInterval (a sidecar that trickles). The head announces
    // bodyLength when it is not negative; else no length, and the body
    // ends with the connection. `body` is not sent.
    std::function<QByteArray(qint64 offset, qint64 wanted)> bodyPiece{};
    qint64 bodyLength = -1;
    std::chrono::milliseconds bodyPieceInterval{0};
    qint64 bodyPieceBytes = 64 * 1024;
    // The request was read whole, then the connection is closed without a
    // byte of answer.
    bool closeWithoutAnswer = false;
    // The head goes out (no length), then nothing: the connection stays
    // open and silent, as a stream that stopped right after it began.
    bool silentAfterHead = false;
};

// What becomes of a message sent to the fake: the ways a sidecar can leave
// a send.
enum class FakeSendFate {
    // Answered, its "message" and "send.sent" events sent, listed on pages.
    delivered,
    // Sent with its events, then the answer's head and its first 10 body
    // bytes go out, and nothing more.
    answerStalls,
    // Sent with its events, then the connection closes without an answer.
    closedAfterBody,
    // Answered as taken, but no event and no page ever shows the message.
    neverShown,
    // Answered as taken, then a "send.failed" event with the failure's
    // reason; the message never shows.
    failedAfterAnswer,
};

// A reply whose body never ends (no length; bytes of `fill` as fast as the
// client takes them).
FakeReply endlessReply(QByteArray contentType, char fill = 'x');

// A stand-in for the WhatsApp sidecar: HTTP/1.1 and server-sent events on a
// loopback port, with the sidecar's bearer check. Unit tests run it in their
// own process; the nuvra_chat_fake_sidecar executable wraps it for process
// tests and the demo.
class FakeSidecarServer : public QObject
{
    Q_OBJECT
public:
    explicit FakeSidecarServer(QString token, QObject *parent = nullptr);
    ~FakeSidecarServer() override;

    // Port 0 takes a free port.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    QString errorString() const;
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    QString token() const { return m_token; }
    void setToken(const QString &token) { m_token = token; }

    FakeSidecarData &data() { return m_data; }
    const FakeSidecarData &data() const { return m_data; }

    // Every request received, in order (the bearer check's failures too).
    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }

    // Replaces the answer to every request with this method and decoded path,
    // ahead of the bearer check.
    void setReply(const QByteArray &method, const QString &path, const FakeReply &reply);
    void clearReplies() { m_replies.clear(); }

    // Event stream. pushEvent numbers the event with the next id, keeps it for
    // "since" replays and sends it to every open /events connection.
    qint64 pushEvent(const Json &event);
    // An event of raw data (for example not JSON), numbered and kept for
    // replays like pushEvent's; the open connections get sentInstead when it
    // is given (as if the event were cut on its way), a replay the event.
    qint64 pushEventData(const QByteArray &data, const std::optional<QByteArray> &sentInstead = std::nullopt);
    // An event without an "id:" line (not kept for replays).
    void pushUnnumberedEvent(const Json &event);
    // Bytes written as they are to every open /events connection.
    void sendToEventStreams(const QByteArray &bytes);
    void flushEventStreams();
    void closeEventStreams();
    int eventStreamCount() const { return int(m_eventStreams.size()); }
    qint64 lastEventId() const { return m_lastEventId; }
    // Jumps the numbering, as a restarted sidecar would: older "since" values become unknown.
    void resetEventLog(qint64 nextId);
    // Keep-alive comments on open streams; zero switches them off.
    void setKeepAliveInterval(std::chrono::milliseconds interval);
    void setEventLogCapacity(int capacity) { m_eventLogCapacity = capacity; }

    // When on, the first POST /history/full makes the fake send every message
    // it holds as a "history_message" event (with its chat), as WhatsApp's
    // history sync would; later requests are only answered. The events go out
    // a slice at a time while the open streams keep up, and wait while no
    // stream is open.
    void setStreamsHistoryOnRequest(bool enabled) { m_streamsHistoryOnRequest = enabled; }
    // Sends that history this many times over (a sidecar that delivers it
    // again, as after a relink); with more than one, a last new message
    // "history-end" in the first chat follows, so a test knows when
    // everything was sent.
    void setHistoryPasses(int passes) { m_historyPasses = std::max(1, passes); }
    // At most this many history events a second (a flood that lasts a while
    // however fast its reader is); zero: as fast as the streams keep up.
    void setHistoryRate(int eventsPerSecond) { m_historyRate = std::max(0, eventsPerSecond); }
    // While a history is being sent, the events of a send (its message and
    // ledger entry) wait behind it, as in a sidecar with one queue of events
    // for both: they go out once the history is over.
    void setLiveEventsAfterHistory(bool enabled) { m_liveAfterHistory = enabled; }
    // The history's last event, and with it its end, waits until this file
    // exists: a flood that goes on until the test ends it, however slowly
    // the test gets to what it does during the flood. Empty: no wait.
    void setHistoryEndsWithFile(const QString &file) { m_historyEndFile = file; }
    qint64 historyEventsSent() const { return m_historySent; }
    bool isStreamingHistory() const { return m_historyTimer != nullptr; }
    // Restarts the fake once, in place, after this many history events were
    // sent, as a sidecar that keeps its events on disk would restart: every
    // connection drops at once (what was still on its way is lost), the port
    // refuses for the pause while the history goes on into the kept events,
    // then the fake listens again on its port with its numbering and every
    // event kept, so a client that resumes with "since" gets all it missed.
    // Turns the kept-event cap off. Zero events: never.
    void setRestartDuringHistory(qint64 afterEvents, std::chrono::milliseconds pause);
    bool isRestarting() const { return m_restarting; }

    // Answers /health with 503 when false (a sidecar that is not ready).
    void setHealthy(bool healthy) { m_healthy = healthy; }

    // For the demo: every interval, one of the chats (in turn) receives a
    // message from its other side, as a "message" event. Zero stops it.
    void setLiveMessageInterval(std::chrono::milliseconds interval);
    // Delivers the next such message now; false when there is no chat.
    bool receiveLiveMessage();

    // The link as a phone would walk it. unlink() leaves an account that
    // was never linked ("idle", no own ids); POST /auth/start then shows a
    // code. rotateQrCode() replaces a waiting code as the real runtime does
    // every so often, and after codesBeforeTimeout codes gives up with
    // "idle" and the reason "timeout". simulateScan() is the phone scanning
    // the waiting code: "pairing", then after pairingTime "connected" with
    // the account's identity; false when no code is waiting.
    // simulateRemoteLogout() is the phone removing this device.
    void unlink();
    void rotateQrCode();
    void setQrRotation(std::chrono::milliseconds interval, int codesBeforeTimeout);
    bool simulateScan(std::chrono::milliseconds pairingTime = std::chrono::milliseconds(0));
    void simulateRemoteLogout();
    QString linkState() const;
    // Answers requests to this method and path as they were when they
    // arrived, but only after the delay: an answer that is already out of
    // date when it comes.
    void setReplyDelay(const QByteArray &method, const QString &path, std::chrono::milliseconds delay);
    // Replies cut by FakeReply::holdBodyAfter whose client is still
    // connected, and the sending of their rest.
    int heldBodyCount() const;
    void releaseHeldBodies();

    // What becomes of the messages sent from now on; reason: the error of a
    // failedAfterAnswer send's "send.failed".
    void setSendFate(FakeSendFate fate, const QString &reason = {});
    // Pages list each sent message under another id than the one its event
    // and its answer give it (a sidecar that renumbers what it stored).
    void setListsSentUnderOtherId(bool enabled) { m_listsSentUnderOtherId = enabled; }
    // When on, the "send.failed" of a failedAfterAnswer send waits for
    // releaseSendFailures() instead of following its answer at once.
    void setHoldsSendFailures(bool enabled) { m_holdsSendFailures = enabled; }
    void releaseSendFailures();

signals:
    void requestReceived(const nuvra_chat::fake_sidecar::RecordedRequest &request);
    void eventStreamCountChanged(int count);
    // One line per request ("GET /account 200"); never a header, token or query.
    void logLine(const QString &line);

private:
    struct Connection {
        HttpRequestParser parser;
        bool streaming = false;
    };
    struct LoggedEvent {
        qint64 id;
        QByteArray frame;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handle(QTcpSocket *socket, const RecordedRequest &request);
    void openEventStream(QTcpSocket *socket, const RecordedRequest &request);
    void writeReply(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply);
    void sendMadeBody(QTcpSocket *socket, const FakeReply &reply);
    void sendKeepAlive();
    bool authorized(const RecordedRequest &request) const;
    // The reply set with setReply for this request, if any.
    const FakeReply *overriddenReply(const RecordedRequest &request) const;
    FakeReply route(const RecordedRequest &request);
    FakeReply startAuth();
    FakeReply logout();
    FakeReply clearLocalData(const RecordedRequest &request);
    FakeReply chats(const RecordedRequest &request);
    FakeReply messages(const QString &chatId, const RecordedRequest &request);
    FakeReply messageTypes(const QString &chatId, const RecordedRequest &request);
    FakeReply markRead(const QString &chatId, const RecordedRequest &request);
    FakeReply send(const RecordedRequest &request);
    FakeReply media(const QString &id, const RecordedRequest &request, bool thumbnail);
    FakeReply avatar(const RecordedRequest &request);
    FakeReply requestFullHistory();
    void sendHistorySlice();
    // Whether the history event at the flood's place is its last one.
    bool isLastHistoryEvent() const;
    void pushHistoryEnd();
    // pushEvent, or held back behind a history being sent (setLiveEventsAfterHistory).
    void pushSendEvent(const Json &event);
    void restartKeepingEvents();

    QTcpServer *m_server = nullptr;
    QString m_token;
    FakeSidecarData m_data;
    QList<RecordedRequest> m_requests;
    QList<QPair<QPair<QByteArray, QString>, FakeReply>> m_replies;
    QHash<QTcpSocket *, Connection> m_connections;
    QSet<QTcpSocket *> m_eventStreams;
    std::deque<LoggedEvent> m_eventLog;
    qint64 m_lastEventId = 0;
    int m_eventLogCapacity = 1000;
    QTimer m_keepAlive;
    QTimer m_liveMessages;
    int m_liveCounter = 0;
    bool m_healthy = true;
    // Names the ids this process makes (sent and live messages, ledger
    // entries), so that they never repeat those of an earlier start: the app
    // keeps them in its cache across starts of the sidecar.
    const QString m_runId;
    int m_sendCounter = 0;
    int m_qrCounter = 0;
    bool m_streamsHistoryOnRequest = false;
    bool m_historyRequested = false;
    QTimer *m_historyTimer = nullptr;
    qsizetype m_historyChat = 0;
    qsizetype m_historyMessage = 0;
    qint64 m_historySent = 0;
    int m_historyPasses = 1;
    int m_historyPass = 0;
    int m_historyRate = 0;
    bool m_liveAfterHistory = false;
    QString m_historyEndFile;
    std::vector<Json> m_eventsAfterHistory;
    qint64 m_restartAfterHistoryEvents = 0;
    std::chrono::milliseconds m_restartPause{0};
    bool m_restarting = false;
    bool m_restarted = false;
    // A slice of history is being pushed: its events go out in one write
    // at its end rather than one each.
    bool m_holdingWrites = false;
    // The link walk: the identity an unlinked account gets back on a scan,
    // and the waiting code's rotation.
    Json m_linkedOwnJids = Json::array();
    QString m_linkedDeviceId;
    QTimer m_qrRotation;
    int m_codesBeforeTimeout = 6;
    int m_codesShown = 0;
    std::string m_lastRotatedCode;
    void pushLinkState();
    QHash<QPair<QByteArray, QString>, std::chrono::milliseconds> m_replyDelays;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> m_heldBodies;
    void writeRoutedReply(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply);
    FakeSendFate m_sendFate = FakeSendFate::delivered;
    QString m_sendFailure;
    bool m_listsSentUnderOtherId = false;
    bool m_holdsSendFailures = false;
    std::vector<Json> m_heldSendFailures;
};

// "data: {...}" framing of one event, with its id line when id > 0.
QByteArray frameEvent(const Json &event, qint64 id);
QByteArray frameEventData(const QByteArray &data, qint64 id);

} // namespace nuvra_chat::fake_sidecar
