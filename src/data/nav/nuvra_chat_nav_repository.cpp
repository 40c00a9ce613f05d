/*
 * Writes the navigation state to the cache database and reads it back as one merged value.
 * App-wide settings go to the main row of navs, per-chat settings to a nav_chat_states row found
 * by nav and chat id. A typical setter fills a partial companion with the columns it changes; a
 * transaction then makes sure the row exists and updates it, since an update alone would match
 * nothing. These writes touch watched tables, so the stream from watchEffectiveNav loads again and
 * passes the value on when sameEffectiveNav finds a difference.
 */
#include "nuvra_chat_nav_repository.h"

#include "core/nuvra_chat_stream_ops.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

// Every table the merged value reads; the maintained table's columns and rows
// are among them so an edit of a table fires a load (it yields a new value
// only when the table's own row changed too).
QSet<QString> effectiveNavTables()
{
    // A table left out here would keep the watch silent when nothing else changes, so a new table
    // read by detail::loadEffectiveNav has to be added to this set.
    return {QStringLiteral("navs"),
            QStringLiteral("nav_chat_states"),
            QStringLiteral("nav_context_chats"),
            QStringLiteral("chats"),
            QStringLiteral("ai_artifacts"),
            QStringLiteral("ai_tables"),
            QStringLiteral("ai_table_proposals"),
            QStringLiteral("ai_table_columns"),
            QStringLiteral("ai_table_rows")};
}

// Callers read the time before they hand over their job and copy it in, so the created and updated
// stamps written by one job are equal.
QDateTime now()
{
    return appClock().now();
}

// Stamps updatedAt here so that no setter has to. It updates without inserting: if the main row
// does not exist the write matches nothing and is lost, which is why callers run ensureMainNavRow
// earlier in the same job.
void updateNav(NuvraChatDbSession &session, const NuvraChatLocalDb &db, NavsCompanion partial, const QDateTime &time)
{
    partial.updatedAt = time;
    session.write(sql::update(db.navs).where(db.navs.id.equals(detail::mainNavId)), partial);
}

// The per-chat counterpart of updateNav, with the same need for an existing row. The id is
// compared as given, so it must arrive trimmed.
void updateChatState(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &chatId,
                     NavChatStatesCompanion partial, const QDateTime &time)
{
    partial.updatedAt = time;
    session.write(
        sql::update(db.navChatStates)
            .where(db.navChatStates.navId.equals(detail::mainNavId) && db.navChatStates.chatId.equals(chatId)),
        partial);
}

// What is left of a stored draft once a sent text leaves it: nothing when
// the draft is that text; with lastLineToo, what comes before it when it is
// the draft's last line (both trimmed). None: the draft does not hold it.
std::optional<QString> draftWithoutSentText(const QString &draft, const QString &sent, bool lastLineToo)
{
    const QString stored = trimWs(draft);
    // An empty string is a result to be written (the draft becomes empty), unlike the nullopt
    // below, which makes the caller leave the row alone.
    if (stored == sent)
        return QString();
    // The newline must match too, so a text that merely ends a longer line stays: with "ok" sent,
    // "hello\nok" loses its last 3 characters and leaves "hello", while "hello ok" is no match.
    if (lastLineToo && stored.endsWith(QLatin1Char('\n') + sent))
        return trimWs(stored.chopped(sent.size() + 1));
    return std::nullopt;
}

// The sent text leaves a named chat's stored draft, read and written in one
// job so that a draft typed meanwhile is kept; the revision grows by one.
// True when it left. A blank id or text writes nothing.
QCoro::Task<bool> takeTextFromStoredDraft(NuvraChatLocalDb &db, const QString &chatId, const QString &sentText,
                                          bool lastLineToo)
{
    const QString id = trimWs(chatId);
    const QString sent = trimWs(sentText);
    // An empty sent text would equal a blank draft and raise the revision for nothing.
    if (id.isEmpty() || sent.isEmpty())
        return detail::readyTask(false);
    // The job holds a pointer, so the database must outlive it; id and text are captured as copies
    // because the parameters may be gone when it runs.
    const NuvraChatLocalDb *database = &db;
    const QDateTime time = now();
    return db.transaction([database, id, sent, lastLineToo, time](NuvraChatDbSession &session) {
        // No row is created here: a chat without one has no draft to take from, and the answer is
        // false.
        const auto state = detail::loadChatState(session, *database, id);
        const std::optional<QString> kept =
            state ? draftWithoutSentText(state->composerDraft, sent, lastLineToo) : std::nullopt;
        if (!kept)
            return false;
        NavChatStatesCompanion partial;
        partial.composerDraft = *kept;
        partial.composerDraftRevision = state->composerDraftRevision + 1;
        updateChatState(session, *database, id, partial, time);
        return true;
    });
}

} // namespace

namespace detail
{

// Inserts the chat's starting row, or does nothing when it is already there: insertOrIgnore leaves
// the existing columns, createdAt included, as they are. Writers can therefore call it before each
// update without resetting a chat's settings.
void ensureChatState(NuvraChatDbSession &session, const NuvraChatLocalDb &db, const QString &chatId,
                     const QString &navId, const QDateTime &time)
{
    auto row = NavChatStatesCompanion::insert(navId, chatId);
    row.aiMode = QStringLiteral("all");
    // No reply-style override: the app-wide style applies to a new chat row
    // (the column's own default would store one).
    row.replyStyle = QString();
    row.createdAt = time;
    row.updatedAt = time;
    session.insert(db.navChatStates, row, InsertMode::insertOrIgnore);
}

// Gives none when the chat has no row under the main nav. Pass the id trimmed, as it is compared
// unchanged.
std::optional<NavChatState> loadChatState(NuvraChatDbSession &session, const NuvraChatLocalDb &db,
                                          const QString &chatId)
{
    return session.getSingleOrNull(
        sql::select(db.navChatStates)
            .where(db.navChatStates.navId.equals(detail::mainNavId) && db.navChatStates.chatId.equals(chatId)));
}

// Reads the selection inside the caller's job, so it cannot change between this lookup and the
// write that follows. An empty result means no chat is selected and the caller must stop. As a
// side effect the main row is created when it does not exist.
QString selectedChatIdForWrite(NuvraChatDbSession &session, const NuvraChatLocalDb &db)
{
    db.ensureMainNavRow(session);
    const auto nav = session.getSingleOrNull(sql::select(db.navs).where(db.navs.id.equals(detail::mainNavId)));
    if (!nav || !nav->selectedChatId)
        return {};
    return trimWs(*nav->selectedChatId);
}

// A task with nothing to wait for, so a writer given a blank id or text can return without
// starting a database job.
QCoro::Task<> readyTask()
{
    co_return;
}

// Halves the smallest positive rank, so a new pin gets a lower number than the positive ranks in
// use: with 1000 and 500 stored the next is 250. Zero and negative ranks are passed over, and when
// no positive rank is left the result is 1000.
double nextPinRank(const QHash<QString, double> &ranks)
{
    std::optional<double> smallest;
    for (const double rank : ranks) {
        // NaN fails the comparison and is skipped with the others.
        if (rank > 0 && (!smallest || rank < *smallest))
            smallest = rank;
    }
    return smallest ? *smallest / 2 : 1000.0;
}

} // namespace detail

NuvraChatNavRepository::NuvraChatNavRepository(NuvraChatLocalDb &db) : m_db(db) {}

// Joins prefix, microseconds and counter, as in "note-1700-3". The counter keeps two ids of this
// repository apart when both fall in the same microsecond or the clock is set back.
QString NuvraChatNavRepository::newId(const QString &prefix)
{
    ++m_idCounter;
    return prefix + QLatin1Char('-') + QString::number(appClock().nowMicros()) + QLatin1Char('-') +
           QString::number(m_idCounter);
}

// Creates the main row ahead of use. writeNav and the writers for the selected chat do this
// themselves, so they do not depend on an earlier call.
QCoro::Task<> NuvraChatNavRepository::ensureNav()
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db](NuvraChatDbSession &session) { db->ensureMainNavRow(session); });
}

// Shared last step of the app-wide setters. Besides updatedAt, just the columns set in partial
// change, so setters for different settings do not overwrite each other.
QCoro::Task<> NuvraChatNavRepository::writeNav(NavsCompanion partial)
{
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    return m_db.transaction([db, partial, time](NuvraChatDbSession &session) {
        db->ensureMainNavRow(session);
        updateNav(session, *db, partial, time);
    });
}

// Shared last step of the setters without a chat id. The target is the chat selected when the job
// runs, which may differ from the one selected at the call; with none selected the change is
// dropped without an error. Use writeChatState when the write must reach a certain chat.
QCoro::Task<> NuvraChatNavRepository::writeSelectedChatState(NavChatStatesCompanion partial)
{
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    return m_db.transaction([db, partial, time](NuvraChatDbSession &session) {
        const QString chatId = detail::selectedChatIdForWrite(session, *db);
        if (chatId.isEmpty())
            return;
        detail::ensureChatState(session, *db, chatId, detail::mainNavId, time);
        updateChatState(session, *db, chatId, partial, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::selectChat(std::optional<QString> chatId)
{
    // Stored trimmed, as every other writer of chat ids does, so a padded id
    // never selects a second row of the same chat; a blank id selects none.
    std::optional<QString> id;
    if (chatId && !isBlank(*chatId))
        id = trimWs(*chatId);
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    return m_db.transaction([db, id, time](NuvraChatDbSession &session) {
        db->ensureMainNavRow(session);
        NavsCompanion partial;
        // Assigned even when id is empty: that stores null and clears the selection, whereas an
        // unset field would keep the old chat selected.
        partial.selectedChatId = id;
        updateNav(session, *db, partial, time);
        // Made in the same transaction, so the newly selected chat has its state row as soon as
        // the selection is visible. The id is not checked against the cached chats here.
        if (id)
            detail::ensureChatState(session, *db, *id, detail::mainNavId, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::setMessageSearchQuery(QString query)
{
    NavsCompanion partial;
    partial.messageSearchQuery = trimWs(query);
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setMessageTypeFilter(QString filter)
{
    NavsCompanion partial;
    partial.messageTypeFilter = detail::normalizeMessageTypeFilter(filter);
    return writeNav(partial);
}

// Changes the app-wide default; a chat with its own window from setAiContextWindow keeps that one.
QCoro::Task<> NuvraChatNavRepository::setDefaultAiContextWindow(NuvraChatNavAiContextWindow window)
{
    NavsCompanion partial;
    partial.aiContextWindow = window.wire();
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setDefaultReplyStyle(NuvraChatNavReplyStyle style)
{
    NavsCompanion partial;
    partial.replyStyle = toWire(style);
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setDefaultYardLayoutMode(NuvraChatNavYardLayoutMode mode)
{
    NavsCompanion partial;
    partial.defaultYardLayoutMode = toWire(mode);
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setAiUserPreference(QString preference)
{
    NavsCompanion partial;
    // Kept exactly as given, unlike the search query, which is trimmed.
    partial.aiUserPreference = preference;
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setAiContextMarksEnabled(bool enabled)
{
    NavsCompanion partial;
    partial.aiContextMarksEnabled = enabled;
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setVoiceAutoTranscribeEnabled(bool enabled)
{
    NavsCompanion partial;
    partial.voiceAutoTranscribeEnabled = enabled;
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::setVoiceTranscriptionTerminalPunctuationEnabled(bool enabled)
{
    NavsCompanion partial;
    partial.voiceTranscriptionTerminalPunctuationEnabled = enabled;
    return writeNav(partial);
}

QCoro::Task<> NuvraChatNavRepository::recordMessageTimeToggle()
{
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    // Read and write in one job: two quick toggles both count.
    return m_db.transaction([db, time](NuvraChatDbSession &session) {
        db->ensureMainNavRow(session);
        // getSingle expects a row, which the ensure step just before provides.
        const auto nav = session.getSingle(sql::select(db->navs).where(db->navs.id.equals(detail::mainNavId)));
        // The count stops at 5: a toggle at 4 stores 5, and the next one returns here, leaving the
        // row and its updatedAt unchanged.
        if (nav.messageTimeToggleCount >= 5)
            return;
        NavsCompanion partial;
        partial.messageTimeToggleCount = nav.messageTimeToggleCount + 1;
        updateNav(session, *db, partial, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::setAiMode(NuvraChatNavAiMode mode)
{
    NavChatStatesCompanion partial;
    partial.aiMode = toWire(mode);
    return writeSelectedChatState(partial);
}

QCoro::Task<> NuvraChatNavRepository::setAiContextWindow(NuvraChatNavAiContextWindow window)
{
    NavChatStatesCompanion partial;
    partial.aiContextWindow = window.wire();
    return writeSelectedChatState(partial);
}

QCoro::Task<> NuvraChatNavRepository::clearAiContextWindow()
{
    NavChatStatesCompanion partial;
    // The empty optional is written as null, which removes the override and lets the app-wide
    // window apply again.
    partial.aiContextWindow = std::optional<QString>();
    return writeSelectedChatState(partial);
}

// Replaces the empty text that ensureChatState stores for "no override", so the chat stops
// following the app-wide style.
QCoro::Task<> NuvraChatNavRepository::setReplyStyle(NuvraChatNavReplyStyle style)
{
    NavChatStatesCompanion partial;
    partial.replyStyle = toWire(style);
    return writeSelectedChatState(partial);
}

QCoro::Task<> NuvraChatNavRepository::setYardLayoutMode(NuvraChatNavYardLayoutMode mode)
{
    NavChatStatesCompanion partial;
    partial.yardLayoutMode = toWire(mode);
    return writeSelectedChatState(partial);
}

QCoro::Task<> NuvraChatNavRepository::clearYardLayoutMode()
{
    NavChatStatesCompanion partial;
    partial.yardLayoutMode = std::optional<QString>();
    return writeSelectedChatState(partial);
}

// Sets or, with no mode, removes the layout override of a named chat, whether or not it is the
// selected one. A blank id ends the job before it writes.
QCoro::Task<> NuvraChatNavRepository::setChatYardLayoutMode(QString chatId,
                                                            std::optional<NuvraChatNavYardLayoutMode> mode)
{
    NavChatStatesCompanion partial;
    partial.yardLayoutMode = mode ? std::optional<QString>(toWire(*mode)) : std::optional<QString>();
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    const QString id = trimWs(chatId);
    return m_db.transaction([db, id, partial, time](NuvraChatDbSession &session) {
        if (id.isEmpty())
            return;
        detail::ensureChatState(session, *db, id, detail::mainNavId, time);
        updateChatState(session, *db, id, partial, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::setAiInstructionDraft(QString text)
{
    NavChatStatesCompanion partial;
    partial.aiInstructionDraft = text;
    return writeSelectedChatState(partial);
}

// Leaves the revision as it is: growing it would tell the composer to replace its text, and this
// call saves a draft without sending that signal.
QCoro::Task<> NuvraChatNavRepository::setComposerDraft(QString text)
{
    NavChatStatesCompanion partial;
    partial.composerDraft = text;
    return writeSelectedChatState(partial);
}

// typedOver is the draft revision the typed text was based on. Without it the text is stored
// unconditionally through writeChatState; with it, a newer stored draft wins.
QCoro::Task<> NuvraChatNavRepository::setComposerDraftForChat(QString chatId, QString text,
                                                              std::optional<qint64> typedOver)
{
    NavChatStatesCompanion partial;
    partial.composerDraft = text;
    if (!typedOver)
        return writeChatState(chatId, partial);
    if (isBlank(chatId))
        return detail::readyTask();
    const QString id = trimWs(chatId);
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    // Read and write in one job: a push is one job too, so the typing lands
    // either before it (and the push replaces it) or after it, seeing it.
    return m_db.transaction([db, id, partial, time, revision = *typedOver](NuvraChatDbSession &session) {
        db->ensureMainNavRow(session);
        detail::ensureChatState(session, *db, id, detail::mainNavId, time);
        const auto state = detail::loadChatState(session, *db, id);
        // A higher stored revision means the draft was replaced after this typing began, so the
        // older text is dropped. Typed over revision 4 with 5 stored, nothing is written; with 4
        // still stored, the text is saved. The revision itself does not grow here.
        if (state && state->composerDraftRevision > revision)
            return;
        updateChatState(session, *db, id, partial, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::setAiInstructionDraftForChat(QString chatId, QString text)
{
    NavChatStatesCompanion partial;
    partial.aiInstructionDraft = text;
    return writeChatState(chatId, partial);
}

// Shared last step of the setters that name their chat, which need not be selected. It creates the
// main row and the chat's row when they do not exist, and a blank id finishes at once without a
// job.
QCoro::Task<> NuvraChatNavRepository::writeChatState(const QString &chatId, NavChatStatesCompanion partial)
{
    if (isBlank(chatId))
        return detail::readyTask();
    const QString id = trimWs(chatId);
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    return m_db.transaction([db, id, partial, time](NuvraChatDbSession &session) {
        db->ensureMainNavRow(session);
        detail::ensureChatState(session, *db, id, detail::mainNavId, time);
        updateChatState(session, *db, id, partial, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::pushComposerDraft(QString text)
{
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    // The composer takes a grown revision as its signal to replace its text:
    // read and write in one job, so two quick pushes give two revisions.
    return m_db.transaction([db, text, time](NuvraChatDbSession &session) {
        const QString chatId = detail::selectedChatIdForWrite(session, *db);
        if (chatId.isEmpty())
            return;
        detail::ensureChatState(session, *db, chatId, detail::mainNavId, time);
        const auto state = detail::loadChatState(session, *db, chatId);
        NavChatStatesCompanion partial;
        partial.composerDraft = text;
        // Grows even when the text equals the stored draft, so a repeated push still signals the
        // composer.
        partial.composerDraftRevision = (state ? state->composerDraftRevision : 0) + 1;
        updateChatState(session, *db, chatId, partial, time);
    });
}

// Clears the draft when, trimmed, it equals the sent text as a whole. If anything was added to it
// meanwhile, the draft stays and the result is false.
QCoro::Task<bool> NuvraChatNavRepository::clearSentComposerDraft(QString chatId, QString sentText)
{
    return takeTextFromStoredDraft(m_db, chatId, sentText, false);
}

// Adds the text as a new last line of a named chat's draft, the position where
// takeSentTextFromComposerDraft can find it again. It grows the revision, so the composer takes
// over the longer draft.
QCoro::Task<> NuvraChatNavRepository::appendComposerDraftForChat(QString chatId, QString text)
{
    const QString id = trimWs(chatId);
    const QString added = trimWs(text);
    if (id.isEmpty() || added.isEmpty())
        return detail::readyTask();
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    return m_db.transaction([db, id, added, time](NuvraChatDbSession &session) {
        detail::ensureChatState(session, *db, id, detail::mainNavId, time);
        const auto state = detail::loadChatState(session, *db, id);
        const QString stored = state ? state->composerDraft : QString();
        // Repeating an append that filled an empty draft changes nothing. The comparison covers
        // the whole draft, not its last line: "a\nb" plus "b" becomes "a\nb\nb".
        if (trimWs(stored) == added)
            return;
        NavChatStatesCompanion partial;
        // A blank draft is replaced, which avoids an empty first line. Otherwise the stored text
        // stays untrimmed in front of the newline.
        partial.composerDraft = isBlank(stored) ? added : stored + QLatin1Char('\n') + added;
        partial.composerDraftRevision = (state ? state->composerDraftRevision : 0) + 1;
        updateChatState(session, *db, id, partial, time);
    });
}

// Stored as given beside the draft; neither the draft text nor its revision changes.
QCoro::Task<> NuvraChatNavRepository::setComposerUnconfirmedSends(QString chatId, QString sends)
{
    NavChatStatesCompanion partial;
    partial.composerUnconfirmedSends = sends;
    return writeChatState(chatId, partial);
}

// Also accepts the sent text as the draft's last line: "first\nhi" with "hi" sent leaves "first"
// and gives true, where clearSentComposerDraft would give false.
QCoro::Task<bool> NuvraChatNavRepository::takeSentTextFromComposerDraft(QString chatId, QString sentText)
{
    return takeTextFromStoredDraft(m_db, chatId, sentText, true);
}

// Stores the given rank, or unpins the chat when there is none. The rank is not compared with
// those of other chats, so distinct values are up to the caller; toggleChatPin picks one itself.
QCoro::Task<> NuvraChatNavRepository::setChatPinRank(QString chatId, std::optional<double> rank)
{
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return detail::readyTask();
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    return m_db.transaction([db, id, rank, time](NuvraChatDbSession &session) {
        detail::ensureChatState(session, *db, id, detail::mainNavId, time);
        NavChatStatesCompanion partial;
        partial.pinRank = rank;
        updateChatState(session, *db, id, partial, time);
    });
}

QCoro::Task<> NuvraChatNavRepository::toggleChatPin(QString chatId)
{
    const QString id = trimWs(chatId);
    if (id.isEmpty())
        return detail::readyTask();
    const NuvraChatLocalDb *db = &m_db;
    const QDateTime time = now();
    // The ranks are read in the same job that writes the new one, so two
    // quick pins never take the same rank.
    return m_db.transaction([db, id, time](NuvraChatDbSession &session) {
        const auto ranks = detail::loadPinnedChatRanks(session, *db, detail::mainNavId);
        // A chat counts as pinned when the map holds its id. With one chat pinned at 1000,
        // toggling that chat clears its rank, while toggling another gives it 500.
        const std::optional<double> rank =
            ranks.contains(id) ? std::nullopt : std::optional<double>(detail::nextPinRank(ranks));
        detail::ensureChatState(session, *db, id, detail::mainNavId, time);
        NavChatStatesCompanion partial;
        partial.pinRank = rank;
        updateChatState(session, *db, id, partial, time);
    });
}

// A single read for callers that do not need the stream. It does not create the main row, so
// before that row exists the value holds the defaults.
QCoro::Task<NuvraChatEffectiveNavPtr> NuvraChatNavRepository::loadEffectiveNav()
{
    const NuvraChatLocalDb *db = &m_db;
    return m_db.run([db](NuvraChatDbSession &session) {
        return std::make_shared<const NuvraChatEffectiveNav>(detail::loadEffectiveNav(session, *db));
    });
}

Stream<NuvraChatEffectiveNavPtr> NuvraChatNavRepository::watchEffectiveNav()
{
    // The database watch re-runs the load on its own thread, coalesced (one
    // run in flight, one queued), so a burst of sync writes costs few loads.
    const NuvraChatLocalDb *db = &m_db;
    // Held through a shared pointer because the lambda cannot change its own captures and copies
    // of it must see the same flag. Each call of watchEffectiveNav starts with a fresh one.
    auto ensured = std::make_shared<bool>(false);
    auto loads =
        m_db.watchQuery<NuvraChatEffectiveNavPtr>(effectiveNavTables(), [db, ensured](NuvraChatDbSession &session) {
            // The row exists before the first value; its insert (if any)
            // fires the watch once more, and that value is dropped as equal.
            if (!*ensured) {
                // The flag is set after this call, so if it throws, the next load tries again.
                db->ensureMainNavRow(session);
                *ensured = true;
            }
            return std::make_shared<const NuvraChatEffectiveNav>(detail::loadEffectiveNav(session, *db));
        });
    // Compares contents, since each load allocates a new object and the pointers would differ even
    // for equal values. Both can be dereferenced because the load above never returns null.
    return distinctStream(std::move(loads), [](const NuvraChatEffectiveNavPtr &a, const NuvraChatEffectiveNavPtr &b) {
        return detail::sameEffectiveNav(*a, *b);
    });
}

} // namespace nuvra_chat
