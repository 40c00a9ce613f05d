#pragma once

#include "ai_data/ai_data_fixture.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"

#include <memory>
#include <optional>

namespace nuvra_chat::testing
{

// A real encrypted cache, a routine repository over it and a clock that
// moves only when told.
class RoutinesTest : public AiDataTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A workbench turn.
    void addTurn(const QString &id, const QString &chatId, const QString &role, const QDateTime &createdAt,
                 const QString &mode = QStringLiteral("general"));
    AiWorkbenchMessage turn(const QString &id);
    // A routine on a new user turn, due at the given time (daily at 09:00).
    NuvraChatRoutine addDueRoutine(const QString &id, const QString &chatId, const QDateTime &dueAt,
                                   NuvraChatRoutineConfig config = {});
    // Shifts the stored due time of a routine.
    void setDueAt(const QString &routineId, const QDateTime &dueAt);
    std::vector<AiRoutineRun> runsOf(const QString &routineId);

    ManualClock clock{QDateTime(QDate(2024, 3, 13), QTime(12, 0), Qt::LocalTime)};
    std::unique_ptr<ScopedClock> useClock;
    std::unique_ptr<NuvraChatRoutineRepository> routines;
};

} // namespace nuvra_chat::testing
