#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QTemporaryDir>

#include <string>
#include <typeinfo>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_upsert_rows
{
using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

// One row of a case: its id, and what it gives beside the required columns.
struct RowPlan {
    QString id;
    std::optional<QString> text;
    std::optional<QString> sender;
    bool withoutChat = false; // fails the layer's own check
};

struct UpsertCase {
    const char *name;
    std::vector<RowPlan> stored; // written before, one by one
    std::vector<RowPlan> rows;   // the rows under test
    // Rows of the file afterwards: guards the comparison from passing on
    // two empty files.
    std::size_t expectedRows;
    bool fails = false;
};

RowPlan planRow(const QString &id, std::optional<QString> text = std::nullopt,
             std::optional<QString> sender = std::nullopt)
{
    return {id, std::move(text), std::move(sender), false};
}

CacheMessagesCompanion rowOf(const RowPlan &plan)
{
    static const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1740830400);
    auto row = CacheMessagesCompanion::insert(plan.id, QStringLiteral("default"), QStringLiteral("c1"), stamp);
    if (plan.withoutChat)
        row.chatId = decltype(row.chatId)::absent();
    if (plan.text)
        row.messageText = *plan.text;
    if (plan.sender)
        row.senderJid = *plan.sender;
    return row;
}

std::vector<RowPlan> numbered(const QString &prefix, int from, int to, std::optional<QString> text = std::nullopt)
{
    std::vector<RowPlan> rows;
    for (int i = from; i < to; ++i)
        rows.push_back(
            {prefix + QString::number(i), text ? std::optional(*text + QString::number(i)) : std::nullopt, {}, false});
    return rows;
}

std::vector<RowPlan> joined(std::vector<RowPlan> a, const std::vector<RowPlan> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The file's rows, rowids included, and the error the writes ended with.
struct Outcome {
    std::vector<std::string> rows;
    std::string error;
};

std::string textOf(const SqlValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return "'" + text->toStdString() + "'";
    if (const auto *integer = std::get_if<qint64>(&value))
        return std::to_string(*integer);
    if (const auto *real = std::get_if<double>(&value))
        return std::to_string(*real);
    return "NULL";
}

// Writes the case into a cache file of its own, one upsert a row or all of
// them in one call, in a transaction that keeps what was written before a
// failure.
Outcome upsertInto(const QString &path, const UpsertCase &c, bool together)
{
    NuvraChatLocalDb db(NuvraChatDbServer::start({path, {}, {}}));
    // A row SQLite itself refuses in the middle of a statement.
    runTask(db.customStatement(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                                              "WHEN NEW.id = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    for (const RowPlan &plan : c.stored)
        runTask(db.insertOnConflictUpdate(db.cacheMessages, rowOf(plan)));
    std::vector<CacheMessagesCompanion> rows;
    for (const RowPlan &plan : c.rows)
        rows.push_back(rowOf(plan));
    Outcome out;
    runTask(db.transaction([&](NuvraChatDbSession &session) {
        out.error.clear();
        try {
            if (together) {
                session.insertAllOnConflictUpdate(db.cacheMessages, rows);
            } else {
                for (const auto &row : rows)
                    session.insertOnConflictUpdate(db.cacheMessages, row);
            }
        } catch (const std::exception &error) {
            out.error = std::string(typeid(error).name()) + ": " + error.what();
        }
    }));
    for (const QueryRow &row :
         runTask(db.customSelect(QStringLiteral("SELECT rowid, * FROM messages ORDER BY rowid")))) {
        std::string line;
        for (const SqlValue &value : row.values())
            line += textOf(value) + " ";
        out.rows.push_back(line);
    }
    return out;
}

TEST(UpsertRowsTest, TogetherTheFileEndsAsWithOneUpsertARow)
{
    const std::size_t statement = NuvraChatDbSession::upsertRowsPerStatement;
    const int many = int(2 * statement + 7); // full statements, then halves
    std::vector<RowPlan> failing = numbered(QStringLiteral("f"), 0, int(statement) + 5, QStringLiteral("t"));
    failing[statement + 2].withoutChat = true;
    std::vector<RowPlan> refused = numbered(QStringLiteral("r"), 0, int(statement) + 5, QStringLiteral("t"));
    refused[statement / 2].id = QStringLiteral("refused");
    const std::vector<UpsertCase> cases = {
        {"new rows", {}, numbered(QStringLiteral("m"), 0, many, QStringLiteral("text ")), std::size_t(many)},
        {"existing rows, and new ones", numbered(QStringLiteral("m"), 0, 20, QStringLiteral("old ")),
         numbered(QStringLiteral("m"), 10, 50, QStringLiteral("new ")), 50},
        {"a key twice in one statement, the second copy with other columns",
         {},
         joined(numbered(QStringLiteral("m"), 0, 5, QStringLiteral("first ")),
                {planRow(QStringLiteral("m2"), QStringLiteral("second"), std::nullopt),
                 planRow(QStringLiteral("m3"), std::nullopt, QStringLiteral("s@x")),
                 planRow(QStringLiteral("m2"), QStringLiteral("third"), std::nullopt)}),
         5},
        {"a key twice among many rows of the same columns", numbered(QStringLiteral("m"), 0, 3, QStringLiteral("old ")),
         joined(numbered(QStringLiteral("m"), 0, many, QStringLiteral("a ")),
                numbered(QStringLiteral("m"), 1, many / 2, QStringLiteral("b "))),
         std::size_t(many)},
        {"runs of different present columns",
         {},
         {planRow(QStringLiteral("a"), QStringLiteral("x")), planRow(QStringLiteral("b")), planRow(QStringLiteral("c")),
          planRow(QStringLiteral("d"), QStringLiteral("y"), QStringLiteral("s@x")),
          planRow(QStringLiteral("e"), QStringLiteral("z")), planRow(QStringLiteral("b"), QStringLiteral("w"))},
         5},
        {"a row failing the check: the rows before it are written", {}, failing, statement + 2, true},
        {"a row SQLite refuses inside a statement: the rows before it are written",
         numbered(QStringLiteral("r"), 0, 4, QStringLiteral("old ")), refused, statement / 2, true},
        {"no rows", numbered(QStringLiteral("m"), 0, 2), {}, 2},
    };
    for (const UpsertCase &c : cases) {
        QTemporaryDir dir;
        const Outcome one = upsertInto(dir.filePath(QStringLiteral("one.sqlite")), c, false);
        const Outcome together = upsertInto(dir.filePath(QStringLiteral("together.sqlite")), c, true);
        EXPECT_EQ(together.rows, one.rows) << c.name;
        EXPECT_EQ(together.error, one.error) << c.name;
        EXPECT_EQ(together.rows.size(), c.expectedRows) << c.name;
        // The failing cases fail, the others do not.
        EXPECT_EQ(!together.error.empty(), c.fails) << c.name << ": " << together.error;
    }
}

} // namespace
} // namespace test_upsert_rows
