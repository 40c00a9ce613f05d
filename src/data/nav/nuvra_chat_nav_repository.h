#pragma once

#include "core/nuvra_chat_stream.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_ai_usage.h"
#include "nuvra_chat_effective_nav.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace nuvra_chat
{

// What an AI answer leaves behind as a summary or reply artifact.
struct NuvraChatAiArtifactInput {
    QString body;
    QString chatId;
    QStringList contextChatIds;
    QString markdown;
    QString modelName;
    QString promptJson;
    QString rawJson;
    QStringList sourceMessageIds;
    QString title;
};

// How an assistant turn of the workbench log ends. Without an artifact or a
// proposal id the turn's link is cleared; without a message text the stored
// text stays.
struct NuvraChatAiWorkbenchCompletion {
    std::optional<QString> artifactId = std::nullopt;
    std::optional<QString> messageText = std::nullopt;
    NuvraChatAiWorkbenchStatus status = NuvraChatAiWorkbenchStatus::active;
    std::optional<QString> tableProposalId = std::nullopt;
};

// Every choice the user makes in the main window and the AI workbench,
// kept in the cache's navigation tables so the UI comes back as it was after
// a restart; the AI workbench log, its artifacts and selections; and the
// monthly AI usage rows. Several instances may work on one database.
//
// Every operation runs its statements as one job of the database thread, so
// a setter that reads before it writes is never interleaved with another
// write. Database failures fail the returned task.
class NuvraChatNavRepository
{
public:
    // The database must outlive the repository.
    explicit NuvraChatNavRepository(NuvraChatLocalDb &db);
    NuvraChatNavRepository(const NuvraChatNavRepository &) = delete;
    NuvraChatNavRepository &operator=(const NuvraChatNavRepository &) = delete;

    NuvraChatLocalDb &database() const { return m_db; }

    // The navigation row "main" (insert-or-ignore: an existing row is kept).
    QCoro::Task<> ensureNav();

    // App-wide choices, on the navigation row.
    // A blank id clears the selection like none does; an id is stored trimmed
    // and its chat gets a state row.
    QCoro::Task<> selectChat(std::optional<QString> chatId);
    QCoro::Task<> setMessageSearchQuery(QString query);
    QCoro::Task<> setMessageTypeFilter(QString filter);
    QCoro::Task<> setDefaultAiContextWindow(NuvraChatNavAiContextWindow window);
    QCoro::Task<> setDefaultReplyStyle(NuvraChatNavReplyStyle style);
    QCoro::Task<> setDefaultYardLayoutMode(NuvraChatNavYardLayoutMode mode);
    QCoro::Task<> setAiUserPreference(QString preference);
    QCoro::Task<> setAiContextMarksEnabled(bool enabled);
    QCoro::Task<> setVoiceAutoTranscribeEnabled(bool enabled);
    QCoro::Task<> setVoiceTranscriptionTerminalPunctuationEnabled(bool enabled);
    // Counts up to 5 and stays there.
    QCoro::Task<> recordMessageTimeToggle();

    // Choices of the selected chat; nothing is written without a selection.
    QCoro::Task<> setAiMode(NuvraChatNavAiMode mode);
    QCoro::Task<> setAiContextWindow(NuvraChatNavAiContextWindow window);
    QCoro::Task<> clearAiContextWindow();
    QCoro::Task<> setReplyStyle(NuvraChatNavReplyStyle style);
    QCoro::Task<> setYardLayoutMode(NuvraChatNavYardLayoutMode mode);
    QCoro::Task<> clearYardLayoutMode();
    // The yard layout of a named chat (none clears it), for a dialog that
    // must write to the chat it was opened for even if the selection moved
    // since. A blank id writes nothing.
    QCoro::Task<> setChatYardLayoutMode(QString chatId, std::optional<NuvraChatNavYardLayoutMode> mode);
    QCoro::Task<> setAiInstructionDraft(QString text);
    // The AI prompt's draft of a named chat, selected or not: text typed
    // just before a chat switch still belongs to the chat it was typed in.
    // A blank chat id writes nothing.
    QCoro::Task<> setAiInstructionDraftForChat(QString chatId, QString text);
    // Saves what the user types; the revision stays.
    QCoro::Task<> setComposerDraft(QString text);
    // The same for a named chat, selected or not: a composer that is being
    // replaced by another chat's still stores its last keystrokes in its own
    // chat. A blank chat id writes nothing. `typedOver` is the revision the
    // composer showed while the text was typed: a text pushed since (a
    // higher revision) stays, and the typing is not written over it (the
    // composer takes the pushed text as an edit that Ctrl+Z takes back).
    QCoro::Task<> setComposerDraftForChat(QString chatId, QString text, std::optional<qint64> typedOver = std::nullopt);
    // Replaces the composer's text: the revision grows by one.
    QCoro::Task<> pushComposerDraft(QString text);
    // After a send: empties a named chat's draft when it still holds the
    // sent text (both trimmed) and raises the revision, so that a composer
    // showing the text lets it go; true when it did. Read and write in one
    // job: a newer draft stored meanwhile is kept. A blank chat id or text
    // writes nothing.
    QCoro::Task<bool> clearSentComposerDraft(QString chatId, QString sentText);
    // A text given back to a named chat's composer (a send that failed after
    // its composer went): added after the stored draft on a line of its own,
    // never over it, unless the draft is that text already; the revision
    // grows by one. Read and write in one job. A blank id or text writes
    // nothing.
    QCoro::Task<> appendComposerDraftForChat(QString chatId, QString text);
    // The sends of a chat's draft text whose answer never came, kept beside
    // the draft (the data controller's JSON; empty: none). A blank chat id
    // writes nothing.
    QCoro::Task<> setComposerUnconfirmedSends(QString chatId, QString sends);
    // A kept send went after all: its text leaves a named chat's stored
    // draft when the draft is that text or ends with it on a line of its
    // own (both trimmed), and the revision grows by one; true when it did.
    // Read and write in one job.
    QCoro::Task<bool> takeSentTextFromComposerDraft(QString chatId, QString sentText);

    // Pins of any chat. None unpins.
    QCoro::Task<> setChatPinRank(QString chatId, std::optional<double> rank);
    // Unpins a pinned chat; else pins it above every pinned chat (half the
    // smallest positive rank, 1000 for the first pin).
    QCoro::Task<> toggleChatPin(QString chatId);

    // The merged navigation value as stored now.
    QCoro::Task<NuvraChatEffectiveNavPtr> loadEffectiveNav();
    // A value now and after every write that could change it, equal values
    // dropped. Loads never overlap; writes during a load leave one more load,
    // never a backlog. Each call makes an independent stream.
    Stream<NuvraChatEffectiveNavPtr> watchEffectiveNav();

    // The AI workbench log. Blank chat or turn ids write nothing and give
    // the empty result.
    QCoro::Task<std::optional<AiWorkbenchMessage>> appendAiWorkbenchUserMessage(QString chatId, NuvraChatNavAiMode mode,
                                                                                QString prompt, QString messageText);
    QCoro::Task<std::optional<AiWorkbenchMessage>>
    appendPendingAiWorkbenchAssistant(QString chatId, std::optional<QString> id, NuvraChatNavAiMode mode,
                                      std::optional<QString> sourceTurnId);
    // A finished table-schema exchange in one step: user row, then assistant.
    QCoro::Task<std::vector<AiWorkbenchMessage>> appendAiWorkbenchTurn(QString chatId, QString resultJson,
                                                                       NuvraChatNavAiMode mode);
    QCoro::Task<> completeAiWorkbenchAssistant(QString turnId, QString resultJson,
                                               NuvraChatAiWorkbenchCompletion completion = {});
    QCoro::Task<> updateAiWorkbenchMessageStatus(QString turnId, NuvraChatAiWorkbenchStatus status);
    QCoro::Task<> updateAiWorkbenchMessageResultJson(QString turnId, QString resultJson);
    // The id of the chat's newest active table answer it changed, if any.
    QCoro::Task<std::optional<QString>> markLatestActiveTableMessageStatus(QString chatId,
                                                                           NuvraChatAiWorkbenchStatus status);

    // The chat's newest turns (a limit below 1 counts as 1), oldest first.
    Stream<std::vector<AiWorkbenchMessage>> watchAiWorkbenchMessages(QString chatId, qint64 limit);
    // A routine's own row and its turns, in the order they were written.
    QCoro::Task<std::vector<AiWorkbenchMessage>> loadAiWorkbenchMessagesForRoutine(QString chatId, QString routineId);
    // Turns per mode (both roles); every mode present, all = every turn.
    QCoro::Task<QMap<NuvraChatNavAiMode, qint64>> loadAiWorkbenchMessageCounts(QString chatId);
    // User turns per routine series of the chat.
    Stream<QMap<QString, qint64>> watchRoutineSeriesTurnCounts(QString chatId);

    // Stores the artifact, and selects it when its chat is the selected one.
    QCoro::Task<AiArtifact> saveSummaryArtifactAndSelect(NuvraChatAiArtifactInput input);
    QCoro::Task<AiArtifact> saveReplyArtifactAndSelect(NuvraChatAiArtifactInput input);
    // Selections of the selected chat; an item of another chat (or a
    // proposal that is no longer pending) is ignored.
    QCoro::Task<> selectTable(std::optional<QString> tableId);
    QCoro::Task<> selectTableProposal(std::optional<QString> proposalId);
    // Clears a named chat's proposal selection, selected chat or not, when
    // it names this proposal (or whichever it names, without an id): an
    // apply or cancel that ends after a chat switch clears its own chat's.
    // A blank chat id writes nothing.
    QCoro::Task<> clearTableProposalSelectionForChat(QString chatId, std::optional<QString> proposalId);

    // Monthly AI usage: one row per cloud user and period. A summary without
    // a user id or a full period is not stored.
    QCoro::Task<> upsertAiUsageSummary(NuvraChatAiUsageSummary summary);
    // The same, and the user's other periods are removed.
    QCoro::Task<> replaceAiUsageSummary(NuvraChatAiUsageSummary summary);
    // The user's latest period; a blank user id reads nothing.
    QCoro::Task<std::optional<NuvraChatAiUsageSummary>> loadLatestAiUsageSummary(QString userId);
    Stream<std::optional<NuvraChatAiUsageSummary>> watchLatestAiUsageSummary(QString userId);

private:
    // "<prefix>-<now in microseconds>-<counter>", the counter counted first.
    QString newId(const QString &prefix);
    QCoro::Task<AiArtifact> saveArtifactAndMaybeSelect(NuvraChatAiArtifactInput input, NuvraChatAiArtifactKind kind);
    QCoro::Task<> writeNav(NavsCompanion partial);
    // Ensures the selected chat's state row and writes the partial row plus
    // updated_at; nothing without a selection.
    QCoro::Task<> writeSelectedChatState(NavChatStatesCompanion partial);
    // Ensures the named chat's state row and writes the partial row plus
    // updated_at; a blank id writes nothing.
    QCoro::Task<> writeChatState(const QString &chatId, NavChatStatesCompanion partial);
    // The turn's row with updated_at (now unless given); a blank id writes
    // nothing.
    QCoro::Task<> writeTurn(const QString &turnId, AiWorkbenchMessagesCompanion partial);
    QCoro::Task<> storeAiUsageSummary(NuvraChatAiUsageSummary summary, bool removeOtherPeriods);

    NuvraChatLocalDb &m_db;
    qint64 m_idCounter = 0;
};

namespace detail
{

// The id of the navigation row the app keeps.
inline const QString mainNavId = QStringLiteral("main");

// A task that is done at once: the answer for inputs that need no statement.
template <typename T> QCoro::Task<T> readyTask(T value)
{
    co_return value;
}
QCoro::Task<> readyTask();

// Helpers of the navigation tables, run on the database thread.
void ensureChatState(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &chatId,
                     const QString &navId, const QDateTime &now);
std::optional<NavChatState> loadChatState(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                          const QString &chatId);
// The selected chat id trimmed, or empty; makes sure the row exists first.
QString selectedChatIdForWrite(NuvraChatDbSession &session, const NuvraChatLocalDb &db);
QHash<QString, double> loadPinnedChatRanks(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                           const QString &navId);
// The rank a new pin takes: half the smallest positive rank, else 1000.
double nextPinRank(const QHash<QString, double> &ranks);

} // namespace detail

} // namespace nuvra_chat
