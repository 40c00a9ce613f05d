/*
 * Prepares routine tests by writing straight to the workbench tables, with each helper finishing
 * its database task before it returns. A routine lives on a user turn and shares its id, so
 * addDueRoutine() first adds the turn, and setDueAt() and runsOf() find their rows by that id.
 */
#include "routines_fixture.h"

#include "support/nuvra_chat_test_support.h"

namespace nuvra_chat::testing
{

void RoutinesTest::SetUp()
{
    useClock = std::make_unique<ScopedClock>(clock);
    AiDataTest::SetUp();
    routines = std::make_unique<NuvraChatRoutineRepository>(*db);
}

// Undoes SetUp() in reverse: the repository works on *db, so it goes before the base class tears
// down, and the clock override stays until that is over.
void RoutinesTest::TearDown()
{
    routines.reset();
    AiDataTest::TearDown();
    useClock.reset();
}

void RoutinesTest::addTurn(const QString &id, const QString &chatId, const QString &role, const QDateTime &createdAt,
                           const QString &mode)
{
    auto row = AiWorkbenchMessagesCompanion::insert(id, chatId, mode, role);
    row.createdAt = createdAt;
    row.updatedAt = createdAt;
    runTask(db->insert(db->aiWorkbenchMessages, row));
}

AiWorkbenchMessage RoutinesTest::turn(const QString &id)
{
    return runTask(db->getSingle(sql::select(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals(id))));
}

NuvraChatRoutine RoutinesTest::addDueRoutine(const QString &id, const QString &chatId, const QDateTime &dueAt,
                                             NuvraChatRoutineConfig config)
{
    addTurn(id, chatId, QStringLiteral("user"), clock.now().addDays(-1));
    runTask(routines->saveRoutine({id, true, config}));
    // Set after saveRoutine(), so the given time is the one stored, whatever the save wrote.
    setDueAt(id, dueAt);
    return *runTask(routines->loadRoutine(id));
}

void RoutinesTest::setDueAt(const QString &routineId, const QDateTime &dueAt)
{
    AiWorkbenchMessagesCompanion due;
    due.routineNextDueAt = std::optional<QDateTime>(dueAt);
    runTask(db->write(sql::update(db->aiWorkbenchMessages).where(db->aiWorkbenchMessages.id.equals(routineId)), due));
}

std::vector<AiRoutineRun> RoutinesTest::runsOf(const QString &routineId)
{
    return runTask(db->get(sql::select(db->aiRoutineRuns)
                               .where(db->aiRoutineRuns.routineId.equals(routineId))
                               .orderBy({OrderingTerm{QStringLiteral("rowid")}})));
}

} // namespace nuvra_chat::testing
