#pragma once

#include "data/nav/nuvra_chat_effective_nav.h"
#include "model/nuvra_chat_nav_context_window.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// Everything the conversation pane reads from the account, the data
// controller and the effective navigation. The shell fills it; the pane
// rebuilds only when it differs from the last value (lists and maps by
// identity, texts and flags by value).
struct MessageTimelineState {
    bool contextMarksOn = false;
    std::optional<NuvraChatNavAiContextWindow> contextWindow;
    QString apiToken;
    QString accountError;
    QString linkReason;
    QString linkState;
    QString qrCode;
    bool firstAccountReadFinished = false;
    bool linkConnected = false;
    bool runtimeConnectionIssue = false;
    // The sidecar answers, but its updates no longer arrive.
    bool updatesStopped = false;
    QStringList ownJids;
    QString selfPushName;
    NuvraChatContactIndexPtr contacts;
    NuvraChatMessagesPtr messages; // newest first, reactions included
    QString messagesError;
    std::optional<QString> selectedChatId;
    // The message search of the selected conversation ("" for none).
    QString messageSearchQuery;
    bool chatsLoadedOnce = false;
    bool loadingMessages = false;
    bool hydratingMessages = false;
    bool navigationPending = false;
    bool showTimeToggleHint = true;

    bool hasMessages() const { return messages && !messages->isEmpty(); }
    bool operator==(const MessageTimelineState &) const = default;
};

// What the message area shows.
enum class MessageAreaView {
    Nothing,
    RuntimePanel,
    SignInPanel,
    NoChatSelected,
    Messages,
    ReadError,
    NoMessages,
    // A message search that found nothing in the conversation.
    NoSearchMatches,
};

struct MessageAreaDecision {
    MessageAreaView view = MessageAreaView::Nothing;
    // Above the area while the link is down (over messages) or updates have
    // stopped (over any chat view, "No chat selected" too).
    bool connectionBanner = false;

    bool operator==(const MessageAreaDecision &) const = default;
};

MessageAreaDecision decideMessageArea(const MessageTimelineState &state);

// The navigation's part of the state: the AI-context marks and window, the
// time-toggle hint (until five toggles were counted) and, with a repository
// but no value yet, the pending flag that keeps the area empty.
void applyEffectiveNav(MessageTimelineState &state, const std::optional<NuvraChatEffectiveNav> &nav,
                       bool hasNavigationRepository);

// The chat whose composer sits under the messages: only while the link is up
// and a chat is selected.
std::optional<QString> composerChatId(const MessageTimelineState &state);

// The details keys of the rows inside the AI context window (none while the
// marks are off); the Recent 10 window when the navigation names none.
std::optional<QSet<QString>> markedRowKeys(const MessageTimelineState &state, const QDateTime &now);

} // namespace nuvra_chat
