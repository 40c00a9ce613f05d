#pragma once

#include "model/nuvra_chat_nav_context_window.h"
#include "model/nuvra_chat_nav_enums.h"
#include "database/cache/nuvra_chat_cache_database.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra_chat
{

// The stored navigation state as every screen sees it: the app-wide row
// "main", the selected chat's own row with its overrides merged over the
// app-wide defaults (the defaults beside them, so a screen can tell an
// override from the default), the AI items selected for that chat, its
// context chats and the ranks of all pinned chats. Built only by the
// navigation repository; readers hold it as a shared, immutable value.
struct NuvraChatEffectiveNav {
    QString navId = QStringLiteral("main");
    // Not trimmed: the stored text as it is.
    std::optional<QString> selectedChatId;
    std::optional<CachedChat> selectedChat;
    std::optional<NavChatState> selectedChatState;
    QString messageTypeFilter;
    QString messageSearchQuery;
    NuvraChatNavAiMode aiMode = NuvraChatNavAiMode::all;
    NuvraChatNavAiScope aiScope = NuvraChatNavAiScope::thisChat;
    NuvraChatNavAiContextWindow aiContextWindow = NuvraChatNavAiContextWindow::defaultWindow();
    NuvraChatNavAiContextWindow defaultAiContextWindow = NuvraChatNavAiContextWindow::defaultWindow();
    NuvraChatNavReplyStyle replyStyle = NuvraChatNavReplyStyle::likeMe;
    NuvraChatNavReplyStyle defaultReplyStyle = NuvraChatNavReplyStyle::likeMe;
    NuvraChatNavYardLayoutMode defaultYardLayoutMode = NuvraChatNavYardLayoutMode::both;
    // The chat's own override alone; readers fall back to the default.
    std::optional<NuvraChatNavYardLayoutMode> yardLayoutMode;
    qint64 messageTimeToggleCount = 0;
    QString aiInstructionDraft;
    QString aiUserPreference;
    bool aiContextMarksEnabled = false;
    bool voiceInputEnabled = true;
    bool voiceAutoTranscribeEnabled = false;
    bool voiceTranscriptionTerminalPunctuationEnabled = false;
    QString composerDraft;
    qint64 composerDraftRevision = 0;
    std::optional<AiArtifact> selectedSummaryArtifact;
    std::optional<AiArtifact> selectedReplyArtifact;
    std::optional<AiTable> selectedTable;
    // Only while it is a pending proposal of the selected chat.
    std::optional<AiTableProposal> selectedTableProposal;
    std::optional<AiArtifact> selectedTableExplanationArtifact;
    QList<CachedChat> contextChats;
    QHash<QString, double> pinnedChatRanks;
    // A chat is selected but the cache has no row for it.
    bool selectedChatMissing = false;

    // The layout that applies: the chat's override, else the default.
    NuvraChatNavYardLayoutMode effectiveYardLayoutMode() const
    {
        return yardLayoutMode.value_or(defaultYardLayoutMode);
    }
};

using NuvraChatEffectiveNavPtr = std::shared_ptr<const NuvraChatEffectiveNav>;

namespace detail
{

// Builds the value from the cache in one job of the database thread, so the
// reads see one state. A missing navigation row gives the defaults.
NuvraChatEffectiveNav loadEffectiveNav(NuvraChatDbSession &session, const NuvraChatLocalDb &db);

// Whether two values count as equal for the stream. The composer draft text
// and the selected chat's own row (beyond its id and its window and tone
// overrides) are left out on purpose:
// typing into the composer and sync writes to the chat row must not publish
// a new value; a pushed draft changes the revision and does.
bool sameEffectiveNav(const NuvraChatEffectiveNav &a, const NuvraChatEffectiveNav &b);
bool samePinnedRanks(const QHash<QString, double> &a, const QHash<QString, double> &b);
bool sameContextChatIds(const QList<CachedChat> &a, const QList<CachedChat> &b);

// The comparison texts of the selected items (empty for none).
QString artifactSignature(const std::optional<AiArtifact> &artifact);
QString tableSignature(const std::optional<AiTable> &table);
QString proposalSignature(const std::optional<AiTableProposal> &proposal);

} // namespace detail

} // namespace nuvra_chat
