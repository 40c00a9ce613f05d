/*
 * Adds routine controls to the turns of the AI conversation and opens the sheet and dialog behind
 * them. AiRoutineControls fills callbacks in the pane's bubble actions; the bubbles call these to
 * get buttons for a turn. It watches the routines of the selected chat, keeps them in m_routines
 * and passes their ids to the controller, and the buttons are built from that list. Clicks start
 * detached coroutines, so code that runs after a wait must first check that the objects it uses
 * still exist. The small widgets at the top serve the header and show single turns outside the
 * conversation list.
 */
#include "nuvra_chat_ai_routine_controls.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/ai/routines/nuvra_chat_routine_runner.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "nuvra_chat_ai_conversation_bubble.h"
#include "nuvra_chat_ai_pane_widgets.h"
#include "nuvra_chat_ai_routine_rules.h"
#include "nuvra_chat_analysis_pane.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGlyphSchedule = 0xE8B5;
constexpr char32_t kGlyphMore = 0xE5D4;
constexpr char32_t kGlyphPlay = 0xE037;
constexpr char32_t kGlyphStack = 0xE8EF;

const QString kSelectChatFirst = QStringLiteral("Select a chat before creating a routine");

// Measuring and painting both take their font from here, so the width a label asks for fits the
// text it draws.
TextStyle metaTextStyle(const AppTheme &theme)
{
    return TextStyle{theme.text.labelSmall.font, withOpacity(theme.colors.onSurfaceVariant, 0.85), 0};
}

// One bubble outside the conversation list, as tall as its width asks.
class AiBubbleHolder : public QWidget
{
public:
    AiBubbleHolder(AnalysisPaneController *controller, std::shared_ptr<AiBubbleActions> actions, AiBubbleModel model,
                   QWidget *parent = nullptr)
        : QWidget(parent), m_actions(std::move(actions)),
          m_bubble(new AiConversationBubble(controller, m_actions.get(), std::move(model), this))
    {
        // The holder has no layout: its height comes from the overrides below, and resizeEvent
        // places the bubble.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    // The bubble goes first: it holds a pointer to the actions.
    ~AiBubbleHolder() override { delete m_bubble; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // The bubble may be narrower than the holder, so the height is asked for the bubble's own
        // width, the same steps resizeEvent takes.
        return m_bubble->heightForBubbleWidth(m_bubble->bubbleWidthFor(width));
    }
    // Before the first layout the width can be tiny, which would wrap the text into a very tall
    // bubble; the height is therefore measured at 320 pixels or more.
    QSize sizeHint() const override { return {320, heightForWidth(std::max(width(), 320))}; }
    // The minimum height is the full height at the current width, so a layout does not squeeze the
    // bubble and cut off its text.
    QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        const int bubbleWidth = m_bubble->bubbleWidthFor(width());
        // Answers sit at the left edge, the user's turns at the right: in a holder 600 wide, a
        // user bubble of 400 starts at x = 200.
        const int x = m_bubble->model().turn.isAssistant() ? 0 : width() - bubbleWidth;
        m_bubble->setGeometry(x, 0, bubbleWidth, m_bubble->heightForBubbleWidth(bubbleWidth));
    }

private:
    // Must stay declared before m_bubble. Members are set up in this order, and the bubble's
    // constructor is handed the raw pointer held here. Sharing ownership keeps the callbacks alive
    // as long as any holder uses them.
    std::shared_ptr<AiBubbleActions> m_actions;
    AiConversationBubble *m_bubble;
};

// The series dialog's list: a spinner until the turns are loaded, then the
// turns newest first.
class RoutineSeriesList : public QScrollArea
{
public:
    RoutineSeriesList()
    {
        setObjectName(QStringLiteral("nuvra_chat-ai-routine-series-list"));
        setFrameShape(QFrame::NoFrame);
        // The holder follows the width of the viewport, so bubbles wrap to it; this matters
        // because the horizontal scroll bar is switched off.
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        auto *holder = new QWidget;
        holder->setAutoFillBackground(false);
        m_column = new QVBoxLayout(holder);
        m_column->setContentsMargins(0, 0, 0, 0);
        m_column->setSpacing(12);
        auto *spinner = new AiProcessingIndicator(QString());
        spinner->setObjectName(QStringLiteral("nuvra_chat-ai-routine-series-loading"));
        m_column->addWidget(spinner, 0, Qt::AlignHCenter);
        m_column->addStretch(1);
        setWidget(holder);
        setMinimumHeight(200);
    }

    // Replaces the spinner with the turns. The name hides QWidget::show(), so showing the widget
    // itself through this type needs a QWidget pointer or setVisible.
    void show(AnalysisPaneController *controller, std::shared_ptr<AiBubbleActions> actions,
              const QList<AiConversationMessage> &turns)
    {
        // takeAt hands over the layout item but leaves its widget to the parent, so both are
        // deleted here. The stretch has no widget, and deleting a null pointer does nothing.
        while (QLayoutItem *item = m_column->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (qsizetype i = 0; i < turns.size(); ++i) {
            AiBubbleModel model;
            model.turn = turns[i];
            // The turns come newest first, so index 0 is the newest.
            model.newest = i == 0;
            m_column->addWidget(new AiBubbleHolder(controller, actions, model));
        }
        m_column->addStretch(1);
        // Set for an empty list as well, which tells "nothing found" apart from "still loading".
        setProperty("loaded", true);
    }

private:
    QVBoxLayout *m_column;
};

// Runs detached while the dialog is open. The arguments are taken by value, since the caller's
// locals may be gone when the load finishes, and the list and controller are watched through
// QPointer.
QCoro::Task<> loadSeriesInto(QPointer<RoutineSeriesList> list, QPointer<AnalysisPaneController> controller,
                             std::shared_ptr<AiBubbleActions> actions, NuvraChatNavRepository *nav, QString chatId,
                             QString routineId)
{
    std::vector<AiWorkbenchMessage> rows;
    try {
        rows = co_await nav->loadAiWorkbenchMessagesForRoutine(chatId, routineId);
    } catch (const std::exception &error) {
        // A failed load is logged and leaves rows empty; the code goes on, so the spinner still
        // gives way to an empty list.
        qCInfo(logCore).noquote() << "routine series load failed:" << userFacingMessage(error);
    }
    // The user can close the dialog during the load, which may destroy the list; nothing below may
    // touch either object without this check.
    if (!list || !controller)
        co_return;
    QList<AiConversationMessage> turns;
    // Walked from the back to get the newest-first order that RoutineSeriesList expects.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        turns.append(aiConversationMessageFromRow(*row, {}, {}));
    list->show(controller, std::move(actions), turns);
}

// Awaits the save and drops its result, giving the form a plain task to wait for. An exception
// from the repository passes through to whoever awaits it.
QCoro::Task<> saveRoutineDraft(NuvraChatRoutineRepository *repository, NuvraChatRoutineDraft draft)
{
    auto save = repository->saveRoutine(std::move(draft));
    co_await std::move(save);
}

} // namespace

// --- RoutineNextRunLabel ---

RoutineNextRunLabel::RoutineNextRunLabel(std::optional<QDateTime> nextDueAt, QWidget *parent)
    : QAbstractButton(parent), m_nextDueAt(std::move(nextDueAt)), m_tick(new QTimer(this))
{
    setCursor(Qt::PointingHandCursor);
    refreshText();
    // "Today" turns into "Tomorrow" or a weekday as the clock moves on.
    m_tick->setInterval(60 * 1000);
    connect(m_tick, &QTimer::timeout, this, [this] { refreshText(); });
    m_tick->start();
}

QString RoutineNextRunLabel::label() const
{
    return m_text;
}

void RoutineNextRunLabel::refreshText()
{
    const QString text = QStringLiteral("Next: ") + nuvraChatNextRunLabel(m_nextDueAt);
    // The timer calls this each minute; stopping here while the wording is the same avoids a new
    // layout and repaint.
    if (text == m_text)
        return;
    m_text = text;
    setToolTip(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize RoutineNextRunLabel::sizeHint() const
{
    const TextStyle style = metaTextStyle(appTheme());
    const QFontMetrics metrics(style.font);
    // Two spare pixels are added to the text width. Beyond kMaxWidth the label grows no further,
    // and paintEvent shortens the text instead.
    return {std::min(kMaxWidth, metrics.horizontalAdvance(m_text) + 2), int(std::ceil(style.lineSpacing()))};
}

void RoutineNextRunLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const TextStyle style = metaTextStyle(appTheme());
    painter.setFont(style.font);
    painter.setPen(style.color);
    const QFontMetrics metrics(style.font);
    // Cut to the actual width, which a layout may make smaller than the hint; the tooltip keeps
    // the full text.
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(m_text, Qt::ElideRight, width()));
}

// --- AiHeaderIconButton ---

AiHeaderIconButton::AiHeaderIconButton(char32_t glyph, const QString &tooltip, int size, double opacity,
                                       QWidget *parent)
    : QAbstractButton(parent), m_glyph(glyph), m_size(size), m_opacity(opacity)
{
    setCursor(Qt::PointingHandCursor);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
}

void AiHeaderIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = withOpacity(appTheme().colors.onSurfaceVariant, m_opacity);
    // Centres the icon's square in the button: a 15 pixel icon in a button 24 pixels wide starts
    // at 4.5.
    paintIcon(painter, QRectF((width() - m_size) / 2.0, (height() - m_size) / 2.0, m_size, m_size), m_glyph, color,
              m_size);
}

// --- AiRoutineControls ---

AiRoutineControls::AiRoutineControls(AnalysisPane *pane, RoutineFormPickers pickers)
    : QObject(pane), m_pane(pane), m_pickers(std::move(pickers))
{
    // The callbacks are stored in the pane's action set, not here, so each one checks that this
    // object still exists and otherwise gives an empty result.
    QPointer<AiRoutineControls> self = this;
    AiBubbleActions &actions = pane->bubbleActions();
    actions.userFooterActions = [self](const AiConversationMessage &turn) {
        return self ? self->routineBottomActions(turn) : QList<QWidget *>{};
    };
    actions.userHeaderControl = [self](const AiConversationMessage &turn) {
        return self ? self->routineHeaderButton(turn) : nullptr;
    };
    actions.assistantScheduleActions = [self](const AiConversationMessage &turn) {
        return self ? self->assistantScheduleFooterActions(turn) : QList<QWidget *>{};
    };
    actions.openRoutineSeries = [self](const AiConversationMessage &turn) {
        if (self)
            detach(self->showRoutineSeriesDialog(turn), QStringLiteral("showing a routine series"));
    };
    actions.routineStateKey = [self](const AiConversationMessage &turn) {
        return self ? self->routineStateKey(turn) : QString();
    };
    controller().setRoutineSeriesCollapse(collapseRoutineSeriesToLatestTurn);
    // Runs on every change the controller reports. That is cheap, because syncRoutineSubscription
    // returns at once while repository and chat are the same.
    connect(&controller(), &ChangeNotifier::changed, this, [this] { syncRoutineSubscription(); });
    // The first call does not wait for a change, so a chat that is already selected gets its
    // routines.
    syncRoutineSubscription();
}

AiRoutineControls::~AiRoutineControls()
{
    m_subscription.cancel();
}

AnalysisPaneController &AiRoutineControls::controller() const
{
    return m_pane->controller();
}

// Keeps one subscription, for the selected chat. It is renewed when the chat or the repository
// changes.
void AiRoutineControls::syncRoutineSubscription()
{
    if (!m_pane || controller().isDisposed())
        return;
    NuvraChatRoutineRepository *repository = controller().services().routineRepository;
    const QString chatId = trimWs(controller().selectedChatId());
    // The repository's address is part of the key, so exchanging the service restarts the watch
    // even when the chat stays the same.
    const QString key = QString::number(quintptr(repository), 16) + QLatin1Char(':') + chatId;
    if (key == m_subscriptionKey)
        return;
    // Stored before setRoutines is called: should passing on the ids make the controller report a
    // change, the nested call finds the key equal and stops.
    m_subscriptionKey = key;
    m_subscription.cancel();
    if (!repository || chatId.isEmpty()) {
        setRoutines({});
        return;
    }
    // The previous chat's controls must not stay while this chat's list loads.
    m_routines.clear();
    m_subscription = repository->watchRoutinesForChat(chatId).listen(
        this, [this, chatId](const std::vector<NuvraChatRoutine> &routines) {
            // A list that arrives for a chat the user has left is dropped.
            if (!m_pane || trimWs(controller().selectedChatId()) != chatId)
                return;
            setRoutines(QList<NuvraChatRoutine>(routines.begin(), routines.end()));
        });
    setRoutines({});
}

// The single place where a new list is stored together with its ids, which keeps the controller's
// set in step with m_routines. The ids are passed on only while the controller is usable.
void AiRoutineControls::setRoutines(QList<NuvraChatRoutine> routines)
{
    m_routines = std::move(routines);
    QSet<QString> ids;
    for (const auto &routine : std::as_const(m_routines))
        ids.insert(routine.id);
    if (m_pane && !controller().isDisposed())
        controller().setRoutineIds(std::move(ids));
}

std::optional<NuvraChatRoutine> AiRoutineControls::routineFor(const AiConversationMessage &turn) const
{
    return routineForMessage(turn, m_routines);
}

// Finds the user's turn behind a bubble. A user turn is its own request; an answer is looked up
// through the controller and may have none, so callers must handle an empty result.
std::optional<AiConversationMessage> AiRoutineControls::requestOf(const AiConversationMessage &turn) const
{
    if (!turn.isAssistant())
        return turn;
    return controller().userMessageForAssistant(turn);
}

bool AiRoutineControls::canShowRoutineButton(const AiConversationMessage &turn,
                                             const std::optional<NuvraChatRoutine> &routine) const
{
    const AnalysisPaneServices &services = controller().services();
    // The namespace must be written out: inside the class the plain name finds this member first,
    // which hides the free function.
    return nuvra_chat::canShowRoutineButton(turn, routine.has_value(), services.routineRepository != nullptr,
                                            services.routineRunner != nullptr);
}

// True only if the request is found, is not quiet, and has a routine that is switched on and may
// show its button. routineHeaderButton draws the next-run label under the same conditions.
bool AiRoutineControls::scheduledNextRunHeader(const AiConversationMessage &turn) const
{
    const auto request = requestOf(turn);
    if (!request || routineControlsQuiet(*request))
        return false;
    const auto routine = routineFor(*request);
    return routine && routine->scheduleOn && canShowRoutineButton(*request, routine);
}

qint64 AiRoutineControls::seriesTurnCount(const AiConversationMessage &turn) const
{
    const QString routineId = trimWs(turn.routineId);
    if (routineId.isEmpty())
        return 0;
    return controller().routineSeriesTurnCounts().value(routineId, 0);
}

// Builds the control for the header of a user turn, or returns null when there is none to show.
// The widget has no parent yet, so the caller must place it or delete it.
QWidget *AiRoutineControls::routineHeaderButton(const AiConversationMessage &turn)
{
    if (turn.isAssistant() || routineControlsQuiet(turn))
        return nullptr;
    const auto routine = routineFor(turn);
    if (!routine || !canShowRoutineButton(turn, routine))
        return nullptr;
    QPointer<AiRoutineControls> self = this;
    // The click works with copies of the turn and routine taken when the button was built, so a
    // later change to m_routines cannot leave it with a dangling reference.
    const auto open = [self, turn, routine] {
        if (self)
            detach(self->showRoutineSettingsSheet(turn, routine), QStringLiteral("opening a routine"));
    };
    // A routine that is switched off gets a faint clock. One that is on gets the next-run label
    // and a menu button, and both open the same sheet.
    if (!routine->scheduleOn) {
        auto *toggle = new AiHeaderIconButton(kGlyphSchedule, QStringLiteral("Schedule off"), 15, 0.55);
        toggle->setObjectName(QStringLiteral("nuvra_chat-ai-routine-button-") + turn.id);
        // The button is its own context object, so the connection ends with it; the controls are
        // checked separately through self.
        connect(toggle, &QAbstractButton::clicked, toggle, open);
        return toggle;
    }
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto *next = new RoutineNextRunLabel(routine->nextDueAt);
    next->setObjectName(QStringLiteral("nuvra_chat-ai-routine-next-run-") + turn.id);
    connect(next, &QAbstractButton::clicked, next, open);
    auto *manage = new AiHeaderIconButton(kGlyphMore, QStringLiteral("Manage routine"), 15, 0.8);
    manage->setObjectName(QStringLiteral("nuvra_chat-ai-routine-manage-") + turn.id);
    connect(manage, &QAbstractButton::clicked, manage, open);
    layout->addWidget(next, 0, Qt::AlignVCenter);
    layout->addWidget(manage, 0, Qt::AlignVCenter);
    return row;
}

QList<QWidget *> AiRoutineControls::routineBottomActions(const AiConversationMessage &turn)
{
    if (turn.isAssistant() || routineControlsQuiet(turn))
        return {};
    QList<QWidget *> actions;
    QPointer<AiRoutineControls> self = this;
    // This depends on the turn's routine id alone. Past runs stay reachable even if the routine is
    // no longer in m_routines.
    if (!trimWs(turn.routineId).isEmpty()) {
        actions << new AiInlineActionButton(
            kGlyphStack, allTasksLabel(seriesTurnCount(turn)),
            [self, turn] {
                if (self)
                    detach(self->showRoutineSeriesDialog(turn), QStringLiteral("showing a routine series"));
            },
            QStringLiteral("nuvra_chat-ai-all-tasks-button-") + turn.id);
    }
    const auto routine = routineFor(turn);
    if (routine && canShowRoutineButton(turn, routine)) {
        const NuvraChatRoutine run = *routine;
        actions << new AiInlineActionButton(
            kGlyphPlay, QStringLiteral("Run now"),
            [self, run] {
                if (self)
                    detach(self->runRoutineNow(run), QStringLiteral("running a routine"));
            },
            QStringLiteral("nuvra_chat-ai-routine-run-now-button-") + turn.id);
    }
    return actions;
}

QList<QWidget *> AiRoutineControls::assistantScheduleFooterActions(const AiConversationMessage &turn)
{
    if (!turn.isAssistant() || routineControlsQuiet(turn))
        return {};
    const auto request = requestOf(turn);
    if (!request)
        return {};
    const auto routine = routineFor(*request);
    // Offered when there is no routine yet or its schedule is off. Once it is on, the header of
    // the request shows the next run instead.
    if (!canShowRoutineButton(*request, routine) || (routine && routine->scheduleOn))
        return {};
    QPointer<AiRoutineControls> self = this;
    // The sheet is given the user's turn rather than the answer, because the routine repeats the
    // request.
    const AiConversationMessage requestTurn = *request;
    return {new AiInlineActionButton(
        kGlyphSchedule, QStringLiteral("Schedule"),
        [self, requestTurn, routine] {
            if (self)
                detach(self->showRoutineSettingsSheet(requestTurn, routine), QStringLiteral("opening a routine"));
        },
        QStringLiteral("nuvra_chat-ai-schedule-footer-button-") + turn.id)};
}

// Joins the values the controls are built from, so a changed key means they need rebuilding. With
// both services, three turns and routine "r1" on and due at 1000 ms it gives "1:1:3:r1:1:1000";
// without a routine it ends after the count.
QString AiRoutineControls::routineStateKey(const AiConversationMessage &turn) const
{
    const auto request = requestOf(turn);
    if (!request)
        return {};
    const AnalysisPaneServices &services = controller().services();
    QStringList parts{QString::number(services.routineRepository != nullptr),
                      QString::number(services.routineRunner != nullptr), QString::number(seriesTurnCount(*request))};
    if (const auto routine = routineFor(*request)) {
        parts << routine->id << QString::number(routine->scheduleOn)
              << (routine->nextDueAt ? QString::number(routine->nextDueAt->toMSecsSinceEpoch()) : QString());
    }
    return parts.join(QLatin1Char(':'));
}

// Takes the routine by value: the coroutine is detached and may outlast the button that started
// it.
QCoro::Task<> AiRoutineControls::runRoutineNow(NuvraChatRoutine routine)
{
    if (!m_pane)
        co_return;
    NuvraChatRoutineRunner *runner = controller().services().routineRunner;
    if (!runner)
        co_return;
    // Copied into the coroutine because this object may be gone after the wait, when m_pane could
    // no longer be read.
    QPointer<AnalysisPane> pane = m_pane;
    bool ok = false;
    QString error;
    try {
        auto run = runner->runRoutine(routine, true, QStringLiteral("manual"));
        const NuvraChatRoutineRunResult result = co_await std::move(run);
        ok = result.ok;
        error = result.error;
    } catch (const std::exception &failure) {
        // The check or the run's record failed before anything ran; the
        // details stay in the log.
        qCInfo(logCore).noquote() << "routine run failed:" << userFacingMessage(failure);
    }
    if (!pane)
        co_return;
    // After an exception error is still empty, so the general message is shown; a run that reports
    // its own error shows that text.
    if (ok)
        AppSnackBars::showSuccess(QStringLiteral("Routine ran"));
    else
        AppSnackBars::showError(isBlank(error) ? QStringLiteral("Routine did not finish") : error);
}

// Collects the settings for the routine form, shows it in a sheet and waits until the sheet
// closes. It works for an existing routine as well as for a turn that has none yet.
QCoro::Task<> AiRoutineControls::showRoutineSettingsSheet(AiConversationMessage turn,
                                                          std::optional<NuvraChatRoutine> routine)
{
    if (!m_pane)
        co_return;
    QPointer<AiRoutineControls> self = this;
    QPointer<AnalysisPane> pane = m_pane;
    AnalysisPaneController &pc = controller();
    NuvraChatRoutineRepository *repository = pc.services().routineRepository;
    const QString chatId = trimWs(pc.selectedChatId());
    if (!repository || !pc.services().routineRunner || chatId.isEmpty()) {
        AppSnackBars::showInfo(kSelectChatFirst);
        co_return;
    }
    const std::optional<AiConversationMessage> request = requestOf(turn);
    // The id is taken from the routine, then from the turn, then from its request. If all three
    // are empty, the request's own id starts the series: a plain question "m7" gets series "m7".
    QString seriesId = firstNonEmptyString(
        {routine ? routine->id : QString(), turn.routineId, request ? request->routineId : QString()});
    if (seriesId.isEmpty())
        seriesId = request ? request->id : turn.id;

    std::optional<NuvraChatRoutine> base = routine;
    // Without a routine in hand, settings stored under the series id are looked up to fill the
    // form. If the load fails, the sheet still opens with the defaults.
    if (!base) {
        try {
            base = co_await repository->loadDormantRoutine(seriesId);
        } catch (const std::exception &error) {
            qCInfo(logCore).noquote() << "routine settings load failed:" << userFacingMessage(error);
        }
        // The chat or pane may have been closed during the load. controller() goes through the
        // pane, so this check must come before the next call.
        if (!self || !pane)
            co_return;
    }

    AnalysisPaneController &current = controller();
    // The defaults come from the request and from the pane's choices at this moment, read after
    // the wait so that they are current.
    RoutineConfigDefaults defaults;
    defaults.mode = request ? request->mode : turn.mode;
    defaults.userText = request ? request->text : QString();
    if (defaults.mode == AiWorkbenchMode::table)
        defaults.tableMode = current.tableModeForCurrentTable();
    const NuvraChatNavAiContextWindow window = current.currentContextWindow();
    // A window without a wire form is saved as "recent10", but its label is still the window's
    // own.
    defaults.contextWindowWire = window.wire().isEmpty() ? QStringLiteral("recent10") : window.wire();
    defaults.contextWindowLabel = window.label();
    const AiTone tone = current.currentTone();
    defaults.toneWire = aiToneName(tone);
    defaults.toneLabel = aiToneLabel(tone);
    // In table mode the controller's loaded table comes first. The table chosen in the navigation
    // state is the fallback, and other modes reach that branch too.
    if (defaults.mode == AiWorkbenchMode::table && current.selectedTable()) {
        defaults.tableId = current.selectedTable()->id;
        defaults.tableName = current.selectedTable()->name;
    } else if (current.effectiveNav() && current.effectiveNav()->selectedTable) {
        defaults.tableId = current.effectiveNav()->selectedTable->id;
        defaults.tableName = current.effectiveNav()->selectedTable->name;
    }
    defaults.timezone = QString::fromUtf8(QTimeZone::systemTimeZoneId());

    RoutineSettingsForm::Options options;
    options.seriesId = seriesId;
    options.initialConfig =
        routineInitialConfig(base ? std::optional<NuvraChatRoutineConfig>(base->config) : std::nullopt, defaults);
    // Only a routine passed in counts as one. Settings found by loadDormantRoutine fill the form,
    // and their schedule flag, without making the task a routine.
    options.isRoutine = routine.has_value();
    options.scheduleOn = base && base->scheduleOn;
    if (request) {
        AiBubbleModel model;
        model.turn = *request;
        model.expanded = true;
        // The preview gets an empty action set of its own, so none of the callbacks installed in
        // the constructor can be started from it.
        options.preview = new AiBubbleHolder(&current, std::make_shared<AiBubbleActions>(), model);
        options.preview->setObjectName(QStringLiteral("nuvra_chat-routine-preview"));
    }
    // Both callbacks hold the repository as a plain pointer and do not use this object, so the
    // form can save while the controls are gone, but the repository must outlive the form.
    options.save = [repository](NuvraChatRoutineDraft draft) { return saveRoutineDraft(repository, std::move(draft)); };
    options.unset = [repository, seriesId]() { return repository->unsetRoutine(seriesId); };
    options.pickers = m_pickers;
    auto *form = new RoutineSettingsForm(std::move(options));
    m_openForm = form;

    UnifiedOverlay::Options sheet;
    sheet.title = QStringLiteral("Routine");
    sheet.description = QStringLiteral("Configure this AI task to have a manual run shortcut and an auto run schedule. "
                                       "Long-press a time to adjust minutes.");
    sheet.content = form;
    sheet.key = QStringLiteral("nuvra_chat-routine-sheet");
    // The button that opened the sheet may be gone when it closes (the
    // answer shows the routine instead): the keyboard then goes to the prompt.
    KeyboardHandBack keyboard;
    // Must come before the sheet is shown, since the sheet can take the keyboard focus that is to
    // be remembered.
    keyboard.remember(pane);
    co_await UnifiedOverlay::show(pane, sheet);
    if (self && pane && keyboard.held())
        keyboard.giveBack(pane->findChild<QWidget *>(QStringLiteral("nuvra_chat-ai-prompt-field")));
}

// Shows the past turns of a routine in a dialog. It returns silently when the repository, the
// routine id or the chat is missing, as there would be nothing to load.
QCoro::Task<> AiRoutineControls::showRoutineSeriesDialog(AiConversationMessage turn)
{
    if (!m_pane)
        co_return;
    AnalysisPaneController &pc = controller();
    NuvraChatNavRepository *nav = pc.services().navRepository;
    const QString routineId = trimWs(turn.routineId);
    const QString chatId = trimWs(pc.selectedChatId());
    if (!nav || routineId.isEmpty() || chatId.isEmpty())
        co_return;
    std::optional<NuvraChatRoutine> routine;
    // The routine may be missing from the list while its turns still exist. The dialog then uses
    // the mode of the clicked turn and describes it without an instruction or table name.
    for (const auto &candidate : std::as_const(m_routines)) {
        if (candidate.id == routineId) {
            routine = candidate;
            break;
        }
    }
    const QString sourceMode =
        routine && !isBlank(routine->config.sourceMode) ? routine->config.sourceMode : toWire(turn.mode);
    const QString description =
        nuvraChatRoutineClip(nuvraChatRoutineDescription(routine ? routine->config.instruction : QString(), sourceMode,
                                                         routine ? routine->config.tableName : QString()),
                             140);

    // The series shows answers as the conversation does, without any
    // routine control of its own.
    auto actions = std::make_shared<AiBubbleActions>();
    actions->showOutput = m_pane->bubbleActions().showOutput;
    actions->showSnapshot = m_pane->bubbleActions().showSnapshot;
    auto *list = new RoutineSeriesList;
    // Started before the dialog is shown, so the load does not hold up its opening and the spinner
    // fills the wait. The coroutine keeps only a weak pointer to the list, which the dialog may
    // destroy first.
    detach(loadSeriesInto(list, &pc, actions, nav, chatId, routineId), QStringLiteral("loading a routine series"));

    UnifiedOverlay::Options dialog;
    dialog.title = nuvraChatRoutineStackTitle(sourceMode, seriesTurnCount(turn));
    dialog.description = description;
    dialog.content = list;
    dialog.expandContent = true;
    dialog.asDialog = true;
    dialog.key = QStringLiteral("nuvra_chat-ai-routine-series-dialog");
    // Nothing follows this wait, so unlike the settings sheet it needs no check that this object
    // or the pane still exists.
    co_await UnifiedOverlay::show(m_pane, dialog);
}

} // namespace nuvra_chat
