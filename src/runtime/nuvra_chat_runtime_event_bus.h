#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_stream.h"
#include "model/nuvra_chat_chat_records.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nuvra_chat
{

class NuvraChatHttpClient;
class WorkerDisposal;

// The records of a "message" or "history_message" event's "message" and
// "chat" members.
struct SidecarMessageRecords {
    NuvraChatMessage message;
    std::optional<NuvraChatChat> chat;
};

// One event of the sidecar's stream: its type ("" when it has none) and its
// whole JSON object, type member included.
struct SidecarEvent {
    QString type;
    Json payload = Json::object();
    // The payload's message records where the source has read them already
    // (the bus does, on its parser thread for a flood, so that a flood's
    // conversions are not the window thread's); null otherwise, also when
    // they do not read.
    std::shared_ptr<const SidecarMessageRecords> messageRecords;

    bool isSyncReset() const { return type == QLatin1String("sync.reset"); }
    // The records are read from the payload: they do not count.
    bool operator==(const SidecarEvent &other) const { return type == other.type && payload == other.payload; }
};

// Ends one connection of the bus; never shown to the user.
class NuvraChatEventBusException : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

// A source of sidecar events for the cache sync engine.
class NuvraChatEventSource
{
public:
    virtual ~NuvraChatEventSource() = default;
    virtual Stream<SidecarEvent> events() const = 0;
    virtual QCoro::Task<> dispose() = 0;
};

// Durations and limits of the bus; tests shorten them and record the waits.
struct SidecarEventBusTimings {
    std::chrono::milliseconds initialBackoff{500};
    std::chrono::milliseconds maxBackoff{8000};
    std::chrono::milliseconds stallTimeout{75000};
    // A connection whose status line and headers have not come within this
    // long is ended as failed (a sidecar that takes the connection and never
    // answers it would otherwise hold the stream, and every update, forever).
    std::chrono::milliseconds headTimeout{10000};
    // The wait between connections; the default sleeps on the event loop.
    std::function<QCoro::Task<>(std::chrono::milliseconds)> wait;
    // An event whose data grows past this ends the connection.
    qint64 maxEventSize = 32 * 1024 * 1024;
    // A line, or an event's data, longer than this (far above any real
    // event) is dropped as it streams, and its event counts as unreadable.
    qint64 maxLineSize = 1024 * 1024;
};

// Keeps one "/events" connection to the sidecar open for the life of a
// runtime: frames the stream into events, checks that no numbered event was
// lost, resumes after the last delivered one, notices a stalled connection
// and reconnects with a growing back-off, which only a connection that
// brought something readable resets. A numbered event that cannot be
// read is asked for again once (the next event fails the gap check, and the
// reconnect replays it); only when it comes back unreadable is it skipped.
// The first listener of events() starts it; dispose() stops it for good.
class SidecarEventBus : public QObject, public NuvraChatEventSource
{
    Q_OBJECT
public:
    SidecarEventBus(QString token, QUrl baseUri, SidecarEventBusTimings timings = {}, QObject *parent = nullptr);
    ~SidecarEventBus() override;

    Stream<SidecarEvent> events() const override;
    // Reconnect now with a fresh back-off (the app came back to the foreground).
    void kick();
    QCoro::Task<> dispose() override;

    qint64 lastEventId() const { return m_lastEventId; }
    // A connection is open (from its 2xx status until it ends).
    bool isConnected() const { return bool(m_active); }
    // The open connection followed an earlier one without a point to resume
    // from (no event had arrived yet): the sidecar cannot replay or reset
    // what was missed in between, so the caller must pull it.
    bool reopenedWithoutResumePoint() const { return m_reopenedWithoutResumePoint; }
    // The last connection went unanswered past its head deadline, and none
    // has opened since: nothing the sidecar reports reaches the app.
    bool updatesStopped() const { return m_updatesStopped; }

signals:
    // A connection got its 2xx status: the sidecar answers.
    void connectionOpened();
    // Something came from the sidecar on the open connection (an event, a
    // keep-alive); told at most once a second.
    void sidecarAnswered();
    // updatesStopped() changed.
    void updatesStoppedChanged(bool stopped);

private:
    struct Connection;
    struct ParseBatch;

    void startLoop();
    QCoro::Task<> runLoop();
    // True when the connection brought an event or a keep-alive comment.
    QCoro::Task<bool> connectAndDrain();
    void noteLife();
    void handleLine(const std::shared_ptr<Connection> &connection, const QString &line);
    // Parses the frames the last slice completed, on this thread when it is
    // a lone frame and none are waiting, else on the parser thread.
    void parseGathered(const std::shared_ptr<Connection> &connection);
    // Hands on the parsed batches at the head of the line, in order.
    void deliverParsed(const std::shared_ptr<Connection> &connection);
    // An event parsed elsewhere than on this thread is freed on a worker once
    // its listeners are done with it, not where they let go of it.
    void handleFrame(const std::shared_ptr<Connection> &connection, qint64 id, std::optional<Json> parsed,
                     std::shared_ptr<const SidecarMessageRecords> records, bool parsedElsewhere);
    void endConnection(const std::shared_ptr<Connection> &connection, const QString &failure);
    void restartStallTimer(const std::shared_ptr<Connection> &connection);
    void setUpdatesStopped(bool stopped);

    const QUrl m_baseUri;
    const QString m_token;
    const SidecarEventBusTimings m_timings;
    NuvraChatHttpClient *m_client;
    StreamController<SidecarEvent> m_controller;
    const std::shared_ptr<WorkerDisposal> m_disposal;
    qint64 m_lastEventId = 0;
    // The numbered event that arrived unreadable and was held back for a
    // replay; 0 when there is none.
    qint64 m_unreadableId = 0;
    // Where to resume when the first numbered event of this bus arrived
    // unreadable: there is no delivered id to resume after, so the reconnect
    // asks for everything after the id before it.
    std::optional<qint64> m_resumeAfter;
    std::chrono::milliseconds m_backoff;
    bool m_disposed = false;
    bool m_loopRunning = false;
    bool m_openedBefore = false;
    bool m_reopenedWithoutResumePoint = false;
    bool m_updatesStopped = false;
    QElapsedTimer m_lifeTold;
    // The open connection: present from its 2xx status until it ends.
    std::shared_ptr<Connection> m_active;
    // Parses the event data of a flood off this thread, two batches side by
    // side where the machine has the cores; last, so that it is gone before
    // the rest of the bus.
    QThreadPool m_parser;
};

} // namespace nuvra_chat
