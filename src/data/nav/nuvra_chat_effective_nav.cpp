/*
 * Builds one value describing the main nav from the local database, and compares two such values.
 * loadEffectiveNav reads the nav row first, then the selected chat and its state row, and then the
 * artifacts, table, proposal and context chats that these point to. Settings in the chat's state
 * row take precedence over the defaults in the nav row, and stored ids that do not fit the
 * selected chat read as none. The loaders only read, all through the session passed in.
 * sameEffectiveNav tells whether two loaded values differ, using joined text signatures for the
 * larger records.
 */
#include "nuvra_chat_effective_nav.h"

#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/nuvra_chat_sameness.h"
#include "nuvra_chat_nav_repository.h"

namespace nuvra_chat
{

namespace
{

// A time 1500 ms after the epoch gives "1500000". The source is in milliseconds, so two times
// within the same millisecond give the same text.
QString micros(const QDateTime &time)
{
    return QString::number(time.toMSecsSinceEpoch() * 1000);
}

// A missing time gives an empty text, which no real time can equal because a number has at least
// one digit.
QString optionalMicros(const std::optional<QDateTime> &time)
{
    return time ? micros(*time) : QString();
}

QString joinLines(std::initializer_list<QString> parts)
{
    return QStringList(parts).join(QLatin1Char('\n'));
}

// Empty when the chat is not in the cache, which the callers treat as a normal case.
std::optional<CachedChat> loadChat(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &id)
{
    return session.getSingleOrNull(sql::select(db.cacheChats).where(db.cacheChats.id.equals(id)));
}

// An artifact counts as selected only while it is of the slot's kind and
// belongs to the selected chat; a stale id in the state row reads as none.
std::optional<AiArtifact> loadArtifactForState(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                               const std::optional<QString> &storedId, NuvraChatAiArtifactKind kind,
                                               const std::optional<QString> &selectedChatId)
{
    // Without a selected chat there is no owner to check against, so the query is not run at all.
    if (!storedId || !selectedChatId)
        return std::nullopt;
    auto artifact = session.getSingleOrNull(sql::select(db.aiArtifacts).where(db.aiArtifacts.id.equals(*storedId)));
    if (!artifact || artifact->kind != toWire(kind) || artifact->chatId != *selectedChatId)
        return std::nullopt;
    return artifact;
}

std::optional<AiTable> loadTableForState(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                         const std::optional<QString> &chatId, const std::optional<QString> &tableId)
{
    if (!chatId || !tableId)
        return std::nullopt;
    auto table = session.getSingleOrNull(sql::select(db.aiTables).where(db.aiTables.id.equals(*tableId)));
    // The query looks up by id alone, so a table of another chat is found and then turned away
    // here.
    if (!table || table->chatId != *chatId)
        return std::nullopt;
    return table;
}

// A proposal stops being selected as soon as it is applied or cancelled,
// without any write to the state row.
std::optional<AiTableProposal> loadProposalForState(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                                    const std::optional<QString> &proposalId,
                                                    const std::optional<QString> &chatId)
{
    if (!proposalId || !chatId)
        return std::nullopt;
    auto proposal =
        session.getSingleOrNull(sql::select(db.aiTableProposals).where(db.aiTableProposals.id.equals(*proposalId)));
    if (!proposal || proposal->chatId != *chatId || proposal->status != QLatin1String("pending"))
        return std::nullopt;
    return proposal;
}

QList<CachedChat> loadEffectiveContextChats(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                            const QString &navId, NuvraChatNavAiScope scope,
                                            const std::optional<CachedChat> &selectedChat,
                                            const std::optional<QString> &selectedChatId)
{
    // A blank id counts as no selection, whatever the scope is.
    if (!selectedChatId || isBlank(*selectedChatId))
        return {};
    if (scope == NuvraChatNavAiScope::moreChats) {
        QList<CachedChat> chats;
        const auto rows = session.get(
            sql::select(db.navContextChats)
                .where(db.navContextChats.navId.equals(navId) && db.navContextChats.ownerChatId.equals(*selectedChatId))
                .orderBy({db.navContextChats.position.asc()}));
        for (const auto &row : rows) {
            // A listed chat without a cache row is skipped and the others keep their order: with
            // positions 1, 2 and 3 and the second chat missing, the result is the first and the
            // third.
            if (auto chat = loadChat(session, db, row.contextChatId))
                chats.append(std::move(*chat));
        }
        // An empty list falls through to the selected chat, so the wider scope without usable rows
        // acts like the scope of this chat alone.
        if (!chats.isEmpty())
            return chats;
    }
    // The id can be set while its chat is not cached; then there is no context chat.
    if (selectedChat)
        return {*selectedChat};
    return {};
}

} // namespace

namespace detail
{

QHash<QString, double> loadPinnedChatRanks(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                           const QString &navId)
{
    QHash<QString, double> ranks;
    // The isNotNull condition is what allows the rank to be read below without a check. Unpinned
    // chats have no entry in the result.
    const auto rows =
        session.get(sql::select(db.navChatStates)
                        .where(db.navChatStates.navId.equals(navId) && db.navChatStates.pinRank.isNotNull()));
    for (const auto &row : rows)
        ranks.insert(row.chatId, *row.pinRank);
    return ranks;
}

NuvraChatEffectiveNav loadEffectiveNav(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    NuvraChatEffectiveNav value;
    const auto nav = session.getSingleOrNull(sql::select(db.navs).where(db.navs.id.equals(detail::mainNavId)));
    // Without the main nav row the result is a default-constructed value, with none of the
    // fallbacks below applied.
    if (!nav)
        return value;

    value.navId = nav->id;
    value.selectedChatId = nav->selectedChatId;
    if (value.selectedChatId) {
        value.selectedChat = loadChat(session, db, *value.selectedChatId);
        value.selectedChatState = loadChatState(session, db, *value.selectedChatId);
    }
    // These refer to fields of the value itself, so they must come after the loads above, and
    // those fields must not be reassigned further down.
    const auto &state = value.selectedChatState;
    const auto &chatId = value.selectedChatId;
    if (state) {
        value.selectedSummaryArtifact = loadArtifactForState(session, db, state->selectedSummaryArtifactId,
                                                             NuvraChatAiArtifactKind::summary, chatId);
        value.selectedReplyArtifact =
            loadArtifactForState(session, db, state->selectedReplyArtifactId, NuvraChatAiArtifactKind::reply, chatId);
        value.selectedTable = loadTableForState(session, db, chatId, state->selectedTableId);
        value.selectedTableProposal = loadProposalForState(session, db, state->selectedTableProposalId, chatId);
        value.selectedTableExplanationArtifact = loadArtifactForState(
            session, db, state->selectedTableExplanationArtifactId, NuvraChatAiArtifactKind::tableExplanation, chatId);
    }

    value.messageTypeFilter = nav->messageTypeFilter;
    value.messageSearchQuery = nav->messageSearchQuery;
    value.aiMode = aiModeFromWire(state ? state->aiMode : QString());
    value.aiScope = state ? aiScopeFromWire(state->aiScope) : NuvraChatNavAiScope::thisChat;
    value.defaultAiContextWindow = NuvraChatNavAiContextWindow::fromWire(nav->aiContextWindow);
    // The chat's own window wins if the state row has one that the parser accepts; otherwise the
    // nav default is used. The default therefore has to be set first.
    value.aiContextWindow = nullableAiContextWindowFromWire(state ? state->aiContextWindow : std::nullopt)
                                .value_or(value.defaultAiContextWindow);
    value.defaultReplyStyle = replyStyleFromWire(nav->replyStyle);
    // The style in the state row is not optional, so it is wrapped to go through the same parser,
    // and a result of none falls back to the nav default.
    value.replyStyle = nullableReplyStyleFromWire(state ? std::optional(state->replyStyle) : std::nullopt)
                           .value_or(value.defaultReplyStyle);
    value.defaultYardLayoutMode = yardLayoutModeFromWire(nav->defaultYardLayoutMode);
    // Unlike window and tone, the override is left empty when there is none and is not merged with
    // the default, so readers can still tell the two apart.
    value.yardLayoutMode = nullableYardLayoutModeFromWire(state ? state->yardLayoutMode : std::nullopt);
    value.messageTimeToggleCount = nav->messageTimeToggleCount;
    value.aiInstructionDraft = state ? state->aiInstructionDraft : QString();
    value.aiUserPreference = nav->aiUserPreference;
    value.aiContextMarksEnabled = nav->aiContextMarksEnabled;
    value.voiceInputEnabled = nav->voiceInputEnabled;
    value.voiceAutoTranscribeEnabled = nav->voiceAutoTranscribeEnabled;
    value.voiceTranscriptionTerminalPunctuationEnabled = nav->voiceTranscriptionTerminalPunctuationEnabled;
    value.composerDraft = state ? state->composerDraft : QString();
    value.composerDraftRevision = state ? state->composerDraftRevision : 0;

    // Needs the scope and the selected chat, so it has to follow both.
    value.contextChats =
        loadEffectiveContextChats(session, db, nav->id, value.aiScope, value.selectedChat, value.selectedChatId);
    value.pinnedChatRanks = loadPinnedChatRanks(session, db, nav->id);
    // True only for an id without a cached chat, which separates a chat not found from no
    // selection at all.
    value.selectedChatMissing = value.selectedChatId.has_value() && !value.selectedChat.has_value();
    return value;
}

// No artifact gives an empty text, so two missing ones compare equal. A present one always has the
// line breaks between its twelve parts and never equals a missing one. A field left out here can
// change without being noticed, unless the update time changes too.
QString artifactSignature(const std::optional<AiArtifact> &artifact)
{
    if (!artifact)
        return {};
    const auto &a = *artifact;
    return joinLines({a.id, a.chatId, a.kind, a.title, a.markdown, a.body, a.rawJson, a.promptJson, a.modelName,
                      a.sourceMessageIdsJson, a.contextChatIdsJson, micros(a.updatedAt)});
}

// The selection time is part of the text, so selecting a table again counts as a change even when
// its update time stays the same.
QString tableSignature(const std::optional<AiTable> &table)
{
    if (!table)
        return {};
    const auto &t = *table;
    return joinLines({t.id, t.chatId, t.name, t.description, optionalMicros(t.selectedAt), micros(t.updatedAt)});
}

// No update time is included here; a change shows through the payload, the status or the time of
// applying.
QString proposalSignature(const std::optional<AiTableProposal> &proposal)
{
    if (!proposal)
        return {};
    const auto &p = *proposal;
    return joinLines({p.id, p.chatId, p.tableId, p.kind, p.payloadJson, p.status, optionalMicros(p.appliedAt)});
}

bool samePinnedRanks(const QHash<QString, double> &a, const QHash<QString, double> &b)
{
    // Copies of one hash share their storage, which settles the common case at once. Separate
    // storage does not mean different ranks, so the contents decide then.
    return a.isSharedWith(b) || sameUnreadCounts(a, b);
}

// Ids and their order are compared, nothing else: a, b differs from b, a, while a changed title of
// the same chat does not count.
bool sameContextChatIds(const QList<CachedChat> &a, const QList<CachedChat> &b)
{
    if (a.isSharedWith(b))
        return true;
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id)
            return false;
    }
    return true;
}

// A new field of NuvraChatEffectiveNav has to be added here, or two values that differ only in it
// compare as the same. The selected chat is compared by its id alone, and the composer draft by
// its revision, not its text.
bool sameEffectiveNav(const NuvraChatEffectiveNav &a, const NuvraChatEffectiveNav &b)
{
    const auto chatId = [](const NuvraChatEffectiveNav &v) {
        return v.selectedChat ? std::optional(v.selectedChat->id) : std::nullopt;
    };
    // Whether the chat has its own window or tone: an override equal to the
    // default changes nothing else, yet the screens show it differently.
    const auto overrides = [](const NuvraChatEffectiveNav &v) {
        // A chat without a state row gives the same pair as a state row with no window and an
        // empty style, because a null QString equals an empty one. Creating such a row is no
        // change in this respect.
        return v.selectedChatState
                   ? std::pair(v.selectedChatState->aiContextWindow, trimWs(v.selectedChatState->replyStyle))
                   : std::pair(std::optional<QString>(), QString());
    };
    // The chain stops at the first difference, so the plain fields come first, and the signatures,
    // which build long texts, are made only when all of those are equal.
    return a.navId == b.navId && a.selectedChatId == b.selectedChatId && chatId(a) == chatId(b) &&
           overrides(a) == overrides(b) && a.selectedChatMissing == b.selectedChatMissing && a.messageTypeFilter == b.messageTypeFilter &&
           a.messageSearchQuery == b.messageSearchQuery && a.aiMode == b.aiMode && a.aiScope == b.aiScope &&
           a.aiContextWindow == b.aiContextWindow && a.defaultAiContextWindow == b.defaultAiContextWindow &&
           a.replyStyle == b.replyStyle && a.defaultReplyStyle == b.defaultReplyStyle &&
           a.defaultYardLayoutMode == b.defaultYardLayoutMode && a.yardLayoutMode == b.yardLayoutMode &&
           a.messageTimeToggleCount == b.messageTimeToggleCount && a.aiInstructionDraft == b.aiInstructionDraft &&
           a.aiUserPreference == b.aiUserPreference && a.aiContextMarksEnabled == b.aiContextMarksEnabled &&
           a.voiceInputEnabled == b.voiceInputEnabled && a.voiceAutoTranscribeEnabled == b.voiceAutoTranscribeEnabled &&
           a.voiceTranscriptionTerminalPunctuationEnabled == b.voiceTranscriptionTerminalPunctuationEnabled &&
           a.composerDraftRevision == b.composerDraftRevision &&
           artifactSignature(a.selectedSummaryArtifact) == artifactSignature(b.selectedSummaryArtifact) &&
           artifactSignature(a.selectedReplyArtifact) == artifactSignature(b.selectedReplyArtifact) &&
           artifactSignature(a.selectedTableExplanationArtifact) ==
               artifactSignature(b.selectedTableExplanationArtifact) &&
           tableSignature(a.selectedTable) == tableSignature(b.selectedTable) &&
           proposalSignature(a.selectedTableProposal) == proposalSignature(b.selectedTableProposal) &&
           sameContextChatIds(a.contextChats, b.contextChats) && samePinnedRanks(a.pinnedChatRanks, b.pinnedChatRanks);
}

} // namespace detail

} // namespace nuvra_chat
