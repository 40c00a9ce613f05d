// The rules of the routine controls, the routine form's schedule edits and
// the usage display, without widgets.

#include "core/nuvra_chat_time.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_routine_rules.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_usage_rules.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

using namespace nuvra_chat;
using ::testing::ElementsAre;

namespace
{

// Sets only the id, the role and the series id and leaves the other fields at their defaults, so a
// test that depends on mode, status or processing has to set them itself. Without a third argument
// the turn belongs to no series.
AiConversationMessage turn(const QString &id, AiConversationRole role, const QString &routineId = {})
{
    AiConversationMessage t;
    t.id = id;
    t.role = role;
    t.routineId = routineId;
    return t;
}

// Reduces turns to their ids in list order, so an ElementsAre check on the result pins both which
// turns survive and the order they come in.
QStringList idsOf(const QList<AiConversationMessage> &turns)
{
    QStringList ids;
    for (const auto &t : turns)
        ids << t.id;
    return ids;
}

TEST(AiRoutineRules, DefaultTitleByModeAndInstruction)
{
    struct Case {
        AiWorkbenchMode mode;
        QString instruction;
        QString title;
    };
    // One unit longer than the cut of 42, so exactly the last "!" is lost. The size is asserted
    // first because an edit to the text that shortened it would leave the cut untested without any
    // failure.
    const QString long43 = QStringLiteral("Collect every open question from the chat!!");
    ASSERT_EQ(long43.size(), 43);
    // Whitespace is collapsed before the cut: " a\n\n  b\tc " becomes "a b c", and an instruction
    // of blanks counts as empty and leaves the bare mode name. The last case is also 43 units
    // long; its cut falls right after a space, which therefore stays at the end of the title.
    const QList<Case> cases = {
        {AiWorkbenchMode::summary, QStringLiteral("Weekly overview of open questions"),
         QStringLiteral("Summary: Weekly overview of open questions")},
        {AiWorkbenchMode::general, QStringLiteral("   "), QStringLiteral("Analysis")},
        {AiWorkbenchMode::reply, QStringLiteral(" a\n\n  b\tc "), QStringLiteral("Reply: a b c")},
        {AiWorkbenchMode::table, QString(), QStringLiteral("Table update")},
        // Cut to its first 42 units, no ellipsis, no trimming after the cut.
        {AiWorkbenchMode::general, long43, QStringLiteral("Analysis: ") + long43.left(42)},
        {AiWorkbenchMode::general, QStringLiteral("Collect every open question from the chat a"),
         QStringLiteral("Analysis: Collect every open question from the chat ")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(routineDefaultTitle(c.mode, c.instruction), c.title) << c.instruction.toStdString();
}

TEST(AiRoutineRules, CollapseKeepsOnlyTheLatestRunOfEachSeries)
{
    using R = AiConversationRole;
    // Neither turn carries a series id, so there is nothing to collapse and the list must come
    // back unchanged.
    const QList<AiConversationMessage> plain = {turn("u1", R::user), turn("a1", R::assistant)};
    EXPECT_EQ(collapseRoutineSeriesToLatestTurn(plain), plain);

    // Three runs of routine r, with a plain turn in between and an answer
    // of another series whose request is not in the list.
    const QList<AiConversationMessage> runs = {
        turn("r", R::user, "r"),  turn("ra", R::assistant, "r"),  turn("p", R::user),
        turn("r2", R::user, "r"), turn("r2a", R::assistant, "r"), turn("x", R::assistant, "gone"),
        turn("r3", R::user, "r"), turn("r3a", R::assistant, "r"),
    };
    // The request and answer of the first two runs go. "p" stays because it has no series, and "x"
    // stays because it is the latest of its own series even though no request for it is present.
    // The survivors keep their original order.
    EXPECT_THAT(idsOf(collapseRoutineSeriesToLatestTurn(runs)), ElementsAre("p", "x", "r3", "r3a"));
}

TEST(AiRoutineRules, AllTasksLabelAndRoutineLookup)
{
    // The number appears only from two tasks on; zero and one share the plain label.
    EXPECT_EQ(allTasksLabel(0), QStringLiteral("All tasks"));
    EXPECT_EQ(allTasksLabel(1), QStringLiteral("All tasks"));
    EXPECT_EQ(allTasksLabel(2), QStringLiteral("All 2 tasks"));

    NuvraChatRoutine a{QStringLiteral("a"), QStringLiteral("c"), true, {}, std::nullopt};
    NuvraChatRoutine b{QStringLiteral("b"), QStringLiteral("c"), false, {}, std::nullopt};
    // This turn has no series id, so the match comes from its own id: the request that a routine
    // was made from has the same id as the routine.
    EXPECT_EQ(routineForMessage(turn("a", AiConversationRole::user), {a, b})->id, QStringLiteral("a"));
    // The id "run" matches no routine, so the series id decides, after its blanks are trimmed. A
    // series id of blanks only, as in the next check, counts as none and the lookup comes back
    // empty.
    EXPECT_EQ(routineForMessage(turn("run", AiConversationRole::user, " b "), {a, b})->id, QStringLiteral("b"));
    EXPECT_FALSE(routineForMessage(turn("run", AiConversationRole::user, " "), {a, b}));
}

TEST(AiRoutineRules, RoutineControlsOnlyOnFinishedRepeatableRequests)
{
    struct Case {
        const char *name;
        AiWorkbenchMode mode;
        AiConversationStatus status;
        bool processing;
        bool assistant;
        bool hasRoutine;
        bool hasRepository;
        bool hasRunner;
        bool shown;
    };
    using M = AiWorkbenchMode;
    using S = AiConversationStatus;
    // The rows refused for mode, status, processing or role have a routine, a repository and a
    // runner, so the named condition alone explains the refusal. The last two rows differ only in
    // the routine: a missing runner hides the button when there is no routine yet, but not when
    // one exists.
    const QList<Case> cases = {
        {"summary request", M::summary, S::active, false, false, false, true, true, true},
        {"rephrase never", M::rephrase, S::active, false, false, true, true, true, false},
        {"failed", M::general, S::failed, false, false, true, true, true, false},
        {"timed out", M::reply, S::timedOut, false, false, true, true, true, false},
        {"interrupted", M::table, S::interrupted, false, false, true, true, true, false},
        {"processing", M::general, S::active, true, false, true, true, true, false},
        {"an answer", M::general, S::active, false, true, true, true, true, false},
        {"no repository", M::general, S::active, false, false, true, false, true, false},
        {"no runner, no routine", M::general, S::active, false, false, false, true, false, false},
        {"no runner, a routine", M::general, S::active, false, false, true, true, false, true},
    };
    for (const auto &c : cases) {
        AiConversationMessage t = turn("t", c.assistant ? AiConversationRole::assistant : AiConversationRole::user);
        t.mode = c.mode;
        t.status = c.status;
        t.processing = c.processing;
        EXPECT_EQ(canShowRoutineButton(t, c.hasRoutine, c.hasRepository, c.hasRunner), c.shown) << c.name;
    }
}

TEST(AiRoutineRules, InitialConfigTakesTheBaseFieldsThatAreSetAndTheSchedule)
{
    RoutineConfigDefaults defaults;
    defaults.mode = AiWorkbenchMode::summary;
    // Empty on purpose: with no user text the instruction has to come from a built-in fallback,
    // which the checks below need to be non-empty.
    defaults.userText = QString();
    defaults.contextWindowWire = QStringLiteral("recent50");
    defaults.contextWindowLabel = QStringLiteral("Recent 50 messages");
    defaults.toneWire = QStringLiteral("warm");
    defaults.toneLabel = QStringLiteral("Warm");
    defaults.timezone = QStringLiteral("Europe/Berlin");

    const NuvraChatRoutineConfig fresh = routineInitialConfig(std::nullopt, defaults);
    EXPECT_EQ(fresh.sourceMode, QStringLiteral("summary"));
    EXPECT_EQ(fresh.contextWindow, QStringLiteral("recent50"));
    EXPECT_EQ(fresh.replyStyle, QStringLiteral("warm"));
    EXPECT_FALSE(fresh.instruction.isEmpty());
    // The title is compared with one derived from the same instruction, so the fallback wording
    // can change without breaking this test.
    EXPECT_EQ(fresh.title, routineDefaultTitle(AiWorkbenchMode::summary, fresh.instruction));
    EXPECT_EQ(fresh.scheduleKind, NuvraChatRoutineScheduleKind::daily);
    // Times are minutes since midnight: 540 is 9 * 60, or 09:00.
    EXPECT_THAT(fresh.scheduleTimes, ElementsAre(540));
    EXPECT_EQ(fresh.timezone, QStringLiteral("Europe/Berlin"));

    // Only some fields are set, and the instruction is blank. Set fields must win over the
    // defaults, while the blank instruction must fall back to the same text as without a base.
    NuvraChatRoutineConfig stored;
    stored.title = QStringLiteral("Mine");
    stored.instruction = QStringLiteral("  ");
    stored.replyStyle = QStringLiteral("firm");
    stored.scheduleKind = NuvraChatRoutineScheduleKind::weekly;
    stored.scheduleTimes = {600, 615};
    stored.scheduleWeekdays = {2};
    stored.skipDates = {QStringLiteral("2026-03-07")};
    stored.timezone = QStringLiteral("Asia/Tokyo");
    const NuvraChatRoutineConfig fromBase = routineInitialConfig(stored, defaults);
    EXPECT_EQ(fromBase.title, QStringLiteral("Mine"));
    EXPECT_EQ(fromBase.instruction, fresh.instruction); // blank in the base
    EXPECT_EQ(fromBase.replyStyle, QStringLiteral("firm"));
    EXPECT_EQ(fromBase.scheduleKind, NuvraChatRoutineScheduleKind::weekly);
    EXPECT_THAT(fromBase.scheduleTimes, ElementsAre(600, 615));
    EXPECT_THAT(fromBase.scheduleWeekdays, ElementsAre(2));
    EXPECT_EQ(fromBase.skipDates, QStringList{QStringLiteral("2026-03-07")});
}

TEST(AiRoutineRules, ScheduleEditsKeepAtLeastOneValue)
{
    EXPECT_EQ(routineTimeLabel(0), QStringLiteral("00:00"));
    // 1439 is 23 * 60 + 59, the last minute of a day.
    EXPECT_EQ(routineTimeLabel(1439), QStringLiteral("23:59"));
    EXPECT_EQ(isoDateLabel(QDate(2026, 3, 7)), QStringLiteral("2026-03-07"));

    // The only time cannot be removed; another hour is added as its full hour.
    EXPECT_THAT(routineTimesAfterHourTap({540}, 9), ElementsAre(540));
    // Hour 14 becomes 14 * 60 = 840.
    EXPECT_THAT(routineTimesAfterHourTap({540}, 14), ElementsAre(540, 840));
    // Two times in one hour: the chip shows the first stored; a tap removes
    // only that one.
    EXPECT_EQ(routineTimeForHour({555, 540}, 9), 555);
    // 555 is 09:15 and 540 is 09:00. The first stored match goes, not the earliest, and the
    // remaining times keep their order.
    EXPECT_THAT(routineTimesAfterHourTap({555, 540, 600}, 9), ElementsAre(540, 600));

    // A long press on 09:00: 09:30 stays in the hour; 14:15 moves it and
    // replaces any 14:xx time.
    EXPECT_THAT(routineTimesAfterAdjust({540, 1080}, 9, QTime(9, 30)), ElementsAre(1080, 570));
    // 850 is 14:10, in the target hour, so it gives way to 855, which is 14:15. The old 540 goes
    // too, and the new time is appended rather than sorted in.
    EXPECT_THAT(routineTimesAfterAdjust({540, 850, 1080}, 9, QTime(14, 15)), ElementsAre(1080, 855));

    EXPECT_THAT(routineSetAfterTap({3}, 3), ElementsAre(3));
    EXPECT_THAT(routineSetAfterTap({3}, 5), ElementsAre(3, 5));
    EXPECT_THAT(routineSetAfterTap({3, 5}, 3), ElementsAre(5));

    // 2029 has no 29 February, and the limit moves on to 1 March. QDate::addYears(1) alone would
    // give 28 February and fail here.
    EXPECT_EQ(routineSkipDateLastDay(QDate(2028, 2, 29)), QDate(2029, 3, 1));
    EXPECT_EQ(routineSkipDateLastDay(QDate(2026, 12, 14)), QDate(2027, 12, 14));
}

TEST(AiUsageRules, PercentAndRequestTexts)
{
    struct Case {
        double value;
        QString text;
    };
    // Two decimals would turn 0.004 into 0.00%, so small values get four; 0.00004 would vanish
    // even then and is shown as below the smallest step. Negative, NaN and infinite values read as
    // zero.
    const QList<Case> cases = {
        {0, QStringLiteral("0.00%")},
        {0.004, QStringLiteral("0.0040%")},
        {0.00004, QStringLiteral("<0.0001%")},
        {37.129, QStringLiteral("37.13%")},
        {12.5, QStringLiteral("12.50%")},
        {-3, QStringLiteral("0.00%")},
        {std::numeric_limits<double>::quiet_NaN(), QStringLiteral("0.00%")},
        {std::numeric_limits<double>::infinity(), QStringLiteral("0.00%")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatAiUsagePercent(c.value), c.text) << c.value;

    EXPECT_EQ(formatAiUsageRequestCountCompact(1), QStringLiteral("1 request"));
    EXPECT_EQ(formatAiUsageRequestCountCompact(0), QStringLiteral("0 requests"));
    EXPECT_EQ(formatAiUsageRequestCountCompact(-4), QStringLiteral("0 requests"));
    EXPECT_EQ(formatAiUsageRequestCountCompact(12), QStringLiteral("12 requests"));
    NuvraChatAiUsageSummary three;
    three.requestCount = 3;
    EXPECT_EQ(formatAiUsageDialogDescription(three),
              QStringLiteral("3 requests this period. Current quota usage and task breakdown are shown below."));
    // A missing summary reads the same as one with zero requests.
    EXPECT_EQ(formatAiUsageDialogDescription(std::nullopt),
              QStringLiteral("0 requests this period. Current quota usage and task breakdown are shown below."));
}

TEST(AiUsageRules, AFinishedPeriodShowsAsNoUsage)
{
    // The current time is passed in, so the result does not depend on the clock of the machine
    // running the test.
    const QDateTime now(QDate(2026, 3, 15), QTime(12, 0), Qt::UTC);
    NuvraChatAiUsageSummary summary;
    summary.userId = QStringLiteral("u");
    summary.requestCount = 4;
    summary.usagePercent = 7.5;
    summary.periodStart = QDateTime(QDate(2026, 2, 1), QTime(0, 0), Qt::UTC);
    summary.periodEnd = QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
    // The period ended on 1 March, before the 15 March used as now, so the result is empty and the
    // texts below fall back to zero despite the stored 4 requests and 7.5 percent.
    const auto ended = displayAiUsageSummary(summary, now);
    EXPECT_FALSE(ended);
    EXPECT_EQ(formatAiUsageDialogDescription(ended).left(10), QStringLiteral("0 requests"));
    EXPECT_EQ(aiUsageTotalLabel(ended), QStringLiteral("0.00%"));

    summary.periodEnd = QDateTime(QDate(2026, 4, 1), QTime(0, 0), Qt::UTC);
    EXPECT_EQ(aiUsageTotalLabel(displayAiUsageSummary(summary, now)), QStringLiteral("7.50%"));
    // Without an end the period cannot count as finished, so the summary is still shown.
    summary.periodEnd.reset();
    EXPECT_TRUE(displayAiUsageSummary(summary, now));
}

TEST(AiUsageRules, SegmentsFollowTheTaskTable)
{
    const ColorScheme colors = AppTheme::generateSchemeFromPrimary(QColor(0x33, 0x66, 0x99), Brightness::Light);
    NuvraChatAiUsageSummary summary;
    // The rows are out of display order, so the expected labels also prove the sorting. The
    // "weird" row has no percentage but three requests, which is enough to keep it, unlike the
    // general row with neither.
    summary.taskUsage = {{QStringLiteral("general"), QString(), 0, 0},
                         {QStringLiteral("table"), QString(), 10, 2},
                         {QStringLiteral("summary"), QString(), 5, 1},
                         {QStringLiteral("weird"), QString(), 0, 3},
                         {QStringLiteral(" Chat "), QStringLiteral(" Chatting "), 1, 1}};
    const auto segments = aiUsageTaskSegments(summary, colors);
    QStringList labels;
    QList<int> heights;
    double largest = 0;
    // The largest share must be known before any height is computed, hence two passes over the
    // segments.
    for (const auto &segment : segments)
        largest = std::max(largest, segment.usagePercent);
    for (const auto &segment : segments) {
        labels << segment.label;
        heights << aiUsageBarHeight(segment.usagePercent, largest);
    }
    // General without use is left out; chat counts as general (its own
    // label kept); an unknown task comes last as "Other".
    EXPECT_THAT(labels, ElementsAre("Chatting", "Summary", "Table", "Other"));
    // Heights are relative to the largest share, 10: 1 gives 10, 5 gives 50, 10 gives 100, and 0
    // gives no bar.
    EXPECT_THAT(heights, ElementsAre(10, 50, 100, 0));
    EXPECT_EQ(segments[0].color, colors.primary);
    EXPECT_EQ(segments[3].color, colors.outline);
    EXPECT_EQ(segments[3].requestCount, 3);
    // Task names match regardless of case, and chat without a label of its own takes the name of
    // general.
    EXPECT_EQ(aiUsageTaskDisplayLabel(QStringLiteral("CHAT")), QStringLiteral("General"));
    EXPECT_EQ(aiUsageTaskDisplayLabel(QStringLiteral("voice_transcription")), QStringLiteral("Voice transcription"));
    EXPECT_EQ(aiUsageTaskSortRank(QStringLiteral("asr")), 4);
    // A tiny share still shows a bar.
    EXPECT_EQ(aiUsageBarHeight(0.001, 50), 4);
    // With a largest share of 0 there is no scale to divide by, and the height is 0 rather than
    // the minimum.
    EXPECT_EQ(aiUsageBarHeight(5, 0), 0);
}

} // namespace
