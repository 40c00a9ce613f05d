// The fake's answer to a full-history request: every message it holds, sent
// as history-sync events.
#include "nuvra_chat_fake_sidecar_server.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

#include <limits>
#include <utility>

namespace nuvra_chat::fake_sidecar
{

namespace
{

// Unsent bytes a stream may hold before the fake waits for it to drain, and
// events per turn of the event loop, so a large history neither fills memory
// nor holds up the fake's other work.
constexpr qint64 kStreamBufferLimit = qint64(4) << 20;
constexpr int kEventsPerSlice = 400;
// With a rate, one slice of a twentieth of a second's events goes out at
// every such interval.
constexpr int kRatedSliceMs = 50;
// How often a flood that holds its end looks for the file that lets it end.
constexpr int kEndFilePollMs = 100;

} // namespace

FakeReply FakeSidecarServer::requestFullHistory()
{
    if (m_streamsHistoryOnRequest && !m_historyRequested) {
        m_historyRequested = true;
        m_historyTimer = new QTimer(this);
        m_historyTimer->setSingleShot(true);
        connect(m_historyTimer, &QTimer::timeout, this, &FakeSidecarServer::sendHistorySlice);
        m_historyTimer->start(0);
    }
    return {200, "application/json", R"({"ok":true})", false, {}};
}

void FakeSidecarServer::sendHistorySlice()
{
    // While restarting, the history goes on into the kept events alone.
    bool keepingUp = m_restarting || !m_eventStreams.isEmpty();
    for (QTcpSocket *socket : std::as_const(m_eventStreams))
        keepingUp = keepingUp && socket->bytesToWrite() < kStreamBufferLimit;
    const int perSlice = m_historyRate > 0 ? std::max(1, m_historyRate * kRatedSliceMs / 1000) : kEventsPerSlice;
    int sent = 0;
    bool endHeld = false;
    // A flood's writes, one per event, were most of the fake's time.
    m_holdingWrites = true;
    const auto flushAtEnd = qScopeGuard([this] {
        m_holdingWrites = false;
        flushEventStreams();
    });
    while (keepingUp && sent < perSlice) {
        if (!m_restarted && m_restartAfterHistoryEvents > 0 && m_historySent >= m_restartAfterHistoryEvents) {
            // What was pushed before goes out as a running sidecar's would.
            flushEventStreams();
            restartKeepingEvents();
        }
        if (m_historyChat >= qsizetype(m_data.chats.size())) {
            if (++m_historyPass < m_historyPasses) {
                m_historyChat = 0;
                m_historyMessage = 0;
                continue;
            }
            if (m_historyPasses > 1)
                pushHistoryEnd();
            m_historyTimer->deleteLater();
            m_historyTimer = nullptr;
            emit logLine(QStringLiteral("history sent: %1 events").arg(m_historySent));
            for (const Json &event : std::exchange(m_eventsAfterHistory, {}))
                pushEvent(event);
            return;
        }
        const Json &chat = m_data.chats[size_t(m_historyChat)];
        const auto messages = m_data.messages.constFind(textOf(chat, "id"));
        if (messages == m_data.messages.constEnd() || m_historyMessage >= qsizetype(messages->size())) {
            ++m_historyChat;
            m_historyMessage = 0;
            continue;
        }
        if (!m_historyEndFile.isEmpty() && isLastHistoryEvent() && !QFileInfo::exists(m_historyEndFile)) {
            endHeld = true;
            break;
        }
        pushEvent(
            Json{{"type", "history_message"}, {"message", (*messages)[size_t(m_historyMessage)]}, {"chat", chat}});
        ++m_historyMessage;
        ++m_historySent;
        ++sent;
    }
    m_historyTimer->start(endHeld ? kEndFilePollMs : sent == 0 ? 2 : m_historyRate > 0 ? kRatedSliceMs : 0);
}

bool FakeSidecarServer::isLastHistoryEvent() const
{
    if (m_historyPass + 1 < m_historyPasses)
        return false;
    for (qsizetype chat = m_historyChat; chat < qsizetype(m_data.chats.size()); ++chat) {
        const auto messages = m_data.messages.constFind(textOf(m_data.chats[size_t(chat)], "id"));
        const qsizetype left = messages == m_data.messages.constEnd() ? 0 : qsizetype(messages->size());
        if (left > (chat == m_historyChat ? m_historyMessage + 1 : 0))
            return false;
    }
    return true;
}

void FakeSidecarServer::setRestartDuringHistory(qint64 afterEvents, std::chrono::milliseconds pause)
{
    m_restartAfterHistoryEvents = std::max<qint64>(afterEvents, 0);
    m_restartPause = std::max(pause, std::chrono::milliseconds(0));
    if (m_restartAfterHistoryEvents > 0)
        m_eventLogCapacity = std::numeric_limits<int>::max();
}

void FakeSidecarServer::restartKeepingEvents()
{
    m_restarted = true;
    m_restarting = true;
    const QHostAddress address = m_server->serverAddress();
    const quint16 port = m_server->serverPort();
    emit logLine(QStringLiteral("restarting after %1 history events (last event %2); listening again in %3 ms")
                     .arg(m_historySent)
                     .arg(m_lastEventId)
                     .arg(m_restartPause.count()));
    m_server->close();
    // Dropped as a dying process drops them: at once, unsent bytes and all.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    m_connections.clear();
    const bool hadStreams = !m_eventStreams.isEmpty();
    m_eventStreams.clear();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    if (hadStreams)
        emit eventStreamCountChanged(0);
    QTimer::singleShot(m_restartPause, this, [this, address, port] {
        m_restarting = false;
        if (!m_server->listen(address, port)) {
            emit logLine(QStringLiteral("cannot listen again on port %1: %2").arg(port).arg(m_server->errorString()));
            return;
        }
        emit logLine(QStringLiteral("listening again on port %1, events kept up to %2").arg(port).arg(m_lastEventId));
    });
}

void FakeSidecarServer::pushSendEvent(const Json &event)
{
    if (m_liveAfterHistory && m_historyTimer) {
        m_eventsAfterHistory.push_back(event);
        return;
    }
    pushEvent(event);
}

void FakeSidecarServer::pushHistoryEnd()
{
    if (m_data.chats.empty())
        return;
    const Json &chat = m_data.chats.front();
    const auto messages = m_data.messages.constFind(textOf(chat, "id"));
    if (messages == m_data.messages.constEnd() || messages->empty())
        return;
    Json last = messages->front();
    last["id"] = "history-end";
    last["text"] = "History sent";
    pushEvent(Json{{"type", "history_message"}, {"message", last}, {"chat", chat}});
}

} // namespace nuvra_chat::fake_sidecar
