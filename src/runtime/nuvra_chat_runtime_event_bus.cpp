#include "nuvra_chat_runtime_event_bus.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_worker_disposal.h"
#include "nuvra_chat_runtime_http.h"
#include "nuvra_chat_runtime_sse.h"
#include "nuvra_chat_runtime_sse_reader.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <deque>
#include <utility>
#include <vector>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logEventBus, "nuvra_chat.events")

} // namespace

// Frames of one slice, parsed on the parser thread. `parsed` is written
// there and read here only once the batch's queued answer has arrived.
struct SidecarEventBus::ParseBatch {
    std::vector<NuvraChatSseEventAssembler::Frame> frames;
    std::vector<std::optional<Json>> parsed;
    std::vector<std::shared_ptr<const SidecarMessageRecords>> records;
    bool ready = false;
};

namespace
{

// Batches handed to the parser and not yet handed on: past this the reader
// is held, so that a stream read faster than it is parsed waits in the
// socket rather than in memory (each batch is one slice, 64 KiB at most).
constexpr size_t kMaxParsingBatches = 8;

// Events the parser threads made are freed this many at a time on a worker
// (see WorkerDisposal): a few slices' worth.
constexpr size_t kDisposalBatch = 256;

// Threads that parse a flood's batches side by side: one was the busiest
// stage of a flood (its JSON nodes' allocations above all), and batches are
// handed on in the order they were read whichever finishes first. One where
// the machine has too few cores for the second to run beside this thread and
// the database's.
int parserThreads()
{
    return QThread::idealThreadCount() >= 4 ? 2 : 1;
}

// The records of a message event, read where the event was parsed (for a
// flood the parser thread: its conversions of texts and times would
// otherwise be the window thread's). None for other events, and where they
// do not read (the listener then reads the payload itself and says what is
// wrong with it).
std::shared_ptr<const SidecarMessageRecords> messageRecordsOf(const std::optional<Json> &event)
{
    if (!event || !event->is_object())
        return nullptr;
    const Json &type = member(*event, "type");
    if (!type.is_string() || (type != "message" && type != "history_message"))
        return nullptr;
    const Json &message = member(*event, "message");
    if (!message.is_object())
        return nullptr;
    try {
        auto records = std::make_shared<SidecarMessageRecords>();
        records->message = NuvraChatMessage::fromJson(message);
        // The listener reads no chat for a message without an id.
        if (const Json &chat = member(*event, "chat"); chat.is_object() && !records->message.id.isEmpty())
            records->chat = NuvraChatChat::fromJson(chat);
        return records;
    } catch (const std::exception &) {
        return nullptr;
    }
}

} // namespace

struct SidecarEventBus::Connection {
    std::shared_ptr<NuvraChatSseReader> reader;
    NuvraChatSseEventAssembler assembler;
    // Frames completed by the slice being read.
    std::vector<NuvraChatSseEventAssembler::Frame> gathered;
    // Handed to the parser, oldest first.
    std::deque<std::shared_ptr<ParseBatch>> parsing;
    // The stream ended cleanly while batches were still parsing: the
    // connection ends once they are handed on.
    bool endPending = false;
    QTimer stallTimer;
    Completion<void> ended;
    // It brought an event or a keep-alive comment: it was a working stream.
    bool readable = false;
    // Its 2xx status came; until then the timer is the head deadline.
    bool opened = false;
};

SidecarEventBus::SidecarEventBus(QString token, QUrl baseUri, SidecarEventBusTimings timings, QObject *parent)
    : QObject(parent), m_baseUri(std::move(baseUri)), m_token(std::move(token)), m_timings(std::move(timings)),
      m_client(new NuvraChatHttpClient(NuvraChatHttpClient::defaultTransferTimeout, this)),
      m_controller([this] { startLoop(); }, {}), m_disposal(WorkerDisposal::create(kDisposalBatch)),
      m_backoff(m_timings.initialBackoff)
{
    m_parser.setMaxThreadCount(parserThreads());
    m_parser.setObjectName(QStringLiteral("Event parser"));
}

SidecarEventBus::~SidecarEventBus()
{
    // A batch being parsed posts its answer to this object: done first.
    m_parser.clear();
    m_parser.waitForDone();
    m_disposed = true;
    if (m_active)
        endConnection(m_active, QStringLiteral("event bus destroyed"));
    m_controller.close();
    m_client->close();
}

Stream<SidecarEvent> SidecarEventBus::events() const
{
    return m_controller.stream();
}

void SidecarEventBus::startLoop()
{
    if (m_loopRunning || m_disposed)
        return;
    m_loopRunning = true;
    detach(runLoop(), QStringLiteral("Sidecar event loop"));
}

QCoro::Task<> SidecarEventBus::runLoop()
{
    QPointer<SidecarEventBus> self(this);
    // The default wait ends with the bus, so that a loop asleep between
    // connections does not outlive it.
    const std::function<QCoro::Task<>(std::chrono::milliseconds)> wait =
        m_timings.wait ? m_timings.wait
                       : [this](std::chrono::milliseconds duration) { return delayUnlessGone(this, duration); };
    while (self && !m_disposed) {
        try {
            const bool readable = co_await connectAndDrain();
            if (!self)
                co_return;
            // A clean end after a working stream reconnects soon; a stream
            // that brought nothing readable (a 200 and then garbage) is a
            // failure like any other and backs off.
            if (readable)
                m_backoff = m_timings.initialBackoff;
            else
                qCDebug(logEventBus) << "Sidecar event connection ended without a readable event";
        } catch (const std::exception &error) {
            if (!self)
                co_return;
            qCDebug(logEventBus).noquote() << "Sidecar event connection ended:" << redactUrl(userFacingMessage(error));
        }
        if (m_disposed)
            break;
        const auto waitFor = m_backoff;
        co_await wait(waitFor);
        if (!self)
            co_return;
        m_backoff = std::clamp(m_backoff * 2, m_timings.initialBackoff, m_timings.maxBackoff);
    }
    m_loopRunning = false;
}

QCoro::Task<bool> SidecarEventBus::connectAndDrain()
{
    std::vector<std::pair<QString, QString>> query;
    if (m_lastEventId >= 1)
        query.emplace_back(QStringLiteral("since"), QString::number(m_lastEventId));
    else if (m_resumeAfter)
        query.emplace_back(QStringLiteral("since"), QString::number(*m_resumeAfter));
    QNetworkReply *reply = m_client->openStream(nuvraChatSidecarUrl(m_baseUri, {QStringLiteral("events")}, query),
                                                nuvraChatAuthHeaders(m_token));
    if (!reply)
        throw NuvraChatEventBusException(QStringLiteral("event bus disposed"));

    auto connection = std::make_shared<Connection>();
    connection->assembler = NuvraChatSseEventAssembler(qsizetype(m_timings.maxLineSize));
    connection->stallTimer.setSingleShot(true);
    const std::weak_ptr<Connection> weak = connection;
    connect(&connection->stallTimer, &QTimer::timeout, this, [this, weak] {
        const auto c = weak.lock();
        if (!c)
            return;
        if (c->opened) {
            endConnection(c, QStringLiteral("SSE stream stalled"));
            return;
        }
        // Taken and never answered: a failure like a refusal, so the loop
        // backs off, and the app is told that updates no longer come.
        setUpdatesStopped(true);
        endConnection(c, QStringLiteral("Sidecar /events did not answer in time"));
    });
    connection->stallTimer.start(m_timings.headTimeout);
    NuvraChatSseReader::Handlers handlers;
    const bool resumes = !query.empty();
    handlers.onOpen = [this, weak, resumes] {
        // Open from its 2xx status on: from here a kick ends it and silence stalls it.
        if (const auto c = weak.lock()) {
            m_reopenedWithoutResumePoint = m_openedBefore && !resumes;
            m_openedBefore = true;
            c->opened = true;
            m_active = c;
            setUpdatesStopped(false);
            restartStallTimer(c);
            emit connectionOpened();
            noteLife();
        }
    };
    handlers.onLine = [this, weak](const QString &line) {
        if (const auto c = weak.lock())
            handleLine(c, line);
    };
    handlers.onSlice = [this, weak] {
        if (const auto c = weak.lock()) {
            // Every line counts as life, keep-alive comments and empty lines
            // too: the timer starts over once per slice rather than per line.
            restartStallTimer(c);
            parseGathered(c);
        }
    };
    handlers.onEnd = [this, weak](const NuvraChatSseReader::End &end) {
        const auto c = weak.lock();
        if (!c)
            return;
        using Kind = NuvraChatSseReader::End::Kind;
        switch (end.kind) {
        case Kind::Clean:
            c->stallTimer.stop();
            parseGathered(c);
            if (c->parsing.empty())
                c->ended.complete();
            else
                c->endPending = true;
            break;
        case Kind::Status:
            endConnection(c, QStringLiteral("Sidecar /events returned HTTP %1").arg(end.status));
            break;
        case Kind::Transport:
            endConnection(c, end.failure->message());
            break;
        case Kind::MalformedUtf8:
            endConnection(c, QStringLiteral("Malformed UTF-8 in the sidecar event stream"));
            break;
        case Kind::TooLarge:
            endConnection(c, QStringLiteral("SSE event larger than %1").arg(sizeText(end.limit)));
            break;
        }
    };
    connection->reader =
        NuvraChatSseReader::start(reply, this, std::move(handlers), m_timings.maxEventSize, m_timings.maxLineSize);

    QPointer<SidecarEventBus> self(this);
    std::exception_ptr failure;
    try {
        co_await connection->ended.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Whether it ended or failed: stop the timer and drop the connection.
    connection->stallTimer.stop();
    connection->reader->stop();
    if (self && m_active == connection)
        m_active.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return connection->readable;
}

void SidecarEventBus::restartStallTimer(const std::shared_ptr<Connection> &connection)
{
    connection->stallTimer.start(m_timings.stallTimeout);
}

void SidecarEventBus::setUpdatesStopped(bool stopped)
{
    if (m_updatesStopped == stopped)
        return;
    m_updatesStopped = stopped;
    emit updatesStoppedChanged(stopped);
}

void SidecarEventBus::handleLine(const std::shared_ptr<Connection> &connection, const QString &line)
{
    if (line.startsWith(QLatin1Char(':')))
        connection->readable = true;
    noteLife();
    const bool wasDropping = connection->assembler.droppingData();
    if (auto frame = connection->assembler.addLine(line))
        connection->gathered.push_back(std::move(*frame));
    else if (!wasDropping && connection->assembler.droppingData())
        qCWarning(logEventBus).noquote() << "A sidecar event's data passed" << sizeText(m_timings.maxLineSize)
                                         << "and is dropped as it streams";
}

void SidecarEventBus::parseGathered(const std::shared_ptr<Connection> &connection)
{
    if (connection->gathered.empty())
        return;
    auto frames = std::exchange(connection->gathered, {});
    if (connection->parsing.empty() && frames.size() == 1) {
        // A live event on a quiet stream: no hand-over to wait for.
        std::optional<Json> parsed = tryParseJson(frames.front().data);
        auto records = messageRecordsOf(parsed);
        handleFrame(connection, frames.front().id, std::move(parsed), std::move(records), /*parsedElsewhere=*/false);
        return;
    }
    auto batch = std::make_shared<ParseBatch>();
    batch->frames = std::move(frames);
    connection->parsing.push_back(batch);
    const std::weak_ptr<Connection> weak = connection;
    m_parser.start([this, batch, weak] {
        batch->parsed.reserve(batch->frames.size());
        batch->records.reserve(batch->frames.size());
        for (const NuvraChatSseEventAssembler::Frame &frame : batch->frames) {
            batch->parsed.push_back(tryParseJson(frame.data));
            batch->records.push_back(messageRecordsOf(batch->parsed.back()));
        }
        QMetaObject::invokeMethod(
            this,
            [this, batch, weak] {
                batch->ready = true;
                if (const auto c = weak.lock())
                    deliverParsed(c);
            },
            Qt::QueuedConnection);
    });
    if (connection->parsing.size() >= kMaxParsingBatches && connection->reader)
        connection->reader->hold();
}

void SidecarEventBus::deliverParsed(const std::shared_ptr<Connection> &connection)
{
    while (!connection->parsing.empty() && connection->parsing.front()->ready) {
        // Ended meanwhile (a gap, a kick, disposal): the rest is not handed on.
        if (connection->ended.isCompleted()) {
            connection->parsing.clear();
            return;
        }
        const std::shared_ptr<ParseBatch> batch = connection->parsing.front();
        connection->parsing.pop_front();
        for (size_t i = 0; i < batch->frames.size() && !connection->ended.isCompleted(); ++i)
            handleFrame(connection, batch->frames[i].id, std::move(batch->parsed[i]), std::move(batch->records[i]),
                        /*parsedElsewhere=*/true);
    }
    if (connection->parsing.empty()) {
        // Behind the events just handed on, which their listener on this
        // thread has let go of by then: the end of a burst goes to the worker
        // too rather than waiting for the next one.
        QMetaObject::invokeMethod(
            this, [disposal = m_disposal] { disposal->flush(); }, Qt::QueuedConnection);
    }
    if (connection->ended.isCompleted())
        return;
    if (connection->endPending && connection->parsing.empty()) {
        connection->ended.complete();
        return;
    }
    if (connection->endPending)
        return;
    // Parsed events are life too: a held stream reads nothing meanwhile.
    restartStallTimer(connection);
    if (connection->parsing.size() < kMaxParsingBatches && connection->reader)
        connection->reader->release();
}

void SidecarEventBus::handleFrame(const std::shared_ptr<Connection> &connection, qint64 id, std::optional<Json> parsed,
                                  std::shared_ptr<const SidecarMessageRecords> records, bool parsedElsewhere)
{
    const bool usable = parsed && parsed->is_object() &&
                        (!parsed->contains("type") || parsed->at("type").is_string() || parsed->at("type").is_null());
    const QString type = usable ? readString(*parsed, "type") : QString();
    const bool reset = type == QLatin1String("sync.reset");
    if (!reset && id > 0 && m_lastEventId > 0 && id != m_lastEventId + 1) {
        // Not delivered and not counted: the reconnect asks for everything
        // after the last event that was delivered.
        endConnection(connection, QStringLiteral("SSE id gap detected"));
        return;
    }
    if (!reset && id > 0 && m_lastEventId == 0 && m_unreadableId > 0 && id != m_unreadableId) {
        // The held-back event was this bus's first: with no delivered id the
        // gap check above cannot see it, so resume just before it instead.
        m_resumeAfter = m_unreadableId - 1;
        endConnection(connection, QStringLiteral("SSE id gap detected"));
        return;
    }
    if (!usable && id > 0 && id != m_unreadableId) {
        // Held back: the last id stays, so the next event fails the gap
        // check and the reconnect asks for this one again (it may have been
        // cut or garbled on its way).
        m_unreadableId = id;
        qCWarning(logEventBus) << "A sidecar event arrived unreadable; asking for it again, id" << id;
        return;
    }
    // The same event unreadable a second time: skipped, so that a sidecar
    // that keeps sending the same broken bytes cannot hold the stream in a
    // reconnect loop.
    if (id > 0) {
        m_lastEventId = id;
        m_unreadableId = 0;
    }
    if (!usable) {
        qCWarning(logEventBus) << "Dropped a sidecar event whose data is not a JSON object with a text type, id" << id;
        return;
    }
    connection->readable = true;
    SidecarEvent event{type, std::move(*parsed), std::move(records)};
    if (parsedElsewhere)
        m_controller.addShared(m_disposal->share(std::move(event)));
    else
        m_controller.add(std::move(event));
}

void SidecarEventBus::noteLife()
{
    // Told at most once a second: a flood's lines must not each cost a signal.
    if (m_lifeTold.isValid() && !m_lifeTold.hasExpired(1000))
        return;
    m_lifeTold.start();
    emit sidecarAnswered();
}

void SidecarEventBus::endConnection(const std::shared_ptr<Connection> &connection, const QString &failure)
{
    if (connection->reader)
        connection->reader->stop();
    connection->stallTimer.stop();
    connection->ended.fail(std::make_exception_ptr(NuvraChatEventBusException(failure)));
}

void SidecarEventBus::kick()
{
    if (m_disposed)
        return;
    m_backoff = m_timings.initialBackoff;
    if (m_active && !m_active->ended.isCompleted())
        endConnection(m_active, QStringLiteral("reconnect requested"));
}

QCoro::Task<> SidecarEventBus::dispose()
{
    m_disposed = true;
    if (m_active)
        endConnection(m_active, QStringLiteral("event bus disposed"));
    m_controller.close();
    m_client->close();
    co_return;
}

} // namespace nuvra_chat
