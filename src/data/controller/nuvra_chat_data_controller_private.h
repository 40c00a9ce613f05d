#pragma once

#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_stream.h"
#include "nuvra_chat_data_controller.h"

#include <QLoggingCategory>

#include <exception>

namespace nuvra_chat
{

Q_DECLARE_LOGGING_CATEGORY(logDataController)

struct NuvraChatDataController::Subscriptions {
    Subscription chats;
    Subscription messagesHead;
    Subscription typeCounts;
    Subscription messageCount;
    Subscription headStale;
    Subscription chatIds;
    Subscription contacts;
    Subscription unreadCounts;
    Subscription sendOutcomes;

    void cancelMessageWatches()
    {
        messagesHead.cancel();
        typeCounts.cancel();
        messageCount.cancel();
        headStale.cancel();
    }
};

namespace detail
{

// A failing cache watch is logged; the controller keeps its last value and
// the watch runs again after the next write.
void logWatchFailure(const char *what, std::exception_ptr error);

template <typename T> std::shared_ptr<const QList<T>> emptyList()
{
    return std::make_shared<const QList<T>>();
}

std::optional<NuvraChatChat> chatById(const QList<NuvraChatChat> &chats, const QString &id);
// The selected chat if it is still listed, else the newest one.
std::optional<NuvraChatChat> preserveSelection(const QList<NuvraChatChat> &chats, const std::optional<QString> &id);

} // namespace detail

} // namespace nuvra_chat
