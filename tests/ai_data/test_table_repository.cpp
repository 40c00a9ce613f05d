// Maintained tables and table proposals in a real encrypted cache.

#include "ai_data_fixture.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QObject>
#include <QRegularExpression>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_table_repository
{
using namespace nuvra_chat;
using nuvra_chat::testing::local;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;
using ::testing::ElementsAre;

namespace
{

const QString chatA = QStringLiteral("a@s.whatsapp.net");
const QString chatB = QStringLiteral("b@s.whatsapp.net");

Json proposalReply(const char *proposal)
{
    return parseNuvraChatTableProposalPayload(
               parseJson(std::string_view(std::string(R"({"table_proposal":)") + proposal + "}")))
        .payload;
}

Json updateOperations(const char *operations)
{
    return proposalReply((std::string(R"({"kind":"update_table","operations":)") + operations + "}").c_str());
}

QStringList keysOf(const NuvraChatMaintainedTable &table)
{
    QStringList keys;
    for (const auto &column : table.columns)
        keys << column.key;
    return keys;
}

QStringList rowKeysOf(const NuvraChatMaintainedTable &table)
{
    QStringList keys;
    for (const auto &row : table.rows)
        keys << row.rowKey;
    return keys;
}

class TableRepository : public nuvra_chat::testing::AiDataTest
{
protected:
    void SetUp() override
    {
        AiDataTest::SetUp();
        repository = std::make_unique<NuvraChatTableRepository>(*db);
    }

    // A table "Tasks" with owner, due_date, status and rows r1, r2.
    NuvraChatMaintainedTable tasks(const QString &chatId = chatA)
    {
        return runTask(repository->createTableWithColumns(
            chatId, {{"owner", "Owner", 0}, {"", "Due Date", 1000}, {"status", "", 2000}},
            QStringLiteral(" Open work "), QStringLiteral(" Tasks "),
            {{"r1", {{"owner", "Ann"}, {"due_date", "Fri"}}, 0}, {"r2", {{"owner", "Bo"}, {"status", "done"}}, 1000}}));
    }

    QString proposalStatus(const QString &id)
    {
        return runTask(db->getSingle(sql::select(db->aiTableProposals).where(db->aiTableProposals.id.equals(id))))
            .status;
    }

    std::vector<AiTableColumn> storedColumns(const QString &tableId)
    {
        return runTask(db->get(sql::select(db->aiTableColumns)
                                   .where(db->aiTableColumns.tableId.equals(tableId))
                                   .orderBy({db->aiTableColumns.columnKey.asc()})));
    }

    std::unique_ptr<NuvraChatTableRepository> repository;
};

} // namespace

TEST_F(TableRepository, IdentifiersCountUpAcrossTablesAndProposals)
{
    ManualClock clock(local(2024, 5, 1, 9));
    ScopedClock useClock(clock);
    const qint64 micros = clock.nowMicros();
    const auto table = tasks();
    const auto first =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::createTable, Json::object(), QString()));
    const auto second =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable, Json::object(), table.id));
    EXPECT_EQ(table.id, QStringLiteral("table-%1-1").arg(micros));
    EXPECT_EQ(first, (NuvraChatTableProposal{QStringLiteral("proposal-%1-2").arg(micros), "create_table"}));
    EXPECT_EQ(second, (NuvraChatTableProposal{QStringLiteral("proposal-%1-3").arg(micros), "update_table"}));
}

TEST_F(TableRepository, ACreatedTableLoadsWithNormalizedKeysInPositionOrder)
{
    ManualClock clock(local(2024, 5, 1, 9));
    ScopedClock useClock(clock);
    const auto table = tasks();
    EXPECT_EQ(table.chatId, chatA);
    EXPECT_EQ(table.name, QStringLiteral("Tasks"));
    EXPECT_EQ(table.description, QStringLiteral("Open work"));
    EXPECT_EQ(table.selectedAt, local(2024, 5, 1, 9));
    EXPECT_EQ(table.columns, (QList<NuvraChatTableColumn>{
                                 {"owner", "Owner", 0}, {"due_date", "Due Date", 1000}, {"status", "status", 2000}}));
    ASSERT_EQ(table.rows.size(), 2);
    EXPECT_EQ(table.rows[0].cells, (NuvraChatOrderedTextMap{{"owner", "Ann"}, {"due_date", "Fri"}}));
    EXPECT_EQ(runTask(repository->loadTable(table.id)), table);
    EXPECT_EQ(runTask(repository->loadTable(QStringLiteral("nope"))), std::nullopt);

    const auto untitled =
        runTask(repository->createTableWithColumns(chatA, {{"", "  ", 0}}, {}, QStringLiteral("  "), {}));
    EXPECT_EQ(untitled.name, QStringLiteral("Untitled table"));
    EXPECT_TRUE(untitled.columns.isEmpty()) << "a column without key or label is skipped";
}

TEST_F(TableRepository, SavingMarksWhatIsGoneDeletedAndAReturningKeyLivesAgain)
{
    const auto table = tasks();
    auto snapshot = table.toSnapshot();
    snapshot.name = QStringLiteral("  ");
    snapshot.columns.removeFirst(); // owner
    auto saved = runTask(repository->saveTableSnapshot(snapshot, table.id));
    EXPECT_EQ(saved.name, QStringLiteral("Untitled table"));
    EXPECT_THAT(keysOf(saved), ElementsAre("due_date", "status"));
    // The owner cells stay stored but never load without their column.
    EXPECT_EQ(saved.rows[0].cells, (NuvraChatOrderedTextMap{{"due_date", "Fri"}}));
    const auto stored = storedColumns(table.id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].columnKey, QStringLiteral("owner"));
    EXPECT_TRUE(stored[1].isDeleted);

    snapshot.columns.append({"owner", "Assignee", 3000});
    saved = runTask(repository->saveTableSnapshot(snapshot, table.id));
    EXPECT_EQ(saved.columns.last(), (NuvraChatTableColumn{"owner", "Assignee", 3000}));
    EXPECT_EQ(saved.rows[0].cells.value("owner"), QStringLiteral("Ann"));

    snapshot.rows.clear();
    saved = runTask(repository->saveTableSnapshot(snapshot, table.id));
    EXPECT_TRUE(saved.rows.isEmpty());
    snapshot.rows = table.toSnapshot().rows;
    snapshot.columns.clear();
    saved = runTask(repository->saveTableSnapshot(snapshot, table.id));
    EXPECT_TRUE(saved.columns.isEmpty());
    ASSERT_EQ(saved.rows.size(), 2) << "the rows came back";
    EXPECT_TRUE(saved.rows[0].cells.isEmpty());
    EXPECT_TRUE(saved.rows[1].cells.isEmpty());
}

TEST_F(TableRepository, SavingAKeyInAnotherSpellingKeepsTheColumnLive)
{
    const auto table = tasks();
    auto snapshot = table.toSnapshot();
    snapshot.columns[1].key = QStringLiteral(" Due Date ");
    const auto saved = runTask(repository->saveTableSnapshot(snapshot, table.id));
    EXPECT_THAT(keysOf(saved), ElementsAre("owner", "due_date", "status"));
}

TEST_F(TableRepository, SavingAMissingTableFailsAndWritesNothing)
{
    NuvraChatTableSnapshot snapshot;
    snapshot.columns = {{"a", "A", 0}};
    try {
        runTask(repository->saveTableSnapshot(snapshot, QStringLiteral("ghost")));
        FAIL() << "no failure";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Cannot save missing maintained table ghost"));
    }
    EXPECT_TRUE(storedColumns(QStringLiteral("ghost")).empty());
}

TEST_F(TableRepository, SelectingMarksOneTableOfTheChat)
{
    const auto first = tasks();
    const auto second = tasks();
    const auto elsewhere = tasks(chatB);
    runTask(repository->selectTable(chatA, first.id));
    auto inventory = runTask(repository->loadTableInventoryForChat(chatA));
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_TRUE(inventory[0].selectedAt.has_value());
    EXPECT_FALSE(inventory[1].selectedAt.has_value());
    EXPECT_TRUE(runTask(repository->loadTable(elsewhere.id))->selectedAt.has_value()) << "other chats keep theirs";

    // A table of another chat is not selected through this chat.
    runTask(repository->selectTable(chatA, elsewhere.id));
    inventory = runTask(repository->loadTableInventoryForChat(chatA));
    EXPECT_FALSE(inventory[0].selectedAt.has_value());
    EXPECT_FALSE(inventory[1].selectedAt.has_value());
}

TEST_F(TableRepository, DeletingRemovesEverythingOfTheTableAndClearsEverySelectionOfIt)
{
    const auto table = tasks();
    const auto kept = tasks();
    runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable, Json::object(), table.id));
    for (const QString &chat : {chatA, chatB}) {
        auto state = NavChatStatesCompanion::insert(QStringLiteral("main"), chat);
        state.selectedTableId = std::optional<QString>(table.id);
        state.selectedTableProposalId = std::optional<QString>(QStringLiteral("p"));
        state.selectedTableExplanationArtifactId = std::optional<QString>(QStringLiteral("x"));
        state.selectedSummaryArtifactId = std::optional<QString>(QStringLiteral("s"));
        runTask(db->insert(db->navChatStates, state));
    }

    runTask(repository->deleteTable(QStringLiteral("  ")));
    EXPECT_TRUE(runTask(repository->loadTable(table.id)).has_value());

    runTask(repository->deleteTable(QStringLiteral(" ") + table.id));
    EXPECT_FALSE(runTask(repository->loadTable(table.id)).has_value());
    EXPECT_TRUE(runTask(repository->loadTable(kept.id)).has_value());
    EXPECT_TRUE(storedColumns(table.id).empty());
    EXPECT_TRUE(runTask(db->get(sql::select(db->aiTableRows).where(db->aiTableRows.tableId.equals(table.id)))).empty());
    EXPECT_TRUE(runTask(db->get(sql::select(db->aiTableProposals).where(db->aiTableProposals.tableId.equals(table.id))))
                    .empty());
    for (const auto &state : runTask(db->get(sql::select(db->navChatStates)))) {
        EXPECT_EQ(state.selectedTableId, std::nullopt);
        EXPECT_EQ(state.selectedTableProposalId, std::nullopt);
        EXPECT_EQ(state.selectedTableExplanationArtifactId, std::nullopt);
        EXPECT_EQ(state.selectedSummaryArtifactId, QStringLiteral("s")) << "other selections stay";
    }
}

TEST_F(TableRepository, TheInventoryWatchFollowsCreatesSelectsAndDeletes)
{
    QObject context;
    std::vector<std::vector<NuvraChatTableInventoryItem>> values;
    Subscription watch = repository->watchTableInventoryForChat(chatA).listen(
        &context, [&](const std::vector<NuvraChatTableInventoryItem> &items) { values.push_back(items); });
    ASSERT_TRUE(waitUntil([&] { return !values.empty(); }));
    EXPECT_TRUE(values.back().empty());

    const auto first = tasks();
    const auto second = tasks();
    ASSERT_TRUE(waitUntil([&] { return values.back().size() == 2; }));
    EXPECT_EQ(values.back()[0].id, first.id);
    EXPECT_EQ(values.back()[1].name, QStringLiteral("Tasks"));

    runTask(repository->selectTable(chatA, second.id));
    ASSERT_TRUE(waitUntil([&] { return !values.back()[0].selectedAt.has_value(); }));
    EXPECT_TRUE(values.back()[1].selectedAt.has_value());

    runTask(repository->deleteTable(first.id));
    ASSERT_TRUE(waitUntil([&] { return values.back().size() == 1; }));
    EXPECT_EQ(values.back()[0].id, second.id);
}

TEST_F(TableRepository, CancellingEndsOnlyPendingProposals)
{
    const auto table = tasks();
    const auto cancelled =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable,
                                         updateOperations(R"([{"type":"set_table_name","value":"Jobs"}])"), table.id));
    runTask(repository->cancelProposal(cancelled.id));
    EXPECT_EQ(proposalStatus(cancelled.id), QStringLiteral("cancelled"));
    EXPECT_EQ(runTask(repository->applyProposal(cancelled.id)), NuvraChatTableRepository::ApplyOutcome::notPending);
    EXPECT_EQ(runTask(repository->loadTable(table.id))->name, QStringLiteral("Tasks"));

    const auto applied =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable,
                                         updateOperations(R"([{"type":"set_table_name","value":"Jobs"}])"), table.id));
    EXPECT_EQ(runTask(repository->applyProposal(applied.id)), NuvraChatTableRepository::ApplyOutcome::applied);
    runTask(repository->cancelProposal(applied.id));
    EXPECT_EQ(proposalStatus(applied.id), QStringLiteral("applied"));
}

TEST_F(TableRepository, AnUpdateProposalAppliesOnceAtTheAskedPositions)
{
    ManualClock clock(local(2024, 5, 1, 9));
    ScopedClock useClock(clock);
    const auto table = tasks();
    const Json payload = updateOperations(R"([
        {"type":"add_column","label":"Priority","after_column_key":"owner"},
        {"type":"add_row","row_key":"r0","cells":{"Owner":"Cy","Priority":"high"},"to_start":true},
        {"type":"set_cell","row_key":"r2","column_key":"Due Date","value":"Mon"},
        {"type":"move_row","row_key":"r1","to_end":"yes"}])");
    const auto proposal =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable, payload, table.id));
    const auto stored =
        runTask(db->getSingle(sql::select(db->aiTableProposals).where(db->aiTableProposals.id.equals(proposal.id))));
    EXPECT_EQ(parseJson(stored.payloadJson), payload);
    EXPECT_EQ(stored.status, QStringLiteral("pending"));

    clock.advanceMillis(60'000);
    EXPECT_EQ(runTask(repository->applyProposal(proposal.id)), NuvraChatTableRepository::ApplyOutcome::applied);
    const auto after = *runTask(repository->loadTable(table.id));
    EXPECT_EQ(after.columns[1], (NuvraChatTableColumn{"priority", "Priority", 500}));
    EXPECT_THAT(rowKeysOf(after), ElementsAre("r0", "r2", "r1"));
    EXPECT_EQ(after.rows[0].position, -1000);
    EXPECT_EQ(after.rows[0].cells, (NuvraChatOrderedTextMap{{"owner", "Cy"}, {"priority", "high"}}));
    EXPECT_EQ(after.rows[1].cells.value("due_date"), QStringLiteral("Mon"));
    EXPECT_EQ(after.rows[2].position, 2000);
    const auto applied =
        runTask(db->getSingle(sql::select(db->aiTableProposals).where(db->aiTableProposals.id.equals(proposal.id))));
    EXPECT_EQ(applied.status, QStringLiteral("applied"));
    EXPECT_EQ(applied.appliedAt, local(2024, 5, 1, 9, 1));
    EXPECT_EQ(runTask(db->getSingle(sql::select(db->aiTables).where(db->aiTables.id.equals(table.id)))).updatedAt,
              local(2024, 5, 1, 9, 1));

    // Applied is final: a second apply changes nothing.
    EXPECT_EQ(runTask(repository->applyProposal(proposal.id)), NuvraChatTableRepository::ApplyOutcome::notPending);
    EXPECT_EQ(*runTask(repository->loadTable(table.id)), after);
}

TEST_F(TableRepository, ADestructiveProposalWaitsForTheSecondConfirmation)
{
    const auto table = tasks();
    const auto proposal =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable,
                                         updateOperations(R"([{"type":"delete_row","row_key":"r1"}])"), table.id));
    try {
        runTask(repository->applyProposal(proposal.id));
        FAIL() << "applied without confirmation";
    } catch (const NuvraChatTableDestructiveConfirmationRequired &error) {
        EXPECT_EQ(error.proposalId(), proposal.id);
        EXPECT_EQ(error.message(), "Second confirmation required for destructive table proposal " + proposal.id);
    }
    EXPECT_EQ(proposalStatus(proposal.id), QStringLiteral("pending"));
    EXPECT_EQ(runTask(repository->loadTable(table.id))->rows.size(), 2);

    EXPECT_EQ(runTask(repository->applyProposal(proposal.id, /*confirmDestructive=*/true)),
              NuvraChatTableRepository::ApplyOutcome::applied);
    EXPECT_THAT(rowKeysOf(*runTask(repository->loadTable(table.id))), ElementsAre("r2"));
    const auto rows = runTask(db->get(sql::select(db->aiTableRows).where(db->aiTableRows.rowKey.equals("r1"))));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].isDeleted) << "a deleted row is kept, marked";
}

// An update applies only as the user reviewed it: a cell it changes that was
// edited after the review is not replaced unseen.
TEST_F(TableRepository, AnUpdateAppliesOnlyOverTheTableItWasReviewedAgainst)
{
    const auto table = tasks();
    const Json payload =
        updateOperations(R"([{"type":"set_cell","row_key":"r1","column_key":"owner","value":"Ann B"}])");
    const auto reviewed = table.toSnapshot();

    // The user types into the table after the card showed "Ann -> Ann B".
    NuvraChatTableSnapshot edited = reviewed;
    edited.rows[0].cells.insert(QStringLiteral("owner"), QStringLiteral("Annie"));
    runTask(repository->saveTableSnapshot(edited, table.id));
    const auto proposal =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable, payload, table.id));
    EXPECT_EQ(runTask(repository->applyProposal(proposal.id, false, false, reviewed)),
              NuvraChatTableRepository::ApplyOutcome::changedSinceReview);
    EXPECT_EQ(proposalStatus(proposal.id), QStringLiteral("pending"));
    EXPECT_EQ(runTask(repository->loadTable(table.id))->rows[0].cells.value("owner"), QStringLiteral("Annie"));

    // Reviewed again against the table as it is now, it applies; an edit of
    // a cell it leaves alone stays as typed.
    NuvraChatTableSnapshot elsewhere = runTask(repository->loadTable(table.id))->toSnapshot();
    const auto review = elsewhere;
    elsewhere.rows[1].cells.insert(QStringLiteral("status"), QStringLiteral("late"));
    runTask(repository->saveTableSnapshot(elsewhere, table.id));
    EXPECT_EQ(runTask(repository->applyProposal(proposal.id, false, false, review)),
              NuvraChatTableRepository::ApplyOutcome::applied);
    const auto after = *runTask(repository->loadTable(table.id));
    EXPECT_EQ(after.rows[0].cells.value("owner"), QStringLiteral("Ann B"));
    EXPECT_EQ(after.rows[1].cells.value("status"), QStringLiteral("late"));
}

TEST_F(TableRepository, ACreateProposalReplacesALiveTableOnlyWhenTheUserChoseTo)
{
    const auto table = tasks();
    const Json payload = proposalReply(
        R"({"kind":"create_table","table":{"name":"Contacts"},"columns":[{"label":"Name"}],"rows":[{"row_key":"c1","cells":{"name":"Dee"}}]})");
    const auto proposal =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::createTable, payload, table.id));
    try {
        runTask(repository->applyProposal(proposal.id, /*confirmDestructive=*/true));
        FAIL() << "replaced without the choice";
    } catch (const NuvraChatTableReplaceConfirmationRequired &error) {
        EXPECT_EQ(error.tableId(), table.id);
        EXPECT_TRUE(error.message().contains(QStringLiteral("\"Tasks\""))) << error.message().toStdString();
    }
    EXPECT_EQ(*runTask(repository->loadTable(table.id)), table);
    EXPECT_EQ(proposalStatus(proposal.id), QStringLiteral("pending"));

    EXPECT_EQ(runTask(repository->applyProposal(proposal.id, false, /*replaceExisting=*/true)),
              NuvraChatTableRepository::ApplyOutcome::applied);
    const auto replaced = *runTask(repository->loadTable(table.id));
    EXPECT_EQ(replaced.name, QStringLiteral("Contacts"));
    EXPECT_THAT(keysOf(replaced), ElementsAre("name"));
    EXPECT_THAT(rowKeysOf(replaced), ElementsAre("c1"));
    EXPECT_EQ(storedColumns(table.id).size(), 4u) << "the old columns are kept, marked deleted";
}

TEST_F(TableRepository, AProposalWithoutATableStaysPendingAndOneWhoseTableWentFails)
{
    const auto withoutTable = runTask(
        repository->saveProposal(chatA, NuvraChatTableProposalKind::createTable,
                                 proposalReply(R"({"kind":"create_table","columns":[{"label":"Name"}]})"), QString()));
    EXPECT_EQ(runTask(repository->applyProposal(withoutTable.id)), NuvraChatTableRepository::ApplyOutcome::noTable);
    EXPECT_EQ(proposalStatus(withoutTable.id), QStringLiteral("pending"));

    // A run that read the table before it was deleted saves its proposal
    // after the delete.
    const auto table = tasks();
    runTask(repository->deleteTable(table.id));
    const auto orphan =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable,
                                         updateOperations(R"([{"type":"set_table_name","value":"Jobs"}])"), table.id));
    try {
        runTask(repository->applyProposal(orphan.id));
        FAIL() << "no failure";
    } catch (const NuvraChatTableProposalFailed &error) {
        EXPECT_EQ(error.proposalId(), orphan.id);
        EXPECT_EQ(userFacingMessage(error), QStringLiteral("This table proposal can no longer be applied: its table "
                                                           "was deleted."));
    }
    EXPECT_EQ(proposalStatus(orphan.id), QStringLiteral("failed"));
    EXPECT_EQ(runTask(repository->applyProposal(orphan.id)), NuvraChatTableRepository::ApplyOutcome::notPending);
}

TEST_F(TableRepository, AnApplyThatFailsPartWayLeavesTheTableAsItWas)
{
    const auto table = tasks();
    // The database refuses the second new row, after the name, a cell and
    // the first row were written.
    runTask(db->customStatement(QStringLiteral("CREATE TEMP TRIGGER refuse_row BEFORE INSERT ON ai_table_rows "
                                               "WHEN NEW.row_key = 'boom' BEGIN SELECT RAISE(ABORT, 'disk says no'); "
                                               "END")));
    const auto proposal =
        runTask(repository->saveProposal(chatA, NuvraChatTableProposalKind::updateTable, updateOperations(R"([
        {"type":"set_table_name","value":"Jobs"},
        {"type":"set_cell","row_key":"r1","column_key":"owner","value":"Zed"},
        {"type":"add_row","row_key":"fine","cells":{"owner":"Eve"}},
        {"type":"add_row","row_key":"boom","cells":{"owner":"Fay"}}])"),
                                         table.id));
    EXPECT_THROW(runTask(repository->applyProposal(proposal.id)), std::exception);
    EXPECT_EQ(*runTask(repository->loadTable(table.id)), table);
    EXPECT_EQ(proposalStatus(proposal.id), QStringLiteral("pending"));

    runTask(db->customStatement(QStringLiteral("DROP TRIGGER refuse_row")));
    EXPECT_EQ(runTask(repository->applyProposal(proposal.id)), NuvraChatTableRepository::ApplyOutcome::applied);
    EXPECT_THAT(rowKeysOf(*runTask(repository->loadTable(table.id))), ElementsAre("r1", "r2", "fine", "boom"));
}

} // namespace test_table_repository
