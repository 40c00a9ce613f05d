#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "model/nuvra_chat_nav_enums.h"
#include "database/cache/nuvra_chat_cache_ai_tables.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace nuvra_chat
{

// The AI task of a workbench turn or request. Stored as its name.
enum class AiWorkbenchMode { general, summary, rephrase, reply, table };
inline constexpr std::array<AiWorkbenchMode, 5> kAiWorkbenchModes = {AiWorkbenchMode::general, AiWorkbenchMode::summary,
                                                                     AiWorkbenchMode::rephrase, AiWorkbenchMode::reply,
                                                                     AiWorkbenchMode::table};

QString toWire(AiWorkbenchMode mode);
// Trimmed, case-sensitive; anything unknown (the empty text too) is general.
AiWorkbenchMode workbenchModeFromWire(const QString &text);
NuvraChatNavAiMode toNavMode(AiWorkbenchMode mode);
// None for the navigation's "all" and "routine" filters.
std::optional<AiWorkbenchMode> workbenchModeFromNav(NuvraChatNavAiMode mode);

enum class AiScope { thisChat, moreChats };
AiScope aiScopeFromNav(NuvraChatNavAiScope scope);
// "This chat" or "More chats".
QString aiScopeLabel(AiScope scope);

enum class AiTone { likeMe, normal, warm, formal, firm, bilingual };
AiTone aiToneFromReplyStyle(NuvraChatNavReplyStyle style);
NuvraChatNavReplyStyle toReplyStyle(AiTone tone);
// "Like me", "Normal", "Warm", "Formal", "Firm", "Bilingual".
QString aiToneLabel(AiTone tone);
QString aiToneName(AiTone tone);

enum class AiConversationRole { user, assistant };

// There is no "processing" status: a running turn is active with its
// processing flag set.
enum class AiConversationStatus { active, created, applied, cancelled, replaced, failed, timedOut, interrupted };

// Trimmed; anything outside the list ("processing" and "active" too) is active.
AiConversationStatus conversationStatusFromWire(const QString &text);
NuvraChatAiWorkbenchStatus toWorkbenchStatus(AiConversationStatus status);
// failed, timed out and interrupted: the turn is drawn as a failure.
bool isTerminalFailure(AiConversationStatus status);
// created, applied, cancelled and replaced: the review outcomes of a table turn.
bool isReviewStatus(AiConversationStatus status);

// One turn of the AI conversation of a chat, from a stored row or made in
// memory (an empty id).
struct AiConversationMessage {
    QString id{};
    AiConversationRole role = AiConversationRole::user;
    AiWorkbenchMode mode = AiWorkbenchMode::general;
    // User turn: the composed request; assistant turn: the stored text (the
    // failure detail), shown only without a result.
    QString text{};
    QString prompt{};
    QDateTime createdAt{};
    std::optional<QDateTime> completedAt{};
    std::optional<QDateTime> statusUpdatedAt{};
    std::optional<NuvraChatAiResult> result{};
    AiConversationStatus status = AiConversationStatus::active;
    // A run of this process is still working on it.
    bool processing = false;
    QString sourceAiMessageId{};
    QString routineId{};
    QString routineRunId{};
    // The stored proposal of a table answer; empty when none was stored.
    QString tableProposalId{};

    bool isAssistant() const { return role == AiConversationRole::assistant; }
    bool operator==(const AiConversationMessage &) const = default;
};

// The turns of one chat per mode, oldest first.
class AiConversationByMode
{
public:
    QList<AiConversationMessage> &operator[](AiWorkbenchMode mode) { return m_lists[size_t(mode)]; }
    const QList<AiConversationMessage> &operator[](AiWorkbenchMode mode) const { return m_lists[size_t(mode)]; }
    void clear()
    {
        for (auto &list : m_lists)
            list.clear();
    }
    bool operator==(const AiConversationByMode &) const = default;

private:
    std::array<QList<AiConversationMessage>, 5> m_lists;
};

// The stored result of an assistant turn (compact JSON).
QString aiResultToPersistedJson(const NuvraChatAiResult &result);
// The object a text holds; an empty object for a blank text, other JSON
// values and anything that does not parse.
Json objectMapFromJson(const QString &text);
// None for an empty object.
std::optional<NuvraChatAiResult> aiResultFromPersistedJson(const QString &text);
// The text of a suggestion: the trimmed body, else the trimmed markdown.
QString aiSuggestedText(const NuvraChatAiResult &result);
// A selected artifact shown as an answer of the given task.
NuvraChatAiResult artifactToAiResult(const AiArtifact &artifact, const QString &task);
// An answer made in memory (no stored row); a missing time is now.
AiConversationMessage assistantConversationMessageFor(AiWorkbenchMode mode, const NuvraChatAiResult &result,
                                                      const std::optional<QDateTime> &time);

// A stored row as a turn. A "processing" row that no live run of this
// process owns (its id is not a live turn, its routine run is not running)
// was lost with an earlier run and shows as interrupted.
AiConversationMessage aiConversationMessageFromRow(const AiWorkbenchMessage &row, const QSet<QString> &liveTurnIds,
                                                   const QSet<QString> &runningRoutineRunIds);

// Creation time, then user before assistant, then id by code units.
bool aiConversationMessageLess(const AiConversationMessage &a, const AiConversationMessage &b);

// The list item key of a turn: its trimmed id, else role, mode, creation
// time in microseconds and its index in the sorted list.
QString aiConversationRowKey(const AiConversationMessage &turn, int index);

// What the conversation shows.
struct AiConversationTurnsInput {
    const AiConversationByMode *byMode = nullptr;
    // None: every mode.
    std::optional<AiWorkbenchMode> filter{};
    bool routineOnly = false;
    QSet<QString> routineIds{};
    // Answers shown while the log has no turn of their mode (selected
    // artifacts, the in-memory results, the proposal on display).
    std::optional<NuvraChatAiResult> summary{};
    std::optional<QDateTime> summaryTime{};
    std::optional<NuvraChatAiResult> reply{};
    std::optional<QDateTime> replyTime{};
    std::optional<NuvraChatAiResult> table{};
    std::optional<QDateTime> tableTime{};
    // Reduces every routine series to its latest request and what follows;
    // none keeps the list.
    std::function<QList<AiConversationMessage>(QList<AiConversationMessage>)> collapseRoutineSeries{};
};
QList<AiConversationMessage> conversationTurns(const AiConversationTurnsInput &input);

// Failure texts of a run and of a failed turn.
AiConversationStatus generationFailureStatus(const QString &errorText);
QString aiProviderNeutralFailureDetail(const QString &text);
// The rewritten text, or "The AI request did not finish." when nothing is left.
QString generationFailureDetail(const QString &errorText);
// "Summary generation failed", "Reply generation timed out", ...
QString generationFailureTitle(AiWorkbenchMode mode, AiConversationStatus status);
// "Thinking", "Generating summary", ...; a table run creates or updates.
QString generationProgressLabel(AiWorkbenchMode mode, bool tableCreates);
// "0s", "59s", "1m", "1m 1s", "1h", "1h 2m".
QString formatElapsedDuration(qint64 seconds);
// completedAt (now when missing) minus createdAt, at least zero, in seconds.
qint64 aiMessageElapsedSeconds(const AiConversationMessage &turn, const QDateTime &now);
// "Failed after 3s", "Timed out after 45s", "Interrupted after 1m".
QString terminalStatusElapsedLabel(const AiConversationMessage &turn, const QDateTime &now);
QString terminalStatusDetail(const AiConversationMessage &turn);
// Empty without a completion time.
QString aiHeaderDurationLabel(const AiConversationMessage &turn);
// "Ask AI About", "Summarize the conversations with", ...; none: the routine view.
QString emptyStateLeadFor(std::optional<AiWorkbenchMode> mode);

} // namespace nuvra_chat
