#include "database/cache/nuvra_chat_cache_database.h"
#include "database/cache/nuvra_chat_cache_upgrade.h"
#include "database/cipher/nuvra_chat_cipher_vfs.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "nuvra_chat_ladder_fixtures.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QTemporaryDir>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_cache_upgrade
{
using namespace nuvra_chat;
using namespace nuvra_chat::ladder_testing;
using nuvra_chat::testing::runTask;

namespace
{

class CacheUpgradeTest : public ::testing::Test
{
protected:
    QString path() const { return m_dir.filePath(QStringLiteral("cache.sqlite")); }

    // Opens the file as the app does, which runs the schema steps, and
    // returns the version it then reads.
    qint64 openThroughCache() const
    {
        NuvraChatLocalDb db(NuvraChatDbServer::start({path(), {}, {}}));
        const auto rows = runTask(db.customSelect(QStringLiteral("PRAGMA user_version")));
        return rows.front().readInt(QStringLiteral("user_version"));
    }

    QTemporaryDir m_dir;
};

TEST_F(CacheUpgradeTest, ColumnProbeMatchesTheExactNameOfAnExistingTable)
{
    QFile::copy(currentSchemaFile(), path());
    RawCache raw(path());
    const struct {
        const char *table;
        const char *column;
        bool found;
    } cases[] = {
        {"navs", "voice_input_enabled", true}, {"navs", "VOICE_INPUT_ENABLED", false},
        {"navs", "voice_input", false},        {"navs", "", false},
        {"no_such_table", "id", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::tableHasColumn(raw.session(), QLatin1String(c.table), QLatin1String(c.column)), c.found)
            << c.table << "." << c.column;

    // Probe-add over a column that exists adds nothing and raises nothing.
    raw.exec(QStringLiteral("ALTER TABLE navs DROP COLUMN ai_user_preference"));
    NuvraChatLocalDb tables(NuvraChatDbServer::start({m_dir.filePath(QStringLiteral("unused.sqlite")), {}, {}}));
    for (int i = 0; i < 2; ++i)
        detail::addColumnIfMissing(raw.session(), tables.navs, tables.navs.aiUserPreference);
    EXPECT_EQ(raw.column(QStringLiteral("SELECT COUNT(*) || ' ' || MAX(dflt_value) FROM pragma_table_info('navs') "
                                        "WHERE name = 'ai_user_preference'")),
              QStringList{QStringLiteral("1 ''")});
}

class EveryOlderVersion : public CacheUpgradeTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(EveryOlderVersion, UpgradesToTheSchemaOfANewFile)
{
    const QStringList fresh = RawCache(currentSchemaFile()).schema();
    writeLegacyCache(path(), GetParam());
    {
        RawCache before(path());
        // The fixture really is older: otherwise the comparison below proves
        // nothing. Versions 40 and 41 lack only the mark column of version 42.
        ASSERT_NE(before.schema(), fresh);
        ASSERT_EQ(before.userVersion(), GetParam());
    }

    EXPECT_EQ(openThroughCache(), 42);

    RawCache after(path());
    EXPECT_EQ(after.schema(), fresh);
    EXPECT_EQ(after.userVersion(), 42);
    EXPECT_EQ(after.column(QStringLiteral("SELECT id || ' ' || ai_mode || ' ' || default_yard_layout_mode || ' ' || "
                                          "voice_transcription_terminal_punctuation_enabled FROM navs")),
              QStringList{QStringLiteral("main all both 0")});
    EXPECT_EQ(after.column(QStringLiteral("SELECT id || ' ' || last_event_id FROM cursors")),
              QStringList{QStringLiteral("1 0")});
}

// Every version the ladder knows, the issue's spread among them.
INSTANTIATE_TEST_SUITE_P(Versions1To41, EveryOlderVersion, ::testing::Range(1, 42));

TEST_F(CacheUpgradeTest, VersionOneChatCacheIsDiscardedAndEverythingElseKept)
{
    writeLegacyCache(path(), 1);
    {
        RawCache raw(path());
        raw.exec(QStringLiteral("INSERT INTO messages(id, chat_id, body, sent) VALUES ('m1', 'c1', 'hi', 5);"
                                "INSERT INTO chats(id, account_id, title) VALUES ('c1', 'a1', 'Chat');"
                                "UPDATE cursors SET last_event_id = 77;"));
    }
    ASSERT_EQ(openThroughCache(), 42);

    RawCache raw(path());
    for (const char *table : {"messages", "chats", "accounts", "contacts"})
        EXPECT_EQ(raw.column(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))),
                  QStringList{QStringLiteral("0")})
            << table;
    EXPECT_EQ(raw.column(QStringLiteral("SELECT last_event_id FROM cursors")), QStringList{QStringLiteral("77")});
    EXPECT_TRUE(
        raw.column(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'idx_messages_by_chat'")).isEmpty());
}

// Markers that tell which late steps ran: a per-chat "like_me" (emptied
// below 17), a usage row naming the task "chat" (renamed below 33), a group
// message stored with the wrong sender (repaired below 39) and the
// terminal-punctuation flag (cleared below 41).
struct LateStepsCase {
    int version;
    QString replyStyle;
    QString taskUsage;
    QString sender;
    QString punctuation;
};

void PrintTo(const LateStepsCase &c, std::ostream *out)
{
    *out << "version " << c.version;
}

class LateSteps : public CacheUpgradeTest, public ::testing::WithParamInterface<LateStepsCase>
{
};

TEST_P(LateSteps, OnlyTheStepsAboveTheStoredVersionRun)
{
    const auto &expected = GetParam();
    writeLegacyCache(path(), expected.version);
    {
        RawCache raw(path());
        raw.exec(QStringLiteral(
            R"(INSERT INTO nav_chat_states(nav_id, chat_id, reply_style) VALUES ('main', 'c1', 'like_me');
INSERT INTO ai_usage_monthly_summaries(user_id, period_start, period_end, task_usage_json)
  VALUES ('u1', 100, 200, '[{"task":"chat"}]');
INSERT INTO accounts(id, jid, own_jids_json) VALUES ('a1', 'me@s.whatsapp.net', '["me@s.whatsapp.net"]');
INSERT INTO messages(id, account_id, chat_id, timestamp, sender_jid, direction, key_participant_jid, key_from_me)
  VALUES ('m1', 'a1', 'g@g.us', 10, 'me@s.whatsapp.net', 'outgoing', 'p@s.whatsapp.net', 1);
UPDATE navs SET voice_transcription_terminal_punctuation_enabled = 1;)"));
    }
    ASSERT_EQ(openThroughCache(), 42);

    RawCache raw(path());
    EXPECT_EQ(raw.column(QStringLiteral("SELECT reply_style FROM nav_chat_states")), QStringList{expected.replyStyle});
    EXPECT_EQ(raw.column(QStringLiteral("SELECT task_usage_json FROM ai_usage_monthly_summaries")),
              QStringList{expected.taskUsage});
    EXPECT_EQ(raw.column(QStringLiteral("SELECT sender_jid FROM messages")), QStringList{expected.sender});
    EXPECT_EQ(raw.column(QStringLiteral("SELECT voice_transcription_terminal_punctuation_enabled FROM navs")),
              QStringList{expected.punctuation});
}

INSTANTIATE_TEST_SUITE_P(
    Versions, LateSteps,
    ::testing::Values(LateStepsCase{37, "like_me", R"([{"task":"chat"}])", "p@s.whatsapp.net", "0"},
                      LateStepsCase{38, "like_me", R"([{"task":"chat"}])", "p@s.whatsapp.net", "0"},
                      LateStepsCase{39, "like_me", R"([{"task":"chat"}])", "me@s.whatsapp.net", "0"},
                      LateStepsCase{40, "like_me", R"([{"task":"chat"}])", "me@s.whatsapp.net", "0"},
                      LateStepsCase{41, "like_me", R"([{"task":"chat"}])", "me@s.whatsapp.net", "1"}));

// The file the app keeps is page-encrypted: a version-41 file of it, with a
// draft, gains the mark column and keeps the draft; a program of version 41
// that sets the version back over the new column leaves a file the next
// opening takes as it is.
TEST_F(CacheUpgradeTest, AnEncryptedFileOfVersion41KeepsItsDraftsAndGainsTheSendMarks)
{
    nuvraChatCipherSetKdfIterationsForTesting(16);
    NuvraChatDbServer::Options encrypted;
    encrypted.path = path();
    encrypted.vfs = cacheCipherVfs();
    encrypted.setup = [](NuvraChatSqliteConnection &connection) {
        nuvra_chat::detail::configureEncryptedSqlite(connection, QStringLiteral("ladder-passphrase"));
    };
    const auto readBack = [&] {
        NuvraChatLocalDb db(NuvraChatDbServer::start(encrypted));
        const auto rows = runTask(db.customSelect(
            QStringLiteral("SELECT (SELECT user_version FROM pragma_user_version) AS version, chat_id || '|' || "
                           "composer_draft || '|' || composer_unconfirmed_sends AS state FROM nav_chat_states")));
        QStringList seen;
        for (const auto &row : rows)
            seen << QString::number(row.readInt(QStringLiteral("version"))) + QLatin1Char(' ') +
                        row.readString(QStringLiteral("state"));
        return seen;
    };
    {
        NuvraChatLocalDb made(NuvraChatDbServer::start(encrypted));
        runTask(made.customStatement(QStringLiteral(
            "INSERT INTO nav_chat_states(nav_id, chat_id, composer_draft) VALUES ('main', 'c1', 'Kept draft')")));
        runTask(
            made.customStatement(QStringLiteral("ALTER TABLE nav_chat_states DROP COLUMN composer_unconfirmed_sends")));
        runTask(made.customStatement(QStringLiteral("PRAGMA user_version = 41")));
    }
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_FALSE(file.read(16).startsWith("SQLite format 3")) << "the file is not encrypted";
    }
    EXPECT_EQ(readBack(), QStringList{QStringLiteral("42 c1|Kept draft|")});

    {
        NuvraChatLocalDb db(NuvraChatDbServer::start(encrypted));
        runTask(db.customStatement(
            QStringLiteral("UPDATE nav_chat_states SET composer_unconfirmed_sends = '[{\"text\":\"Kept draft\"}]'")));
        runTask(db.customStatement(QStringLiteral("PRAGMA user_version = 41")));
    }
    EXPECT_EQ(readBack(), QStringList{QStringLiteral(R"(42 c1|Kept draft|[{"text":"Kept draft"}])")});
}

TEST_F(CacheUpgradeTest, AVersionAboveTheCurrentOneRunsNoStepAndIsSetBack)
{
    QFile::copy(currentSchemaFile(), path());
    {
        RawCache raw(path());
        raw.exec(QStringLiteral("UPDATE navs SET voice_transcription_terminal_punctuation_enabled = 1, ai_mode = "
                                "'table'; PRAGMA user_version = 45;"));
    }
    ASSERT_EQ(openThroughCache(), 42);
    RawCache raw(path());
    EXPECT_EQ(raw.column(QStringLiteral(
                  "SELECT ai_mode || ' ' || voice_transcription_terminal_punctuation_enabled FROM navs")),
              QStringList{QStringLiteral("table 1")});
}

// A failure anywhere in the ladder leaves the file exactly as it was, at
// its old version; once the cause is gone the next opening upgrades it.
struct InterruptionCase {
    const char *name;
    int version;
    // Makes one statement of the ladder fail.
    const char *trap;
    // Data the trap needs to spring.
    const char *data;
};

void PrintTo(const InterruptionCase &c, std::ostream *out)
{
    *out << c.name << " from version " << c.version;
}

class InterruptedUpgrade : public CacheUpgradeTest, public ::testing::WithParamInterface<InterruptionCase>
{
};

TEST_P(InterruptedUpgrade, LeavesTheOldVersionAndDataAndCompletesOnTheNextOpening)
{
    const auto &point = GetParam();
    writeLegacyCache(path(), point.version);
    QStringList schemaBefore;
    QStringList dataBefore;
    {
        RawCache raw(path());
        raw.exec(QString::fromLatin1(point.data));
        raw.exec(QString::fromLatin1(point.trap));
        schemaBefore = raw.schema();
        dataBefore = raw.data();
    }

    {
        NuvraChatLocalDb db(NuvraChatDbServer::start({path(), {}, {}}));
        EXPECT_THAT([&] { runTask(db.customSelect(QStringLiteral("SELECT 1"))); },
                    ::testing::ThrowsMessage<NuvraChatSqliteError>(::testing::HasSubstr("upgrade trap")));
        // The connection keeps its failed opening.
        EXPECT_THROW(runTask(db.customSelect(QStringLiteral("SELECT 1"))), NuvraChatSqliteError);
    }
    {
        RawCache raw(path());
        EXPECT_EQ(raw.userVersion(), point.version);
        EXPECT_EQ(raw.schema(), schemaBefore);
        EXPECT_EQ(raw.data(), dataBefore);
        raw.exec(QStringLiteral("DROP TRIGGER upgrade_trap"));
    }

    EXPECT_EQ(openThroughCache(), 42);
    EXPECT_EQ(RawCache(path()).schema(), RawCache(currentSchemaFile()).schema());
}

INSTANTIATE_TEST_SUITE_P(
    Points, InterruptedUpgrade,
    ::testing::Values(
        // The last step fails, after the context-window rebuild renamed and
        // dropped tables and many steps added tables and columns.
        InterruptionCase{"LastStep", 15,
                         "CREATE TRIGGER upgrade_trap BEFORE UPDATE ON navs BEGIN SELECT RAISE(ABORT, 'upgrade "
                         "trap'); END;",
                         "INSERT INTO nav_chat_states(nav_id, chat_id, ai_context_window) VALUES ('main', 'c1', "
                         "'recent10');"},
        // The group repair fails after the routine fold dropped the legacy
        // routine table.
        InterruptionCase{
            "GroupRepair", 30,
            "CREATE TRIGGER upgrade_trap BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'upgrade trap'); END;",
            "INSERT INTO accounts(id, jid) VALUES ('a1', 'me@s.whatsapp.net');"
            "INSERT INTO messages(id, account_id, chat_id, timestamp, key_participant_jid) VALUES ('m1', 'a1', "
            "'g@g.us', 10, 'p@s.whatsapp.net');"
            "INSERT INTO ai_workbench_messages(id, chat_id, mode, role) VALUES ('w1', 'c1', 'routine', 'user');"
            "INSERT INTO ai_routines(id, chat_id, created_from_ai_message_id) VALUES ('r1', 'c1', 'w1');"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_cache_upgrade
