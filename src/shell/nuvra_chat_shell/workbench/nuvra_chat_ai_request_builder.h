#pragma once

#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_nav_context_window.h"
#include "nuvra_chat_ai_conversation.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// Everything the pane knows when it turns its choices and a window of the
// selected chat's messages into an AI request.
struct AiRequestInputs {
    AiWorkbenchMode task = AiWorkbenchMode::general;
    // The window's messages, oldest first.
    QList<NuvraChatMessage> contextMessages;
    // The selected conversation's loaded messages, newest first (the style
    // samples are topped up from them).
    QList<NuvraChatMessage> loadedMessages;
    std::optional<NuvraChatChat> selectedChat;
    NuvraChatContactsByJid contactsByJid;
    QStringList ownJids;
    AiScope scope = AiScope::thisChat;
    AiTone tone = AiTone::likeMe;
    QString userPreference;
    // The pane's current instruction; an override (even an empty one) wins.
    QString instruction;
    std::optional<QString> instructionOverride;
    NuvraChatNavAiContextWindow window = NuvraChatNavAiContextWindow::defaultWindow();
    // The loaded selected table. A table that is selected but cannot be
    // loaded is never sent as the table to update: the request then asks
    // for a new table, as with no table selected.
    std::optional<NuvraChatMaintainedTable> selectedTable;
    QList<NuvraChatTableInventoryItem> tableInventory;
    Json draftTableProposal = Json::object();
};

NuvraChatAiRequest aiRequestFor(const AiRequestInputs &inputs);
// The visible text of the user's turn.
QString conversationPromptTextFor(AiWorkbenchMode task, const NuvraChatAiRequest &request);
// The prompt kept with the user's turn, read again by the snapshot dialogs.
QString aiPromptDebugText(const NuvraChatAiRequest &request);

// A name that may reach the AI: no "@", not five or more digits, not a
// short number.
bool isSafePromptName(const QString &name);
// Senders as the AI sees them; names that could give away a number become
// "Participant <n>", numbered per list in order of first use.
class AiSenderAliases
{
public:
    AiSenderAliases(const NuvraChatContactsByJid &contactsByJid, const QStringList &ownJids)
        : m_contacts(contactsByJid), m_ownJids(ownJids)
    {
    }
    QString nameFor(const NuvraChatMessage &message);

private:
    const NuvraChatContactsByJid &m_contacts;
    const QStringList &m_ownJids;
    QHash<QString, QString> m_aliases;
};
QList<NuvraChatAiMessageContext> aiMessageContextsFor(const QList<NuvraChatMessage> &messages,
                                                      const NuvraChatContactsByJid &contactsByJid,
                                                      const QStringList &ownJids);
// Up to five of the user's own messages, oldest first.
QList<NuvraChatMessage> replyStyleMessages(const QList<NuvraChatMessage> &contextMessages,
                                           const QList<NuvraChatMessage> &loadedMessages, const QStringList &ownJids);
// The table as the AI sees it: cells of columns that no longer exist are left out.
NuvraChatAiMaintainedTableContext aiTableContextFor(const NuvraChatMaintainedTable &table);

} // namespace nuvra_chat
