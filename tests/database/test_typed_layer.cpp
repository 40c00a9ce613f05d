/*
 * Checks a typed SQLite layer end to end on a real database file: partial rows called companions
 * are written through table objects, and what comes back is compared as typed rows or, past the
 * mapping, as raw column values. The fixture starts one server on a file in a temporary directory,
 * and `runTask` turns each database call into a plain result or exception, so the steps of a test
 * run strictly in order. Some tests need no stored rows and look at validation, row mapping, table
 * identity or text forms directly. For text encoding, the expected bytes come from a separate
 * SQLite connection.
 */
#include "core/nuvra_chat_time.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QTemporaryDir>

#include <sqlite3.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_typed_layer
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// empty file. That is why tests can reuse ids such as m1 and c1, and why `getSingle` without a
// filter finds just the row the test wrote.
class TypedLayerTest : public ::testing::Test
{
protected:
    // The two empty fields leave out a VFS name and a connection set-up, so these tests run on a
    // plain SQLite file.
    TypedLayerTest() : m_db(NuvraChatDbServer::start({m_dir.filePath(QStringLiteral("cache.sqlite")), {}, {}})) {}

    // A text without an offset is already read as local time; the conversion matters for one that
    // carries a Z or an offset. Local is the form the layer reads times back in, so expected
    // values need it too.
    QDateTime local(const QString &text) const { return QDateTime::fromString(text, Qt::ISODateWithMs).toLocalTime(); }
    qint64 nowSeconds() const { return QDateTime::currentSecsSinceEpoch(); }

    // Must stay declared before `m_db`: members are built in this order, and the database path
    // comes from this directory. Destruction runs the other way round, so the database object goes
    // before the directory is deleted.
    QTemporaryDir m_dir;
    NuvraChatLocalDb m_db;
};

TEST_F(TypedLayerTest, MinimalMessageAndChatInsertsTakeTheSqlDefaults)
{
    // The stamp has no fraction of a second, as times are stored in whole seconds and it could not
    // come back equal otherwise.
    const auto stamp = local(QStringLiteral("2025-03-01T12:00:00"));
    runTask(m_db.insert(m_db.cacheMessages, CacheMessagesCompanion::insert("m1", "default", "c1", stamp)));
    const auto message = runTask(m_db.getSingle(sql::select(m_db.cacheMessages)));
    EXPECT_EQ(message.direction, "incoming");
    EXPECT_EQ(message.type, "unknown");
    EXPECT_FALSE(message.keyFromMe);
    // A null and an empty QString compare equal, so this proves that the texts are empty and not
    // which of the two they are.
    for (const QString *text :
         {&message.senderJid, &message.messageText, &message.mediaJson, &message.replyToMessageId,
          &message.replyToSenderJid, &message.replyToType, &message.replyToText, &message.source, &message.keyRemoteJid,
          &message.keyParticipantJid, &message.edit, &message.stubType, &message.stubParametersJson,
          &message.metadataJson, &message.senderDisplayName, &message.replyToSenderDisplayName})
        EXPECT_EQ(*text, QString());
    // QDateTime's own == compares the instant alone, so a time read back as UTC would pass it. The
    // time spec has to be compared as well.
    EXPECT_TRUE(sameTimeAndSpec(message.timestamp, stamp));

    // The default time is bracketed by two clock readings in whole seconds, the unit it is stored
    // in. Read at 100.2, inserted at 100.9 and read again at 101.1, the check is 100 <= 100 <=
    // 101; a lower bound in milliseconds, 100200 against 100000, would fail.
    const qint64 before = nowSeconds();
    runTask(m_db.insert(m_db.cacheChats, CacheChatsCompanion::insert("c1", "default", "c1@s")));
    const auto chat = runTask(m_db.getSingle(sql::select(m_db.cacheChats)));
    EXPECT_GE(toUnixSeconds(chat.updatedAt), before);
    EXPECT_LE(toUnixSeconds(chat.updatedAt), nowSeconds());
    EXPECT_TRUE(chat.lastReadIsRead);
    EXPECT_FALSE(chat.isGroup || chat.historyMarkedUnread);
    // Columns that were not given and read as `std::nullopt` hold NULL, which keeps "no such time"
    // apart from any real time.
    EXPECT_EQ(chat.lastMessageAt, std::nullopt);
    EXPECT_EQ(chat.lastReadAt, std::nullopt);
    EXPECT_EQ(chat.historyConversationAt, std::nullopt);
}

TEST_F(TypedLayerTest, MinimalAiInsertsTakeTheSqlDefaults)
{
    // Only the arguments that `insert` demands are given, here and for the tables below, so each
    // other value read back was filled in without the caller.
    runTask(m_db.insert(m_db.aiWorkbenchMessages, AiWorkbenchMessagesCompanion::insert("w1", "c1", "general", "user")));
    const auto turn = runTask(m_db.getSingle(sql::select(m_db.aiWorkbenchMessages)));
    EXPECT_EQ(turn.messageText, "");
    EXPECT_EQ(turn.prompt, "");
    EXPECT_EQ(turn.resultJson, "{}");
    EXPECT_EQ(turn.routineConfigJson, "{}");
    EXPECT_EQ(turn.status, "active");
    EXPECT_FALSE(turn.isRoutine || turn.isScheduleOn);
    EXPECT_TRUE(!turn.artifactId && !turn.tableProposalId && !turn.sourceAiMessageId && !turn.routineId &&
                !turn.routineRunId && !turn.routineNextDueAt && !turn.routineLastRunAt &&
                !turn.routineLastProcessedMessageAt && !turn.completedAt);
    // Neither stamp was given. Both are filled for the same INSERT, so they have to agree even
    // when the clock moves to a new second around it.
    EXPECT_EQ(turn.createdAt, turn.updatedAt);

    runTask(m_db.insert(m_db.aiRoutineRuns, AiRoutineRunsCompanion::insert("r1", "w1")));
    const auto run = runTask(m_db.getSingle(sql::select(m_db.aiRoutineRuns)));
    EXPECT_EQ(run.trigger, "manual");
    EXPECT_EQ(run.status, "pending");
    EXPECT_EQ(run.errorText, "");
    EXPECT_EQ(run.freshnessJson, "{}");
    EXPECT_FALSE(run.dueAt || run.completedAt);

    runTask(m_db.insert(m_db.aiTableProposals, AiTableProposalsCompanion::insert("p1", "c1", "create_table")));
    const auto proposal = runTask(m_db.getSingle(sql::select(m_db.aiTableProposals)));
    EXPECT_EQ(proposal.tableId, "");
    EXPECT_EQ(proposal.status, "pending");
    EXPECT_EQ(proposal.payloadJson, "{}");
    EXPECT_EQ(proposal.appliedAt, std::nullopt);

    runTask(m_db.insert(m_db.aiArtifacts, AiArtifactsCompanion::insert("a1", "c1", "summary")));
    const auto artifact = runTask(m_db.getSingle(sql::select(m_db.aiArtifacts)));
    EXPECT_EQ(artifact.title, "");
    EXPECT_EQ(artifact.rawJson, "");
    EXPECT_EQ(artifact.promptJson, "{}");
    EXPECT_EQ(artifact.sourceMessageIdsJson, "[]");

    auto column = AiTableColumnsCompanion::insert("t1", "name", "Name");
    runTask(m_db.insert(m_db.aiTableColumns, column));
    const auto stored = runTask(m_db.getSingle(sql::select(m_db.aiTableColumns)));
    EXPECT_EQ(stored.valueType, "text");
    EXPECT_EQ(stored.position, 0.0);
    EXPECT_FALSE(stored.required || stored.isDeleted);
}

TEST_F(TypedLayerTest, InsertWithoutRequiredColumnsFailsWithEveryMissingFieldAndWritesNothing)
{
    // The message is examined, so `EXPECT_THROW` would not do. If nothing is thrown, `FAIL`
    // records the failure and returns from the test; it does not throw, so the handler below is
    // not entered.
    try {
        runTask(m_db.insert(m_db.cacheAccounts, CacheAccountsCompanion()));
        FAIL() << "the insert passed validation";
    } catch (const NuvraChatInvalidDataError &error) {
        EXPECT_THAT(error.message().toStdString(),
                    StartsWith("Sorry, CacheAccountsCompanion(id: Value.absent(), jid: Value.absent(), "));
        // The expected piece runs on from the end of the companion's text through both bullets.
        // Validation therefore has to go on after its first error, and id has to be listed before
        // jid.
        EXPECT_THAT(error.message().toStdString(),
                    HasSubstr("rowid: Value.absent()) cannot be used for that because: \n"
                              "• id: This value was required, but isn't present\n"
                              "• jid: This value was required, but isn't present\n"));
    }
    auto contact = CacheContactsCompanion();
    contact.id = QStringLiteral("x");
    contact.jid = QStringLiteral("x@s");
    // Passing true asks for the rules of an insert, where an absent required column is an error.
    // The partial update test calls the same method without it, and there a companion holding a
    // single column is valid.
    const auto result = m_db.cacheContacts.validateIntegrity(contact, true);
    // An assertion that ends the test, because `front()` on an empty list is undefined behaviour.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors.front().first, "accountId");
    EXPECT_EQ(result.errors.front().second, "This value was required, but isn't present");
    EXPECT_THROW(runTask(m_db.insert(m_db.cacheContacts, contact)), NuvraChatInvalidDataError);
    EXPECT_TRUE(runTask(m_db.get(sql::select(m_db.cacheContacts))).empty());
    // The cursor's integer key is filled by SQLite: nothing is required.
    EXPECT_TRUE(m_db.cacheCursors.validateIntegrity(CacheCursorsCompanion(), true).isValid());
}

TEST_F(TypedLayerTest, PartialUpdateWritesOnlyItsColumns)
{
    auto account = CacheAccountsCompanion::insert("default", "me@s");
    account.authState = QStringLiteral("connected");
    account.updatedAt = local(QStringLiteral("2025-01-01T00:00:00"));
    runTask(m_db.insert(m_db.cacheAccounts, account));

    // A default-built companion has all its fields absent, and assigning one makes that field
    // present. Absent fields stay out of the UPDATE; were they written as empty values or
    // defaults, authState and jid below would be lost.
    CacheAccountsCompanion change;
    change.updatedAt = local(QStringLiteral("2025-02-01T00:00:00"));
    EXPECT_TRUE(m_db.cacheAccounts.validateIntegrity(change).isValid());
    // The result is the number of rows changed: 1, for the account whose id matches.
    EXPECT_EQ(
        runTask(m_db.write(sql::update(m_db.cacheAccounts).where(m_db.cacheAccounts.id.equals("default")), change)), 1);
    const auto stored = runTask(m_db.getSingle(sql::select(m_db.cacheAccounts)));
    EXPECT_EQ(stored.authState, "connected");
    EXPECT_EQ(stored.jid, "me@s");
    EXPECT_TRUE(sameTimeAndSpec(stored.updatedAt, local(QStringLiteral("2025-02-01T00:00:00"))));
}

TEST_F(TypedLayerTest, TimesAreStoredAsWholeSecondsAndReadBackLocal)
{
    const QDateTime utc = QDateTime::fromString(QStringLiteral("2025-06-01T12:00:00.750Z"), Qt::ISODateWithMs);
    runTask(m_db.insert(m_db.cacheMessages, CacheMessagesCompanion::insert("m1", "a", "c", utc)));
    // Reads the raw column, past the typed mapping, to see what is really stored: 12:00:00.750
    // becomes 1748779200. The fraction is cut off, since rounding would give 1748779201.
    const auto stored = runTask(m_db.customSelect(QStringLiteral("SELECT timestamp FROM messages")));
    EXPECT_EQ(stored.front().values().front(), SqlValue(qint64(1748779200)));
    const auto message = runTask(m_db.getSingle(sql::select(m_db.cacheMessages)));
    // The value went in as UTC and comes back local: the column holds seconds alone, so the time
    // spec of the caller is not kept.
    EXPECT_EQ(message.timestamp.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(message.timestamp.toMSecsSinceEpoch(), 1748779200000);
    EXPECT_EQ(message.timestamp.time().msec(), 0);
}

TEST_F(TypedLayerTest, BooleanColumnsRejectValuesOtherThanZeroAndOne)
{
    // Both tables need a row before the loop. An UPDATE that matches no rows evaluates no CHECK
    // constraint, so on an empty table it would succeed and prove nothing.
    runTask(m_db.insert(m_db.cacheChats, CacheChatsCompanion::insert("c1", "a", "j")));
    runTask(
        m_db.insert(m_db.cacheMessages, CacheMessagesCompanion::insert("m1", "a", "c1", QDateTime::currentDateTime())));
    const struct {
        const char *table;
        const char *column;
    } cases[] = {{"chats", "is_group"},
                 {"chats", "last_read_is_read"},
                 {"chats", "history_marked_unread"},
                 {"messages", "key_from_me"}};
    for (const auto &c : cases) {
        // Table and column names cannot be bound as parameters in SQL, so they are put into the
        // text; they come from the fixed list above.
        const QString sql = QStringLiteral("UPDATE %1 SET %2 = 2").arg(QLatin1String(c.table), QLatin1String(c.column));
        try {
            runTask(m_db.customStatement(sql));
            // Records the failure without leaving the test, so the remaining columns are still
            // tried.
            ADD_FAILURE() << c.column << " took 2";
        } catch (const NuvraChatSqliteError &error) {
            // 275 is 19 + 256: the general constraint code with the CHECK detail in the next byte.
            // The error thus has to carry SQLite's extended code, as a bare 19 would not tell a
            // CHECK from a duplicate key.
            EXPECT_EQ(error.code(), 275) << c.column; // SQLITE_CONSTRAINT_CHECK
        }
    }
}

TEST_F(TypedLayerTest, TypedSelectsFilterOrderAndLimit)
{
    // Gives c1 to c5, with c2 and c4 as groups and last message times of 1000, 2000, NULL, 4000
    // and 5000 seconds. The expected lists below all follow from this.
    for (int i = 1; i <= 5; ++i) {
        auto chat = CacheChatsCompanion::insert(QStringLiteral("c%1").arg(i), "a", QStringLiteral("j%1").arg(i));
        chat.isGroup = i % 2 == 0;
        if (i != 3)
            chat.lastMessageAt = fromUnixSeconds(1000 * i);
        runTask(m_db.insert(m_db.cacheChats, chat));
    }
    const auto &t = m_db.cacheChats;
    const auto ids = [&](SelectStatement<CacheChatsTable> statement) {
        QStringList out;
        for (const auto &row : runTask(m_db.get(statement)))
            out << row.id;
        return out;
    };
    // SQL promises no row order without ORDER BY, so filters whose order is not the point are
    // sorted by id before their lists are compared.
    const auto ordered = [&](SelectStatement<CacheChatsTable> statement) {
        return ids(statement.orderBy({t.id.asc()}));
    };
    // The unknown id zz adds nothing and is no error.
    EXPECT_EQ(ordered(sql::select(t).where(t.id.isIn(QStringList{"c1", "c4", "zz"}))), (QStringList{"c1", "c4"}));
    EXPECT_EQ(ordered(sql::select(t).where(t.id.isNotIn(QStringList{"c1", "c4"}))), (QStringList{"c2", "c3", "c5"}));
    EXPECT_EQ(ordered(sql::select(t).where(t.isGroup.equals(true) && t.id.notEquals("c2"))), (QStringList{"c4"}));
    // c1 matches by id and c3 by its NULL time; NULL needs its own test, as a comparison with it
    // is never true.
    EXPECT_EQ(ordered(sql::select(t).where(t.id.equals("c1") || t.lastMessageAt.isNull())), (QStringList{"c1", "c3"}));
    EXPECT_EQ(ordered(sql::select(t).where(!t.isGroup.equals(true))), (QStringList{"c1", "c3", "c5"}));
    // The bound is inclusive, so c4 at exactly 4000 stays. c3 drops out because NULL >= 4000 is
    // not true.
    EXPECT_EQ(ordered(sql::select(t).where(t.lastMessageAt.isBiggerOrEqual(fromUnixSeconds(4000)))),
              (QStringList{"c4", "c5"}));
    // SQLite ranks NULL below all other values, so in descending order c3 comes last and cannot
    // take one of the two places.
    EXPECT_EQ(ids(sql::select(t).orderBy({t.lastMessageAt.desc()}).limit(2)), (QStringList{"c5", "c4"}));
    // The second argument is the offset: skip one row (c1), then take two.
    EXPECT_EQ(ids(sql::select(t).orderBy({t.id.asc()}).limit(2, 1)), (QStringList{"c2", "c3"}));
    // A value is never spliced into the statement.
    EXPECT_TRUE(ids(sql::select(t).where(t.id.equals("c1' OR '1' = '1"))).isEmpty());

    // Returns the number of rows deleted, c2 and c4. The checks after it rely on the three rows
    // that remain.
    EXPECT_EQ(runTask(m_db.go(sql::deleteFrom(t).where(t.isGroup.equals(true)))), 2);
    EXPECT_EQ(ordered(sql::select(t)), (QStringList{"c1", "c3", "c5"}));
    // Three rows are left, and `getSingle` refuses more than one instead of picking the first.
    // `getSingleOrNull` in turn gives an empty result where no row matches.
    EXPECT_THROW(runTask(m_db.getSingle(sql::select(t))), StateError);
    EXPECT_EQ(runTask(m_db.getSingleOrNull(sql::select(t).where(t.id.equals("none")))), std::nullopt);
}

TEST_F(TypedLayerTest, InsertModesAndUpsertOnThePrimaryKey)
{
    auto row = CacheContactsCompanion::insert("k1", "a", "j1@s");
    row.pushName = QStringLiteral("First");
    runTask(m_db.insert(m_db.cacheContacts, row));
    // The default mode is a plain INSERT, so a second row with the same primary key raises an
    // error and the first one stays as it was.
    EXPECT_THROW(runTask(m_db.insert(m_db.cacheContacts, row)), NuvraChatSqliteError);

    auto ignored = row;
    ignored.pushName = QStringLiteral("Ignored");
    // The conflict is passed over in silence: no exception, and the stored push name is still
    // First.
    runTask(m_db.insert(m_db.cacheContacts, ignored, InsertMode::insertOrIgnore));
    EXPECT_EQ(runTask(m_db.getSingle(sql::select(m_db.cacheContacts))).pushName, "First");

    auto updated = CacheContactsCompanion::insert("k1", "a", "j2@s");
    updated.fullName = QStringLiteral("Full");
    runTask(m_db.insertOnConflictUpdate(m_db.cacheContacts, updated));
    const auto stored = runTask(m_db.getSingle(sql::select(m_db.cacheContacts)));
    EXPECT_EQ(stored.jid, "j2@s");
    EXPECT_EQ(stored.fullName, "Full");
    // A column the upsert did not give keeps its value.
    EXPECT_EQ(stored.pushName, "First");

    auto state = NavChatStatesCompanion::insert("main", "c1");
    state.selectedTableId = QStringLiteral("t1");
    runTask(m_db.insertOnConflictUpdate(m_db.navChatStates, state));
    // Assigning `std::nullopt` makes the field present with a NULL, which is not the same as
    // absent. The upsert therefore overwrites t1 with NULL, where an absent field would have left
    // t1 in place.
    state.selectedTableId = std::nullopt;
    runTask(m_db.insertOnConflictUpdate(m_db.navChatStates, state));
    const auto stateRow = runTask(m_db.getSingle(sql::select(m_db.navChatStates)));
    EXPECT_EQ(stateRow.selectedTableId, std::nullopt);
    EXPECT_EQ(stateRow.replyStyle, "like_me");
}

TEST_F(TypedLayerTest, RowMappingReadsUnderAPrefixAndFailsOnNull)
{
    // Column names are held apart from the values so that rows can share them. `names` gives the
    // order and `index` the position of a name, so the two must be filled in step.
    auto columns = std::make_shared<QueryRow::Columns>();
    const QStringList names{"accounts.id",
                            "accounts.jid",
                            "accounts.auth_state",
                            "accounts.can_send",
                            "accounts.session_generation",
                            "accounts.own_jids_json",
                            "accounts.self_push_name",
                            "accounts.updated_at"};
    for (int i = 0; i < names.size(); ++i) {
        columns->names.push_back(names[i]);
        columns->index.insert(names[i], i);
    }
    // The values deliberately have other types than their fields: 7 reads as true, 2.9 is cut to
    // 2, the integer 42 becomes the text "42", and 100 is taken as seconds since the epoch.
    const QueryRow row(columns, {QString("default"), QString("me@s"), QString("connected"), qint64(7), 2.9,
                                 QString("[]"), qint64(42), qint64(100)});
    const auto account = m_db.cacheAccounts.map(row, QStringLiteral("accounts"));
    EXPECT_TRUE(account.canSend);
    EXPECT_EQ(account.sessionGeneration, 2);
    EXPECT_EQ(account.selfPushName, "42");
    EXPECT_EQ(account.updatedAt.toSecsSinceEpoch(), 100);
    // The columns exist only with the accounts prefix, so mapping without it finds none of them
    // and throws instead of returning a half-empty record.
    EXPECT_THROW(m_db.cacheAccounts.map(row), StateError);

    // Only jid is NULL here; the empty strings and zeros around it are proper values. A NULL in a
    // required column must throw and not turn into an empty text.
    const QueryRow withNull(
        columns, {QString("default"), SqlValue(), QString(), qint64(0), qint64(0), QString(), QString(), qint64(0)});
    EXPECT_THROW(m_db.cacheAccounts.map(withNull, QStringLiteral("accounts")), StateError);
}

// The bytes SQLite itself makes of a text given to it as UTF-16, in hex.
QString sqliteOwnUtf8Hex(const QString &text)
{
    // A private in-memory connection that shares nothing with the layer under test, so the
    // expected bytes cannot repeat a mistake of the layer's own conversion.
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT hex(?1)", -1, &statement, nullptr);
    // The length is in bytes, two for each UTF-16 unit. Giving it explicitly keeps a NUL inside
    // the text from ending it early, and `SQLITE_TRANSIENT` makes SQLite take its own copy.
    sqlite3_bind_text16(statement, 1, text.utf16(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
    sqlite3_step(statement);
    // `fromUtf8` copies the result, which has to happen before the finalize below: the column's
    // pointer is not valid after it.
    const QString hex = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    // The statement goes before the connection, as `sqlite3_close` refuses to close while a
    // statement is still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return hex;
}

TEST_F(TypedLayerTest, TextsOfEveryShapeAreStoredAsSqliteWouldAndWholeOnesReadBackUnchanged)
{
    // Texts are bound as UTF-8 by the layer (into the buffer the variable
    // kept from the row before, unless long), one with a lone surrogate
    // through SQLite's own conversion: every text is stored as the bytes
    // SQLite makes of it, rows written one after another by the same
    // statement keep their own texts, and half a pair at a text's end is not
    // carried into the next one. Texts without a lone surrogate read back
    // unchanged.
    const QList<QString> whole = {
        QStringLiteral("plain"),
        QStringLiteral("Gr\u00fc\u00dfe \u4f60\u597d"),
        QStringLiteral("pair \U0001F600 end"),
        QStringLiteral("nul") + QChar(0) + QStringLiteral("inside"),
        // Longer than a kept buffer takes, before and after short ones.
        QString(30000, QChar(0xfc)),
        QString(),
    };
    const QList<QString> lone = {
        QStringLiteral("lone ") + QChar(0xD83D) + QStringLiteral(" high"),
        QStringLiteral("ends in half a pair ") + QChar(0xD83D),
        QChar(0xDE00) + QStringLiteral(" lone low first"),
    };
    QList<QString> texts;
    // Interleaves the two lists into nine texts: whole 0, lone 0, whole 1, lone 1, whole 2, lone
    // 2, then whole 3 to 5. Each text with a lone surrogate is thus followed by a whole one, where
    // a leftover half would show.
    for (int i = 0; i < whole.size(); ++i) {
        texts << whole[i];
        if (i < lone.size())
            texts << lone[i];
    }
    const auto stamp = local(QStringLiteral("2025-03-01T12:00:00"));
    // The second round writes the same ids again, so the upsert takes its update path. The added
    // ending also means that the half pair is no longer at the end of its message text.
    for (int round = 0; round < 2; ++round) {
        const auto text = [&](int i) { return round == 0 ? texts[i] : texts[i] + QStringLiteral(" again"); };
        // Senders run through the list backwards, so the two text columns of a row usually differ:
        // row 0 has "plain" as its message and the empty text as its sender. A mix-up between
        // columns would show.
        const auto sender = [&](int i) { return texts[texts.size() - 1 - i]; };
        // The lambda holds references to locals of this loop, which is sound because `runTask`
        // does not return before the transaction is done. The reads below therefore see all nine
        // rows.
        runTask(m_db.transaction([&](NuvraChatDbSession &session) {
            for (int i = 0; i < texts.size(); ++i) {
                auto row = CacheMessagesCompanion::insert(QStringLiteral("m%1").arg(i), "default", "c1", stamp);
                row.messageText = text(i);
                row.senderJid = sender(i);
                session.insertOnConflictUpdate(m_db.cacheMessages, row);
            }
        }));
        for (int i = 0; i < texts.size(); ++i) {
            const auto stored = runTask(m_db.customSelect(
                QStringLiteral("SELECT hex(text) AS t, hex(sender_jid) AS s FROM messages WHERE id = ?"),
                {QStringLiteral("m%1").arg(i)}));
            ASSERT_EQ(stored.size(), 1u);
            // Compared as hex because the bytes are the point: decoding them first could hide a
            // difference in how a lone surrogate was stored.
            EXPECT_EQ(stored.front().readString(QStringLiteral("t")), sqliteOwnUtf8Hex(text(i))) << i;
            EXPECT_EQ(stored.front().readString(QStringLiteral("s")), sqliteOwnUtf8Hex(sender(i))) << i;
            const auto statement =
                sql::select(m_db.cacheMessages).where(m_db.cacheMessages.id.equals(QStringLiteral("m%1").arg(i)));
            const auto message = runTask(m_db.getSingle(statement));
            // A lone surrogate has no valid UTF-8 form, so such texts cannot be expected to come
            // back unchanged and are left to the byte check above. The lookup uses the text
            // without its ending, as the list holds it that way.
            if (whole.contains(texts[i]))
                EXPECT_EQ(message.messageText, text(i)) << i;
            if (whole.contains(sender(i)))
                EXPECT_EQ(message.senderJid, sender(i)) << i;
        }
    }
    // And that is UTF-8.
    const auto rows = runTask(
        m_db.customSelect(QString::fromUtf8("SELECT count(*) AS n FROM messages WHERE text = 'Gr\xc3\xbc\xc3\x9f"
                                            "e \xe4\xbd\xa0\xe5\xa5\xbd"
                                            " again'")));
    // The literal in the query is split after \x9f because a hex escape takes in all hex digits
    // that follow, and the e of the word is one.
    ASSERT_EQ(rows.size(), 1u);
    // The one match is m2, whose message carries the added ending since the second round.
    EXPECT_EQ(rows.front().readInt(QStringLiteral("n")), 1);
}

TEST_F(TypedLayerTest, TableObjectsAreEqualByClassAliasAndDatabaseObject)
{
    // A second table object on the same database: equality must not depend on the address of the
    // table object, and equal tables need equal hashes to work as keys.
    const CacheAccountsTable same(&m_db);
    EXPECT_TRUE(m_db.cacheAccounts == same);
    EXPECT_EQ(qHash(m_db.cacheAccounts), qHash(same));
    // The alias replaces the name that columns are qualified with, while the real table name stays
    // available.
    const auto excluded = m_db.cacheAccounts.createAlias(QStringLiteral("excluded"));
    EXPECT_FALSE(m_db.cacheAccounts == excluded);
    EXPECT_EQ(excluded.aliasedName(), "excluded");
    EXPECT_EQ(excluded.actualTableName(), "accounts");
    EXPECT_EQ(excluded.ownJidsJson.tableName(), "excluded");
    EXPECT_EQ(excluded.ownJidsJson.qualifiedName(), R"("excluded"."own_jids_json")");
    // Any other object's address will do here, since the pointer serves as the identity of the
    // database in the comparison.
    int other = 0;
    EXPECT_FALSE(m_db.cacheAccounts == CacheAccountsTable(&other));
}

TEST_F(TypedLayerTest, RecordsHaveTextFormsEqualityAndJson)
{
    auto a = CacheSendLedgerCompanion::insert("l1", "default");
    a.sentAt = std::nullopt;
    auto b = CacheSendLedgerCompanion::insert("l1", "default");
    EXPECT_FALSE(a == b); // a present NULL is not an absent value
    b.sentAt = std::nullopt;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_THAT(
        a.toString().toStdString(),
        StartsWith("CacheSendLedgerCompanion(id: Value(l1), accountId: Value(default), chatId: Value.absent()"));
    EXPECT_THAT(a.toString().toStdString(), HasSubstr("sentAt: Value(null)"));

    auto state = NavChatStatesCompanion::insert("main", "c1");
    state.pinRank = 1000.0;
    runTask(m_db.insert(m_db.navChatStates, state));
    const auto row = runTask(m_db.getSingle(sql::select(m_db.navChatStates)));
    // Read a second time on purpose: two separate records must compare equal by their values.
    const auto again = runTask(m_db.getSingle(sql::select(m_db.navChatStates)));
    EXPECT_TRUE(row == again);
    EXPECT_EQ(qHash(row), qHash(again));
    EXPECT_THAT(row.toString().toStdString(),
                StartsWith("NavChatState(navId: main, chatId: c1, pinRank: 1000.0, messageTypeFilter: , "));
    const Json json = row.toJson();
    // Fields keep their declared order. In an object sorted by key, aiContextWindow, which is
    // looked up below, would come before navId.
    EXPECT_EQ(json.begin().key(), "navId");
    EXPECT_EQ(json["pinRank"], 1000.0);
    EXPECT_TRUE(json["aiContextWindow"].is_null());
    // JSON carries times in milliseconds, unlike the database column with its whole seconds.
    EXPECT_EQ(json["createdAt"], row.createdAt.toMSecsSinceEpoch());
}

} // namespace

} // namespace test_typed_layer
