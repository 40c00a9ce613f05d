/*
 * Turns the pane's choices and a window of chat messages into the request for the AI, and derives
 * two texts from the finished request. aiRequestFor drives the rest: it copies the choices, adds
 * table data for table tasks and passes the messages through aiMessageContextsFor, where
 * AiSenderAliases picks a sender name that gives no phone number away. Reply and rephrase tasks
 * also get samples of the user's own writing. The two text functions read the built request, so
 * they must run after it. The numbering of aliases is the one state kept between steps, and it
 * lasts for a single list.
 */
#include "nuvra_chat_ai_request_builder.h"

#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "model/nuvra_chat_chat_title.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <QSet>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

bool isOutgoing(const NuvraChatMessage &message, const QStringList &ownJids)
{
    return detail::isOutgoingMessageForOwnJIDs(message, ownJids);
}

NuvraChatAiChatContext chatContextFor(const AiRequestInputs &inputs)
{
    if (!inputs.selectedChat)
        return {};
    return {inputs.selectedChat->id,
            resolveNuvraChatChatTitle(*inputs.selectedChat, inputs.contactsByJid, inputs.ownJids),
            inputs.selectedChat->isGroup};
}

// Lists each table by id, name and description, with columns and rows left empty. The full content
// of the selected table travels separately in tableContext.
QList<NuvraChatAiMaintainedTableContext> inventoryContexts(const QList<NuvraChatTableInventoryItem> &inventory)
{
    QList<NuvraChatAiMaintainedTableContext> tables;
    for (const auto &item : inventory)
        tables.append({item.id, item.name, item.description, {}, {}});
    return tables;
}

} // namespace

bool isSafePromptName(const QString &name)
{
    const QString trimmed = trimWs(name);
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char('@')))
        return false;
    // Characters commonly set between the digits of a phone number are dropped along with spaces,
    // so "(555) 12-34" is judged as "5551234": seven digits, refused.
    static const QString separators = QStringLiteral("().-\u2219\u2022\u00B7");
    QString compact;
    for (const QChar c : trimmed) {
        if (!c.isSpace() && !separators.contains(c))
            compact += c;
    }
    // Digits count wherever they stand in the name, so "Shop 12345" is refused although it starts
    // with a letter.
    const auto digits = std::count_if(compact.begin(), compact.end(), [](QChar c) { return c.isDigit(); });
    if (digits >= 5)
        return false;
    const bool startsWithNumber = (!compact.isEmpty() && compact.at(0).isDigit()) ||
                                  (compact.size() > 1 && compact.at(0) == QLatin1Char('+') && compact.at(1).isDigit());
    // Three or four digits are refused only when the name begins with a number: "+123" and "007
    // Bond" fail, while "Anna 2024" and "3 Amigos" pass.
    return !(startsWithNumber && (digits == 3 || digits == 4));
}

// Tries the names in a fixed order: "You", the contact's name, the name sent with the message,
// then an alias. A name that fails isSafePromptName falls through to the next choice.
QString AiSenderAliases::nameFor(const NuvraChatMessage &message)
{
    if (isOutgoing(message, m_ownJids) || detail::isOwnJIDValue(message.senderJid, m_ownJids))
        return QStringLiteral("You");
    const QString contactName = trimWs(detail::contactDisplayNameForJID(message.senderJid, m_contacts));
    if (isSafePromptName(contactName))
        return contactName;
    const QString ownName = trimWs(message.senderDisplayName);
    if (isSafePromptName(ownName))
        return ownName;
    // The canonical form is the key, so different spellings of one JID that share it also share an
    // alias; the raw JID stands in when there is no canonical form.
    QString key = detail::canonicalJID(message.senderJid);
    if (key.isEmpty())
        key = trimWs(message.senderJid);
    // Senders without a JID cannot be told apart, so they share a label without a number and take
    // no place in the numbering.
    if (key.isEmpty())
        return QStringLiteral("Participant");
    auto it = m_aliases.find(key);
    // The number is worked out before the insert: an empty map gives "Participant 1", a map of two
    // gives "Participant 3". Entries are never removed, so no number is given twice.
    if (it == m_aliases.end())
        it = m_aliases.insert(key, QStringLiteral("Participant %1").arg(m_aliases.size() + 1));
    return *it;
}

QList<NuvraChatAiMessageContext> aiMessageContextsFor(const QList<NuvraChatMessage> &messages,
                                                      const NuvraChatContactsByJid &contactsByJid,
                                                      const QStringList &ownJids)
{
    // One alias object serves the whole list, which keeps a sender's label the same from message
    // to message. A second call starts again at 1, so labels must not be compared across lists.
    AiSenderAliases aliases(contactsByJid, ownJids);
    QList<NuvraChatAiMessageContext> contexts;
    contexts.reserve(messages.size());
    for (const auto &message : messages)
        contexts.append(NuvraChatAiMessageContext::fromMessage(
            message, detail::effectiveMessageDirection(message, ownJids), aliases.nameFor(message)));
    return contexts;
}

QList<NuvraChatMessage> replyStyleMessages(const QList<NuvraChatMessage> &contextMessages,
                                           const QList<NuvraChatMessage> &loadedMessages, const QStringList &ownJids)
{
    constexpr qsizetype kSamples = 5;
    QList<NuvraChatMessage> own;
    QSet<QString> contextIds;
    for (const auto &message : contextMessages) {
        // Incoming messages are recorded too; the set serves to keep a message of the window from
        // being added again from the loaded ones.
        contextIds.insert(message.id);
        if (isOutgoing(message, ownJids))
            own.append(message);
    }
    // Four own messages are enough to skip the top-up. Of seven, mid(2) keeps the last five; of
    // four, mid(0) keeps them all.
    if (own.size() >= 4)
        return own.mid(qMax<qsizetype>(0, own.size() - kSamples));
    QList<NuvraChatMessage> extra; // newest first
    for (const auto &message : loadedMessages) {
        // At most three own messages were found, so there is room for at least two extras. Skipped
        // messages do not use up that room.
        if (own.size() + extra.size() >= kSamples)
            break;
        if (message.normalizedType() == QLatin1String("reaction") || !isOutgoing(message, ownJids) ||
            contextIds.contains(message.id))
            continue;
        extra.append(message);
    }
    // The extras were gathered newest first; turning them round and putting them before the
    // window's messages gives the oldest-first order callers expect.
    std::reverse(extra.begin(), extra.end());
    return (extra + own).mid(0, kSamples);
}

NuvraChatAiMaintainedTableContext aiTableContextFor(const NuvraChatMaintainedTable &table)
{
    NuvraChatAiMaintainedTableContext context;
    context.id = table.id;
    context.name = table.name;
    context.description = table.description;
    QSet<QString> keys;
    for (const auto &column : table.columns) {
        context.columns.append({column.key, column.label, column.position});
        keys.insert(column.key);
    }
    for (const auto &row : table.rows) {
        NuvraChatAiTableRowContext rowContext{row.rowKey, {}};
        for (const auto &[key, value] : row.cells) {
            if (keys.contains(key))
                rowContext.cells.insert(key, value);
        }
        // A row is kept even when none of its cells belongs to a current column, so the AI still
        // sees its key.
        context.rows.append(rowContext);
    }
    return context;
}

NuvraChatAiRequest aiRequestFor(const AiRequestInputs &inputs)
{
    const AiWorkbenchMode task = inputs.task;
    const bool toned = task == AiWorkbenchMode::reply || task == AiWorkbenchMode::rephrase;
    const bool table = task == AiWorkbenchMode::table;

    NuvraChatAiRequest request;
    request.task = toWire(task);
    request.scope = aiScopeLabel(inputs.scope);
    request.timeRange = inputs.window.label();
    request.outputFormat = task == AiWorkbenchMode::summary ? QStringLiteral("markdown") : QString();
    request.tone = toned ? aiToneLabel(inputs.tone) : QString();
    request.instruction = inputs.instructionOverride.value_or(inputs.instruction);
    request.userPreference = inputs.userPreference;
    if (table) {
        // The mode follows the loaded table, not the mere choice of one. The inventory is sent in
        // both modes.
        request.tableMode = inputs.selectedTable ? QStringLiteral("update_table") : QStringLiteral("create_table");
        if (inputs.selectedTable)
            request.tableContext = aiTableContextFor(*inputs.selectedTable);
        request.availableTables = inventoryContexts(inputs.tableInventory);
        request.draftTableProposal = inputs.draftTableProposal;
    }
    request.chat = chatContextFor(inputs);
    request.messages = aiMessageContextsFor(inputs.contextMessages, inputs.contactsByJid, inputs.ownJids);
    // The samples are the user's own messages, taken from the window first and then from the
    // loaded ones. They go through the same naming step as the chat messages.
    if (toned)
        request.styleSamples =
            aiMessageContextsFor(replyStyleMessages(inputs.contextMessages, inputs.loadedMessages, inputs.ownJids),
                                 inputs.contactsByJid, inputs.ownJids);
    return request;
}

QString conversationPromptTextFor(AiWorkbenchMode task, const NuvraChatAiRequest &request)
{
    const bool table = task == AiWorkbenchMode::table;
    const bool toned = task == AiWorkbenchMode::reply || task == AiWorkbenchMode::rephrase;
    // Table and tone values are passed as empty text for tasks that do not use them, in line with
    // the fields aiRequestFor fills.
    const QString text = nuvraChatComposedUserMessage(
        table ? request.tableMode : QString(), toWire(task), request.timeRange, toned ? request.tone : QString(),
        int(request.messages.size()), table ? request.tableContext.name : QString(), request.instruction,
        request.userPreference);
    return text.isEmpty() ? QStringLiteral("Ask about this chat.") : text;
}

QString aiPromptDebugText(const NuvraChatAiRequest &request)
{
    // Trimmed first, so an instruction of blanks alone is shown as "No user message."
    const QString instruction = trimWs(request.instruction);
    return QStringList{QStringLiteral("System message:"),
                       QStringLiteral("You are Nuvra Chat AI. Help the user with the WhatsApp chat provided. Do not "
                                      "discuss internal AI implementation details."),
                       QString(),
                       QStringLiteral("User message:"),
                       instruction.isEmpty() ? QStringLiteral("No user message.") : instruction,
                       QString(),
                       nuvraChatActionBlock(request)}
        .join(QLatin1Char('\n'));
}

} // namespace nuvra_chat
