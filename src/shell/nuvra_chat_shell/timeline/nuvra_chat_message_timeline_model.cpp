/*
 * Turns one snapshot of the conversation pane's state into what the pane shows: the view of the
 * message area with its banner, the chat of the composer and the keys of the marked rows.
 * applyEffectiveNav writes the navigation's fields into the state, and the other functions only
 * read it, so it has to run before them for its pending flag and context window to count. The
 * marked keys come from messageDetailsKey, which also gives the rows their details keys, so the
 * two can be compared directly.
 */
#include "nuvra_chat_message_timeline_model.h"

#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_rows.h"

namespace nuvra_chat
{

MessageAreaDecision decideMessageArea(const MessageTimelineState &state)
{
    if (!state.firstAccountReadFinished || state.navigationPending)
        return {};
    const bool linkDown = state.runtimeConnectionIssue || !state.linkConnected;
    // Loaded messages outrank a broken link: with them the decision goes on and can end in
    // Messages with the banner.
    if (linkDown && !state.hasMessages())
        return {state.runtimeConnectionIssue ? MessageAreaView::RuntimePanel : MessageAreaView::SignInPanel, false};
    if ((state.loadingMessages || state.hydratingMessages) && !state.hasMessages())
        return {};
    // Stopped updates are said over whatever the area shows, a chat open or
    // not (a link that is down shows its panel unless there are messages).
    if (!state.selectedChatId) {
        if (!state.chatsLoadedOnce)
            return {};
        return {MessageAreaView::NoChatSelected, state.updatesStopped};
    }
    if (state.hasMessages())
        return {MessageAreaView::Messages, linkDown || state.updatesStopped};
    // Here there are no messages and the link is up, so only stopped updates can still raise the
    // banner.
    if (!state.messagesError.isEmpty())
        return {MessageAreaView::ReadError, state.updatesStopped};
    if (!state.messageSearchQuery.isEmpty())
        return {MessageAreaView::NoSearchMatches, state.updatesStopped};
    return {MessageAreaView::NoMessages, state.updatesStopped};
}

void applyEffectiveNav(MessageTimelineState &state, const std::optional<NuvraChatEffectiveNav> &nav,
                       bool hasNavigationRepository)
{
    state.contextMarksOn = nav && nav->aiContextMarksEnabled;
    state.contextWindow = nav ? std::optional(nav->aiContextWindow) : std::nullopt;
    state.navigationPending = hasNavigationRepository && !nav;
    // Four counted toggles still show the hint, the fifth ends it.
    state.showTimeToggleHint = !nav || nav->messageTimeToggleCount < 5;
}

std::optional<QString> composerChatId(const MessageTimelineState &state)
{
    if (!state.linkConnected || !state.selectedChatId)
        return std::nullopt;
    return state.selectedChatId;
}

std::optional<QSet<QString>> markedRowKeys(const MessageTimelineState &state, const QDateTime &now)
{
    if (!state.contextMarksOn)
        return std::nullopt;
    const NuvraChatNavAiContextWindow window =
        state.contextWindow.value_or(NuvraChatNavAiContextWindow::fromWire(QStringLiteral("recent10")));
    // An empty set means that marks are on but no row is inside the window, unlike nullopt.
    QSet<QString> keys;
    if (!state.messages)
        return keys;
    for (const NuvraChatMessage &message : detail::contextWindowMessages(*state.messages, now, window))
        keys.insert(messageDetailsKey(message));
    return keys;
}

} // namespace nuvra_chat
