#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "database/cache/nuvra_chat_cache_chat_tables.h"
#include "nuvra_chat_routine_model.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace nuvra_chat
{

class NuvraChatAiApi;
class NuvraChatLocalAiContextSource;
class NuvraChatLocalDb;
class NuvraChatNavRepository;
class NuvraChatRoutineRepository;
class NuvraChatTableRepository;

// Runs one routine from start to end: optionally checks that the chat's
// local data is fresh, records a run, builds the AI request the workbench
// would build by hand, writes the run's user and assistant turns into the
// workbench log, calls the AI, stores the usage, any table proposal and the
// result, and ends the run as completed or failed, scheduling a retry for a
// passing network failure. Keeps no lock: callers run one pass at a time.
// Everything it is given must outlive it.
class NuvraChatRoutineRunner
{
public:
    // Awaited before a checked run, with the routine (the app brings the
    // chat's newest messages into the cache there). Its failures are the
    // hook's own business: it should swallow them.
    using BeforeRunHook = std::function<QCoro::Task<>(NuvraChatRoutine)>;

    NuvraChatRoutineRunner(NuvraChatLocalDb &db, NuvraChatRoutineRepository &routines, NuvraChatTableRepository &tables,
                           NuvraChatAiApi &ai, BeforeRunHook beforeRun = {});
    ~NuvraChatRoutineRunner();
    NuvraChatRoutineRunner(const NuvraChatRoutineRunner &) = delete;
    NuvraChatRoutineRunner &operator=(const NuvraChatRoutineRunner &) = delete;

    // A "background" run whose check fails records nothing and leaves the
    // routine due (the result's leftDue); any other failed check ends as a
    // needs_attention run. Failures of the check and of recording the run
    // propagate; every later failure ends the run as failed and comes back
    // as a result that is not ok. trigger: "startup", "foreground",
    // "resume", "notification", "manual" or "background".
    QCoro::Task<NuvraChatRoutineRunResult> runRoutine(NuvraChatRoutine routine, bool checkFirst, QString trigger);

private:
    struct RoutineRequest {
        NuvraChatAiRequest request;
        bool tableFound = false; // the configured table still exists
    };
    QCoro::Task<RoutineRequest> requestForRoutine(NuvraChatRoutine routine);
    NuvraChatNavRepository &navRepository();
    NuvraChatLocalAiContextSource &contextSource();
    QString newMessageId();

    NuvraChatLocalDb &m_db;
    NuvraChatRoutineRepository &m_routines;
    NuvraChatTableRepository &m_tables;
    NuvraChatAiApi &m_ai;
    BeforeRunHook m_beforeRun;
    std::unique_ptr<NuvraChatNavRepository> m_navRepository;
    std::unique_ptr<NuvraChatLocalAiContextSource> m_contextSource;
    qint64 m_messageCounter = 0;
};

namespace detail
{

// The user-facing text of a failed run: addresses, key mentions, the word
// model and model-like names replaced, on one line.
QString routineFailureDetail(const QString &errorText);
// The ids of the routines any runner of this process is running now (main
// thread only).
QSet<QString> routinesRunningHere();
// "Normal", "Warm", "Formal", "Firm", "Bilingual", else "Like me".
QString routineReplyStyleLabel(const QString &style);
// A cached message as the AI sees it in a routine's request: its local
// time written "2024-03-05 09:07" with the zone "CET UTC+01:00".
NuvraChatAiMessageContext routineMessageContext(const CachedMessage &message);

} // namespace detail

} // namespace nuvra_chat
