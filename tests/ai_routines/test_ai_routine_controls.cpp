// The routine controls on a real AI pane over the fake sidecar, the demo
// backend and a real encrypted cache: a routine made from an answer,
// edited, run by hand, looked at as a series and unset again; where the
// controls show; and the routine form's saves, one at a time with the latest
// state winning.

#include "ai_pane/ai_pane_fixture.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/ai/routines/nuvra_chat_routine_runner.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_account_controls.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_pane_widgets.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_routine_controls.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_routine_rules.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_routine_settings_form.h"
#include "support/nuvra_chat_screen_support.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QCalendarWidget>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QTest>
#include <QTimeEdit>
#include <QTimeZone>
#include <QTimer>

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::pixelsTurnedPrimary;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using ::testing::ElementsAre;

namespace
{

// The schedule group's opacity is where its fade took it: no fade runs.
bool scheduleGroupSettled(const RoutineSettingsForm *form)
{
    const auto *group = form->findChild<QWidget *>(QStringLiteral("nuvra_chat-routine-schedule-group"));
    const QGraphicsEffect *effect = group ? group->graphicsEffect() : nullptr;
    if (!effect)
        return false;
    const auto animations = effect->findChildren<QAbstractAnimation *>();
    return std::none_of(animations.begin(), animations.end(), [](const QAbstractAnimation *animation) {
        return animation->state() == QAbstractAnimation::Running;
    });
}

class AiRoutineControlsTest : public nuvra_chat::testing::AiPaneTest
{
protected:
    void SetUp() override
    {
        AiPaneTest::SetUp();
        useTestTheme(Brightness::Light);
        routines = std::make_unique<NuvraChatRoutineRepository>(cache.db());
        runner = std::make_unique<NuvraChatRoutineRunner>(cache.db(), *routines, *tables, *ai);
    }

    void TearDown() override
    {
        delete window;
        drainEvents(50);
        runner.reset();
        routines.reset();
        AiPaneTest::TearDown();
    }

    void open(bool withRunner = true)
    {
        start();
        window = new QWidget;
        window->resize(520, 900);
        AnalysisPaneServices s = services(true);
        s.routineRepository = routines.get();
        s.routineRunner = withRunner ? runner.get() : nullptr;
        paneView = new AnalysisPane(s, window);
        paneView->setGeometry(window->rect());
        RoutineFormPickers pickers;
        pickers.pickTime = [this](QWidget *, QTime initial) -> QCoro::Task<std::optional<QTime>> {
            pickedFrom = initial;
            co_return nextTime;
        };
        installed = paneView->routineAccountControls();
        installed.routines->setPickers(pickers);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        select(anna);
    }

    AnalysisPaneController &logic() { return paneView->controller(); }
    // The form of the routine sheet on screen (a closed one may linger until
    // its deferred delete).
    RoutineSettingsForm *openedForm() const
    {
        RoutineSettingsForm *form = installed.routines->openForm();
        return form && form->isVisible() ? form : nullptr;
    }

    template <typename T = QWidget> T *shown(const QString &key) const
    {
        for (auto *widget : window->findChildren<T *>(key)) {
            if (widget->isVisible())
                return widget;
        }
        return nullptr;
    }

    QString notice() const
    {
        const auto &current = SnackBarCenter::instance().current();
        return current ? current->message : QString();
    }

    std::optional<NuvraChatRoutine> stored(const QString &id) { return runTask(routines->loadRoutine(id)); }

    // A summary of Anna's chat: its request and its answer.
    std::pair<AiConversationMessage, AiConversationMessage> summarise()
    {
        EXPECT_TRUE(runTask(logic().generate(AiWorkbenchMode::summary)));
        std::optional<AiConversationMessage> answer;
        EXPECT_TRUE(eventually([&] {
            answer = logic().latestAssistantMessage(AiWorkbenchMode::summary);
            return answer && answer->result && !answer->id.isEmpty() && !answer->processing;
        }));
        const auto request = logic().userMessageForAssistant(*answer);
        EXPECT_TRUE(request);
        drainEvents(100);
        return {*request, *answer};
    }

    void closeSheet()
    {
        QPointer<RoutineSettingsForm> form = openedForm();
        ASSERT_TRUE(form);
        OverlayHost::close(form);
        // The layer goes with a deferred delete, which waiting does not run.
        ASSERT_TRUE(eventually([&] { return !form || !form->isVisible(); }));
        drainEvents(50);
    }

    std::unique_ptr<NuvraChatRoutineRepository> routines;
    std::unique_ptr<NuvraChatRoutineRunner> runner;
    QWidget *window = nullptr;
    AnalysisPane *paneView = nullptr;
    AiPaneRoutineAccountControls installed;
    std::optional<QTime> nextTime;
    QTime pickedFrom;
};

TEST_F(AiRoutineControlsTest, ARoutineIsMadeEditedRunLookedAtAndUnset)
{
    open();
    // Named, not bound: lambdas below use them.
    const auto turn = summarise();
    const AiConversationMessage &request = turn.first;
    const AiConversationMessage &answer = turn.second;
    // A plain answer offers "Schedule"; its request has no routine control yet.
    auto *schedule = shown<QAbstractButton>(QStringLiteral("nuvra_chat-ai-schedule-footer-button-") + answer.id);
    ASSERT_TRUE(schedule);
    EXPECT_FALSE(shown(QStringLiteral("nuvra_chat-ai-routine-button-") + request.id));
    EXPECT_FALSE(shown(QStringLiteral("nuvra_chat-ai-routine-run-now-button-") + request.id));
    saveScreen(window, QStringLiteral("ai_routine_answer_with_schedule"));

    QTest::mouseClick(schedule, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return openedForm() != nullptr; }));
    RoutineSettingsForm *form = openedForm();
    drainEvents(200);
    EXPECT_FALSE(form->isRoutine());
    EXPECT_FALSE(form->scheduleGroupEnabled());
    EXPECT_EQ(form->kind(), NuvraChatRoutineScheduleKind::daily);
    EXPECT_THAT(form->times(), ElementsAre(540));
    EXPECT_EQ(form->draft().config.title.left(9), QStringLiteral("Summary: "));
    EXPECT_TRUE(window->findChild<QWidget *>(QStringLiteral("nuvra_chat-routine-preview")));
    saveScreen(window, QStringLiteral("ai_routine_sheet_new"));

    // "Set Routine" makes it a routine with its schedule on.
    QTest::mouseClick(form->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-set-row")), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] {
        const auto routine = stored(request.id);
        return routine && routine->scheduleOn && routine->nextDueAt;
    }));
    EXPECT_TRUE(form->scheduleGroupEnabled());
    // Edits are stored as they are made: 18:00 joins 09:00, then 09:00 moves
    // to 09:30 by a long press.
    QTest::mouseClick(form->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-hour-18")), Qt::LeftButton);
    nextTime = QTime(9, 30);
    emit form->findChild<RoutineSelectChip *>(QStringLiteral("nuvra_chat-routine-hour-9"))->longPressed();
    ASSERT_TRUE(eventually([&] {
        const auto routine = stored(request.id);
        return routine && routine->config.scheduleTimes == QList<int>{570, 1080} && !form->saving();
    }));
    EXPECT_EQ(pickedFrom, QTime(9, 0));
    drainEvents(200);
    saveScreen(window, QStringLiteral("ai_routine_sheet_routine_on"));
    closeSheet();

    // The request now shows when it runs next and "Run now"; the answer no
    // longer offers "Schedule".
    ASSERT_TRUE(eventually([&] {
        return shown(QStringLiteral("nuvra_chat-ai-routine-next-run-") + request.id) &&
               shown(QStringLiteral("nuvra_chat-ai-routine-manage-") + request.id) &&
               !shown(QStringLiteral("nuvra_chat-ai-schedule-footer-button-") + answer.id);
    }));
    auto *next = shown<RoutineNextRunLabel>(QStringLiteral("nuvra_chat-ai-routine-next-run-") + request.id);
    EXPECT_TRUE(next->label().startsWith(QStringLiteral("Next: ")));
    EXPECT_EQ(next->toolTip(), next->label());
    saveScreen(window, QStringLiteral("ai_routine_scheduled"));

    // "Run now" runs it through the runner: a second run of the series, of
    // which only the latest shows in the conversation.
    auto *runNow = shown<QAbstractButton>(QStringLiteral("nuvra_chat-ai-routine-run-now-button-") + request.id);
    ASSERT_TRUE(runNow);
    QTest::mouseClick(runNow, Qt::LeftButton);
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return notice() == QStringLiteral("Routine ran"); }))
        << notice().toStdString();
    ASSERT_TRUE(eventually([&] { return logic().routineSeriesTurnCounts().value(request.id) == 2; }));
    QAbstractButton *allTasks = nullptr;
    ASSERT_TRUE(eventually([&] {
        drainEvents(20);
        allTasks = nullptr;
        for (auto *button : window->findChildren<QAbstractButton *>()) {
            if (button->isVisible() &&
                button->objectName().startsWith(QStringLiteral("nuvra_chat-ai-all-tasks-button-")))
                allTasks = button;
        }
        return allTasks && allTasks->text() == QStringLiteral("All 2 tasks");
    }));
    // The first run's request is collapsed away.
    EXPECT_FALSE(shown(QStringLiteral("nuvra_chat-ai-routine-run-now-button-") + request.id));
    saveScreen(window, QStringLiteral("ai_routine_after_run_now"));

    QTest::mouseClick(allTasks, Qt::LeftButton);
    QWidget *list = nullptr;
    ASSERT_TRUE(eventually([&] {
        list = shown(QStringLiteral("nuvra_chat-ai-routine-series-list"));
        return list && list->property("loaded").toBool();
    }));
    drainEvents(200);
    int seriesBubbles = 0;
    for (auto *bubble : list->findChildren<QWidget *>(QStringLiteral("nuvra_chat-ai-user-bubble")))
        seriesBubbles += bubble->isVisible() ? 1 : 0;
    EXPECT_EQ(seriesBubbles, 2);
    EXPECT_FALSE(list->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-routine-run-now-button-") + request.id));
    saveScreen(window, QStringLiteral("ai_routine_series_dialog"));
    OverlayHost::close(list);
    ASSERT_TRUE(eventually([&] { return !shown(QStringLiteral("nuvra_chat-ai-routine-series-list")); }));
    drainEvents(50);

    // Unset from the sheet: the routine is gone, its settings stay for the
    // next sheet, which opens with "Set Routine" off.
    QAbstractButton *manage = nullptr;
    ASSERT_TRUE(eventually([&] {
        for (auto *button : window->findChildren<QAbstractButton *>()) {
            if (button->isVisible() && button->objectName().startsWith(QStringLiteral("nuvra_chat-ai-routine-manage-")))
                manage = button;
        }
        return manage != nullptr;
    }));
    QTest::mouseClick(manage, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return openedForm() != nullptr; }));
    form = openedForm();
    EXPECT_TRUE(form->isRoutine());
    QTest::mouseClick(form->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-set-row")), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !stored(request.id) && !form->saving(); }));
    closeSheet();
    ASSERT_TRUE(eventually([&] { return installed.routines->routines().isEmpty(); }));
    drainEvents(200);
    saveScreen(window, QStringLiteral("ai_routine_unset"));

    // A later sheet starts from the settings it kept, as no routine yet.
    detach(installed.routines->showRoutineSettingsSheet(request, std::nullopt));
    ASSERT_TRUE(eventually([&] { return openedForm() != nullptr; }));
    form = openedForm();
    EXPECT_FALSE(form->isRoutine());
    EXPECT_FALSE(form->scheduleGroupEnabled());
    EXPECT_THAT(form->times(), ElementsAre(570, 1080));
    closeSheet();
}

// From the keyboard alone: Enter on an answer's "Schedule" opens the sheet,
// Tab reaches every control there with a ring, Space makes the request a
// routine, Enter on a time chip asks for a time and the keyboard comes back
// to the chip after OK; closing the sheet leaves the keyboard in the prompt,
// as the button that opened it is gone by then.
TEST_F(AiRoutineControlsTest, TheKeyboardAloneSetsARoutinesTime)
{
    open();
    installed.routines->setPickers(defaultRoutineFormPickers());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto turn = summarise();
    auto *schedule = shown<QAbstractButton>(QStringLiteral("nuvra_chat-ai-schedule-footer-button-") + turn.second.id);
    ASSERT_TRUE(schedule);
    schedule->setFocus(Qt::TabFocusReason);
    QTest::keyClick(schedule, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return openedForm() != nullptr; }));
    RoutineSettingsForm *form = openedForm();
    ASSERT_TRUE(eventually([&] {
        OverlayLayer *layer = OverlayHost::of(window)->topLayer();
        return layer && layer->presence() == 1.0;
    }));
    drainEvents(200);

    // Tab from stop to stop; each stop's surroundings turn towards the ring's
    // colour while it has the keyboard.
    QStringList withoutRing;
    QList<QImage> rings;
    const auto areaOf = [&](QWidget *stop) {
        return QRect(stop->mapTo(window, QPoint(0, 0)), stop->size()).adjusted(-8, -8, 8, 8);
    };
    const auto tabTo = [&](const QString &name) {
        for (int press = 0; press < 80; ++press) {
            QWidget *focused = QApplication::focusWidget();
            if (focused && focused->objectName() == name)
                return focused;
            const QRect area = areaOf(focused);
            const QImage withFocus = window->grab(area).toImage();
            QTest::keyClick(focused, Qt::Key_Tab);
            // The rings move on posted events: every one of them is delivered
            // before the stops are looked at, however busy the machine.
            EXPECT_TRUE(nuvra_chat::testing::deliverPostedEvents(2));
            // A line of text with links takes Tab link by link: one stop.
            if (QApplication::focusWidget() == focused)
                continue;
            if (pixelsTurnedPrimary(withFocus, window->grab(area).toImage()) < 12)
                withoutRing.append(focused->metaObject()->className() + QStringLiteral(" ") + focused->objectName());
            rings.append(withFocus);
        }
        return static_cast<QWidget *>(nullptr);
    };
    // Space on a switch: its change is stored, and the keyboard stays on it
    // (the schedule's switch is pressed twice, off and on again).
    const struct {
        const char *name;
        int presses;
    } switches[] = {{"nuvra_chat-routine-set-row", 1}, {"nuvra_chat-routine-schedule-on-row", 2}};
    for (const auto &toggled : switches) {
        SCOPED_TRACE(toggled.name);
        QWidget *row = tabTo(QString::fromLatin1(toggled.name));
        ASSERT_TRUE(row);
        for (int press = 0; press < toggled.presses; ++press) {
            QTest::keyClick(row, Qt::Key_Space);
            ASSERT_TRUE(eventually([&] { return !form->saving() && row->isEnabled(); }));
            EXPECT_TRUE(eventually([&] { return row->hasFocus(); }))
                << "the keyboard is on "
                << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
        }
    }
    ASSERT_TRUE(eventually([&] { return form->scheduleGroupEnabled() && !form->saving(); }));
    // The group fades back in on a timer of its own: its stops are looked
    // at once it is whole (a grab of a part of it half faded can miss it).
    ASSERT_TRUE(eventually([&] { return scheduleGroupSettled(form); }));
    saveScreen(window, QStringLiteral("ai_routine_sheet_keyboard_stays_on_the_switch"));
    QWidget *nine = tabTo(QStringLiteral("nuvra_chat-routine-hour-9"));
    ASSERT_TRUE(nine);
    EXPECT_TRUE(withoutRing.isEmpty()) << withoutRing.join(QStringLiteral(", ")).toStdString();
    QImage sheet(rings.isEmpty() ? 1 : rings.first().width() + 200, 60 * int(rings.size()) + 1, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    {
        QPainter painter(&sheet);
        for (int i = 0; i < rings.size(); ++i)
            painter.drawImage(0, 60 * i, rings.at(i));
    }
    saveScreen(sheet, QStringLiteral("ai_routine_sheet_keyboard_rings"));

    // Enter on 09:00 asks for a time; Up makes it 10:00 and Enter is OK.
    QTest::keyClick(nine, Qt::Key_Return);
    QTimeEdit *time = nullptr;
    ASSERT_TRUE(eventually([&] {
        time = window->findChild<QTimeEdit *>(QStringLiteral("nuvra_chat-routine-time-picker"));
        return time && time->isVisible() && time->hasFocus();
    }));
    QTest::keyClick(time, Qt::Key_Up);
    EXPECT_EQ(time->time(), QTime(10, 0));
    QTest::keyClick(time, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return form->times() == QList<int>{600} && !form->saving(); }));
    ASSERT_TRUE(eventually([&] { return nine->hasFocus(); }));
    // The picker's layer fades out over the sheet before it goes.
    ASSERT_TRUE(eventually([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto layers = OverlayHost::of(window)->findChildren<OverlayLayer *>();
        return std::none_of(layers.begin(), layers.end(), [](const OverlayLayer *layer) { return layer->isClosing(); });
    }));
    const QImage chipFocused = window->grab(areaOf(nine)).toImage();
    saveScreen(window, QStringLiteral("ai_routine_sheet_keyboard_back_on_the_chip"));
    saveScreen(chipFocused, QStringLiteral("ai_routine_sheet_keyboard_chip_ring"));
    QTest::keyClick(nine, Qt::Key_Tab);
    EXPECT_TRUE(nuvra_chat::testing::deliverPostedEvents(2));
    EXPECT_GE(pixelsTurnedPrimary(chipFocused, window->grab(areaOf(nine)).toImage()), 12) << "a ring on the chip";

    // Escape closes the sheet; "Schedule" went with the routine.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(eventually([&] { return openedForm() == nullptr; }));
    auto *prompt = paneView->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-prompt-field"));
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(eventually([&] { return prompt->hasFocus(); }))
        << "the keyboard is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
}

TEST_F(AiRoutineControlsTest, WithoutARunnerOnlyRoutinesShowControlsAndTheSheetAsksForAChat)
{
    open(false);
    // Named, not bound: lambdas below use them.
    const auto turn = summarise();
    const AiConversationMessage &request = turn.first;
    const AiConversationMessage &answer = turn.second;
    // Nothing could run a new routine: no "Schedule" on the answer.
    EXPECT_FALSE(shown(QStringLiteral("nuvra_chat-ai-schedule-footer-button-") + answer.id));
    saveScreen(window, QStringLiteral("ai_routine_no_runner"));

    // A routine stored elsewhere (schedule off) still shows its controls.
    NuvraChatRoutineDraft draft;
    draft.seriesId = request.id;
    draft.scheduleOn = false;
    draft.config.sourceMode = QStringLiteral("summary");
    runTask(routines->saveRoutine(draft));
    QAbstractButton *toggle = nullptr;
    ASSERT_TRUE(eventually([&] {
        drainEvents(20);
        toggle = shown<QAbstractButton>(QStringLiteral("nuvra_chat-ai-routine-button-") + request.id);
        return toggle && shown(QStringLiteral("nuvra_chat-ai-schedule-footer-button-") + answer.id);
    }));
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Schedule off"));
    EXPECT_TRUE(shown(QStringLiteral("nuvra_chat-ai-routine-run-now-button-") + request.id));
    EXPECT_FALSE(shown(QStringLiteral("nuvra_chat-ai-routine-next-run-") + request.id));
    saveScreen(window, QStringLiteral("ai_routine_schedule_off"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return notice() == QStringLiteral("Select a chat before creating a routine"); }));
    EXPECT_FALSE(openedForm());
    // "Run now" does nothing without a runner.
    runTask(installed.routines->runRoutineNow(*stored(request.id)));
    EXPECT_EQ(storedTurns(anna).size(), 2u);

    // Another chat: the routine controls of Anna's chat go at once.
    select(ben);
    EXPECT_TRUE(installed.routines->routines().isEmpty());
}

// The form alone, with a save action the test holds.
class RoutineFormTest : public ::testing::Test
{
protected:
    static bool eventually(const std::function<bool()> &condition) { return nuvra_chat::testing::waitUntil(condition); }

    void SetUp() override
    {
        useTestTheme(Brightness::Light);
        window = new QWidget;
        window->resize(560, 900);
    }
    void TearDown() override
    {
        gate.complete();
        drainEvents(50);
        delete window;
    }

    RoutineSettingsForm *makeForm(bool isRoutine, NuvraChatRoutineConfig config = {})
    {
        RoutineSettingsForm::Options options;
        options.seriesId = QStringLiteral("father");
        options.initialConfig = config;
        options.isRoutine = isRoutine;
        options.scheduleOn = isRoutine;
        options.save = [this](NuvraChatRoutineDraft draft) { return save(std::move(draft)); };
        options.unset = [this]() { return unset(); };
        auto *form = new RoutineSettingsForm(options, window);
        form->setGeometry(10, 10, 540, 860);
        window->show();
        return form;
    }

    QCoro::Task<> save(NuvraChatRoutineDraft draft)
    {
        saves.append(draft);
        maxInFlight = std::max(maxInFlight, ++inFlight);
        if (holding) {
            const Completion<void> wait = gate;
            co_await wait.wait();
        }
        --inFlight;
        if (refusal)
            throw StateError(*refusal);
        if (failSaves)
            throw std::runtime_error("disk full");
    }
    QCoro::Task<> unset()
    {
        ++unsets;
        co_return;
    }

    QString notice() const
    {
        const auto &current = SnackBarCenter::instance().current();
        return current ? current->message : QString();
    }

    QWidget *window = nullptr;
    QList<NuvraChatRoutineDraft> saves;
    Completion<void> gate;
    bool holding = false;
    bool failSaves = false;
    std::optional<QString> refusal; // the repository refuses the draft with this
    int inFlight = 0;
    int maxInFlight = 0;
    int unsets = 0;
};

TEST_F(RoutineFormTest, ANewRoutineStartsDailyAtNineWithTodayPreselected)
{
    auto *form = makeForm(false);
    const QDate today = appClock().now().date();
    EXPECT_EQ(form->kind(), NuvraChatRoutineScheduleKind::daily);
    EXPECT_THAT(form->times(), ElementsAre(540));
    EXPECT_THAT(form->weekdays(), ElementsAre(today.dayOfWeek()));
    EXPECT_THAT(form->monthDays(), ElementsAre(today.day()));
    EXPECT_TRUE(form->skipDates().isEmpty());
    // Not a routine: the schedule ignores input and nothing is saved.
    form->tapHour(12);
    EXPECT_THAT(form->times(), ElementsAre(540));
    EXPECT_TRUE(saves.isEmpty());
    drainEvents(200);
    saveScreen(window, QStringLiteral("ai_routine_form_not_a_routine"));

    // A narrow sheet stacks the two switches.
    EXPECT_FALSE(form->switchesStacked());
    form->resize(400, 860);
    EXPECT_TRUE(form->switchesStacked());
}

TEST_F(RoutineFormTest, SavesRunOneAtATimeAndTheLatestStateWins)
{
    NuvraChatRoutineConfig config;
    config.timezone = QStringLiteral("Asia/Tokyo");
    auto *form = makeForm(true, config);
    holding = true;
    gate = Completion<void>();
    form->tapHour(12);
    ASSERT_TRUE(eventually([&] { return saves.size() == 1; }));
    form->tapHour(15);
    form->setKind(NuvraChatRoutineScheduleKind::weekly);
    form->tapWeekday(form->weekdays().first() % 7 + 1);
    drainEvents(50);
    EXPECT_EQ(saves.size(), 1);
    holding = false;
    gate.complete();
    ASSERT_TRUE(eventually([&] { return !form->saving(); }));
    ASSERT_EQ(saves.size(), 2);
    EXPECT_EQ(maxInFlight, 1);
    EXPECT_THAT(saves[0].config.scheduleTimes, ElementsAre(540, 720));
    const NuvraChatRoutineDraft &last = saves[1];
    EXPECT_EQ(last, form->draft());
    EXPECT_THAT(last.config.scheduleTimes, ElementsAre(540, 720, 900));
    EXPECT_EQ(last.config.scheduleKind, NuvraChatRoutineScheduleKind::weekly);
    EXPECT_EQ(last.config.scheduleWeekdays.size(), 2);
    EXPECT_TRUE(last.scheduleOn);
    // Every save names the time zone of now, not the one stored.
    EXPECT_EQ(last.config.timezone, QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    drainEvents(200);
    saveScreen(window, QStringLiteral("ai_routine_form_weekly"));

    // The last weekday and the last time cannot be taken away.
    form->tapWeekday(last.config.scheduleWeekdays[0]);
    form->tapWeekday(last.config.scheduleWeekdays[1]);
    EXPECT_EQ(form->weekdays().size(), 1);

    // Off and on again: unset, then the whole edited state is saved again
    // with its schedule on.
    saves.clear();
    runTask(form->toggleSetRoutine(false));
    EXPECT_EQ(unsets, 1);
    EXPECT_FALSE(form->scheduleGroupEnabled());
    runTask(form->toggleSetRoutine(true));
    ASSERT_EQ(saves.size(), 1);
    EXPECT_TRUE(saves[0].scheduleOn);
    EXPECT_THAT(saves[0].config.scheduleTimes, ElementsAre(540, 720, 900));

    // A refused save shows the refusal's own words, any other failure a
    // plain notice; the edit stays.
    refusal = QStringLiteral("Choose at least one day of the week for a weekly routine.");
    form->tapHour(21);
    ASSERT_TRUE(eventually([&] { return notice() == *refusal; })) << notice().toStdString();
    refusal.reset();
    failSaves = true;
    form->tapHour(22);
    ASSERT_TRUE(eventually([&] { return notice() == QStringLiteral("Routine was not saved"); }));
    EXPECT_THAT(form->times(), ElementsAre(540, 720, 900, 1260, 1320));
}

// The schedule's switch pressed again before the group's fade moved at all:
// the group ends as the switch says last, whole while on and pale while off.
TEST_F(RoutineFormTest, TheScheduleGroupEndsAsBrightAsItsSwitchSaysLast)
{
    const struct {
        const char *name;
        QList<bool> presses;
        double opacity;
    } cases[] = {
        {"off", {false}, 0.45},
        {"off and on", {false, true}, 1.0},
        {"off, on and off", {false, true, false}, 0.45},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto *form = makeForm(true);
        auto *group = form->findChild<QWidget *>(QStringLiteral("nuvra_chat-routine-schedule-group"));
        ASSERT_TRUE(group);
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(group->graphicsEffect());
        ASSERT_TRUE(effect);
        // The saves here end at once, without a turn of the event loop:
        // every press comes before the fade's first step.
        for (const bool on : c.presses)
            detach(form->toggleSchedule(on));
        ASSERT_TRUE(eventually([&] { return !form->saving() && scheduleGroupSettled(form); }));
        EXPECT_EQ(form->scheduleGroupEnabled(), c.presses.last());
        EXPECT_DOUBLE_EQ(effect->opacity(), c.opacity);
        delete form;
    }
}

TEST_F(RoutineFormTest, SkipDatesAreAddedOnceAndRemovedByTheirChip)
{
    auto *form = makeForm(true);
    QDate picked = appClock().now().date().addDays(3);
    QDate first;
    QDate last;
    RoutineSettingsForm::Options options;
    options.seriesId = QStringLiteral("father");
    options.isRoutine = true;
    options.scheduleOn = true;
    options.save = [this](NuvraChatRoutineDraft draft) { return save(std::move(draft)); };
    options.pickers.pickDate = [&](QWidget *, QDate from, QDate to) -> QCoro::Task<std::optional<QDate>> {
        first = from;
        last = to;
        co_return picked;
    };
    delete form;
    form = new RoutineSettingsForm(options, window);
    form->setGeometry(10, 10, 540, 860);
    form->show();
    runTask(form->addSkipDate());
    runTask(form->addSkipDate());
    EXPECT_EQ(first, appClock().now().date());
    EXPECT_EQ(last, routineSkipDateLastDay(first));
    ASSERT_EQ(form->skipDates(), QStringList{isoDateLabel(picked)});
    ASSERT_TRUE(eventually([&] { return !form->saving() && saves.size() >= 2; }));
    EXPECT_EQ(saves.last().config.skipDates, QStringList{isoDateLabel(picked)});
    drainEvents(100);
    saveScreen(window, QStringLiteral("ai_routine_form_skip_date"));
    auto *chip =
        form->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-skip-date-") + isoDateLabel(picked));
    ASSERT_TRUE(chip);
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_TRUE(form->skipDates().isEmpty());
}

TEST_F(RoutineFormTest, TheTimeAndDatePickersOverTheWindowAndTheChosenMinutesInTheirChip)
{
    auto *form = makeForm(true);
    // A long press on 09:00 asks for a time; 09:45 keeps it in its chip.
    detach(form->adjustTime(9));
    QTimeEdit *time = nullptr;
    ASSERT_TRUE(eventually([&] {
        time = window->findChild<QTimeEdit *>(QStringLiteral("nuvra_chat-routine-time-picker"));
        return time && time->isVisible();
    }));
    EXPECT_EQ(time->time(), QTime(9, 0));
    time->setTime(QTime(9, 45));
    drainEvents(100);
    saveScreen(window, QStringLiteral("ai_routine_time_picker"));
    QTest::mouseClick(window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-time-picker-ok")),
                      Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return form->times() == QList<int>{585}; }));

    // Every chip shows its whole label ("09:45", "Tue"), and the time chips
    // are all as wide as the widest time, so a choice never moves the grid.
    form->setKind(NuvraChatRoutineScheduleKind::weekly);
    drainEvents(100);
    saveScreen(window, QStringLiteral("ai_routine_form_chosen_minutes"));
    auto *nine = form->findChild<RoutineSelectChip *>(QStringLiteral("nuvra_chat-routine-hour-9"));
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->label(), QStringLiteral("09:45"));
    // The label as painted, fractions and all, inside the 14 px paddings.
    const auto painted = [](const QString &label) {
        return std::ceil(QFontMetricsF(appTheme().text.labelLarge.font).horizontalAdvance(label));
    };
    const QList<RoutineSelectChip *> chips = form->findChildren<RoutineSelectChip *>();
    ASSERT_GE(chips.size(), 24 + 7);
    for (RoutineSelectChip *chip : chips) {
        if (chip->isVisible()) {
            EXPECT_GE(chip->width() - 28, painted(chip->label())) << chip->label().toStdString();
        }
        if (chip->objectName().startsWith(QLatin1String("nuvra_chat-routine-hour-"))) {
            EXPECT_EQ(chip->width(), nine->width()) << chip->label().toStdString();
            for (const char *widest : {"00:00", "44:44", "88:88"})
                EXPECT_GE(chip->width() - 28, painted(QString::fromLatin1(widest)));
        }
    }
    form->setKind(NuvraChatRoutineScheduleKind::daily);

    // "Add date" offers today up to a year ahead.
    QTest::mouseClick(form->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-add-skip-date")),
                      Qt::LeftButton);
    QCalendarWidget *calendar = nullptr;
    ASSERT_TRUE(eventually([&] {
        calendar = window->findChild<QCalendarWidget *>(QStringLiteral("nuvra_chat-routine-date-picker"));
        return calendar && calendar->isVisible();
    }));
    const QDate today = appClock().now().date();
    EXPECT_EQ(calendar->minimumDate(), today);
    EXPECT_EQ(calendar->maximumDate(), routineSkipDateLastDay(today));
    calendar->setSelectedDate(today.addDays(2));
    drainEvents(100);
    saveScreen(window, QStringLiteral("ai_routine_date_picker"));
    QTest::mouseClick(window->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-date-picker-ok")),
                      Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return form->skipDates() == QStringList{isoDateLabel(today.addDays(2))}; }));
    ASSERT_TRUE(eventually([&] { return !form->saving() && !saves.isEmpty(); }));
    EXPECT_EQ(saves.last().config.skipDates, QStringList{isoDateLabel(today.addDays(2))});
    EXPECT_THAT(saves.last().config.scheduleTimes, ElementsAre(585));
}

// Enter answers the pickers as OK does: the time field has no use for the
// key and the dialog takes it; the calendar takes it itself. On Cancel,
// Enter presses Cancel.
TEST_F(RoutineFormTest, EnterInThePickersPressesOk)
{
    auto *form = makeForm(true);
    const auto shownPicker = [&](const char *key) {
        QWidget *picker = nullptr;
        EXPECT_TRUE(eventually([&] {
            picker = window->findChild<QWidget *>(QString::fromLatin1(key));
            return picker && picker->isVisible();
        }));
        return picker;
    };
    detach(form->adjustTime(9));
    auto *time = qobject_cast<QTimeEdit *>(shownPicker("nuvra_chat-routine-time-picker"));
    ASSERT_NE(time, nullptr);
    time->setTime(QTime(9, 45));
    QTest::keyClick(time, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return form->times() == QList<int>{585}; }));
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(window)->topLayer() == nullptr; }));

    detach(form->adjustTime(9));
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(window)->topLayer() != nullptr; }));
    time = OverlayHost::of(window)->topLayer()->findChild<QTimeEdit *>();
    ASSERT_NE(time, nullptr);
    time->setTime(QTime(9, 15));
    AppActionButton *cancel = nullptr;
    for (auto *button : OverlayHost::of(window)->topLayer()->findChildren<AppActionButton *>()) {
        if (button->text() == QStringLiteral("Cancel"))
            cancel = button;
    }
    ASSERT_NE(cancel, nullptr);
    QTest::keyClick(cancel, Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(window)->topLayer() == nullptr; }));
    EXPECT_EQ(form->times(), QList<int>{585}) << "cancelled";

    QTest::mouseClick(form->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-routine-add-skip-date")),
                      Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return OverlayHost::of(window)->topLayer() != nullptr; }));
    auto *calendar = OverlayHost::of(window)->topLayer()->findChild<QCalendarWidget *>();
    ASSERT_NE(calendar, nullptr);
    const QDate day = appClock().now().date().addDays(3);
    calendar->setSelectedDate(day);
    QTest::keyClick(calendar->focusProxy() ? calendar->focusProxy() : calendar, Qt::Key_Return);
    ASSERT_TRUE(eventually([&] { return form->skipDates() == QStringList{isoDateLabel(day)}; }));
}

TEST(RoutineNextRunLabelTest, CrossingMidnightTurnsTomorrowIntoToday)
{
    const QDateTime evening(QDate(2026, 3, 9), QTime(23, 59, 30));
    ManualClock clock(evening);
    const ScopedClock useClock(clock);
    RoutineNextRunLabel label(QDateTime(QDate(2026, 3, 10), QTime(9, 0)));
    EXPECT_EQ(label.label(), QStringLiteral("Next: Tomorrow 09:00"));
    EXPECT_EQ(label.toolTip(), label.label());
    // The minute tick after midnight.
    clock.setTime(evening.addSecs(60));
    auto *tick = label.findChild<QTimer *>();
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->interval(), 60 * 1000);
    QMetaObject::invokeMethod(tick, "timeout");
    EXPECT_EQ(label.label(), QStringLiteral("Next: Today 09:00"));
}

} // namespace
