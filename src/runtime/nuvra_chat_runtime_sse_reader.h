#pragma once

#include "nuvra_chat_runtime_http.h"
#include "nuvra_chat_runtime_sse.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace nuvra_chat
{

// Reads an event-stream reply as it arrives: checks its status when the
// headers come, then hands over its lines, then reports how it ended, once.
// Shared by the event bus and the account stream, which differ only in what
// they make of the lines and of the end.
class NuvraChatSseReader : public std::enable_shared_from_this<NuvraChatSseReader>
{
public:
    struct End {
        enum class Kind { Clean, Status, Transport, MalformedUtf8 };
        Kind kind = Kind::Clean;
        int status = 0;                                // for Status
        std::optional<NuvraChatHttpException> failure; // for Transport
    };
    struct Handlers {
        std::function<void()> onOpen; // a 2xx status arrived
        std::function<void(const QString &)> onLine;
        std::function<void(const End &)> onEnd;
    };

    // Takes over the reply; the handlers run on its thread while context lives.
    static std::shared_ptr<NuvraChatSseReader> start(QNetworkReply *reply, QObject *context, Handlers handlers);

    // No handler runs after this; the reply is aborted from the event loop
    // (never inside one of its own signals) and deleted.
    void stop();

private:
    NuvraChatSseReader(QNetworkReply *reply, Handlers handlers);
    void onBytes();
    void onFinished();
    void end(End end);

    QPointer<QNetworkReply> m_reply;
    Handlers m_handlers;
    NuvraChatSseLineSplitter m_splitter;
    bool m_open = false;
    bool m_stopped = false;
};

} // namespace nuvra_chat
