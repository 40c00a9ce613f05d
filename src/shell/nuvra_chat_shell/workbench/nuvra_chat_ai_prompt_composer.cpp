/*
 * Builds the prompt area of the AI pane and the panel that stacks it under the context bar. Typed
 * text and tasks go to the pane's controller, dictation goes to the voice input object, and both
 * report back through change signals, after which refresh() works out again what is shown and
 * enabled. Text replaced by the controller returns through syncFieldFromController(), where a flag
 * stops it from being sent back as an edit. Tasks and dialogs are coroutines, so they check a
 * guarded pointer before touching the composer after a wait. The destructor cuts the signals
 * before it ends the voice input and stores the draft.
 */
#include "nuvra_chat_ai_prompt_composer.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_ai_context_bar.h"
#include "nuvra_chat_ai_prompt_voice.h"
#include "nuvra_chat_analysis_pane.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGlyphSummary = 0xF071;
constexpr char32_t kGlyphReply = 0xE15E;
constexpr char32_t kGlyphTableUpdate = 0xE923;
constexpr char32_t kGlyphTableNew = 0xE145;
constexpr char32_t kGlyphPreference = 0xE8B8;
constexpr char32_t kGlyphSave = 0xE161;
constexpr char32_t kGlyphCancelVoice = 0xE5CD;

// One task as it appears twice: as a small icon button while the composer is collapsed and as a
// labelled pill while it is expanded. The name becomes the end of both object names.
struct TaskButtonFace {
    AiWorkbenchMode mode;
    QString name;
    QString label;
    char32_t compactGlyph;
    QString compactTooltip;
};

// The order is the order on screen, and refresh() also relies on it: button i of either row
// belongs to entry i here.
const QList<TaskButtonFace> &taskButtons()
{
    static const QList<TaskButtonFace> entries{
        {AiWorkbenchMode::summary, QStringLiteral("summary"), QStringLiteral("Summarize"), kGlyphSummary,
         QStringLiteral("Summarise the chat")},
        {AiWorkbenchMode::reply, QStringLiteral("reply"), QStringLiteral("Reply"), kGlyphReply,
         QStringLiteral("Suggest a reply")},
        {AiWorkbenchMode::table, QStringLiteral("table"), QStringLiteral("Table"), icons::tableRows,
         QStringLiteral("Suggest a table")},
    };
    return entries;
}

// "Transcribing..." (a button) or "Finishing..." (muted, inert).
class VoiceStatus : public QAbstractButton
{
public:
    explicit VoiceStatus(QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-ai-voice-status"));
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override
    {
        // Measured in the heavier weight even when the button is disabled and painted lighter, so
        // either state fits the hinted width.
        QFont f = appTheme().text.labelMedium.font;
        f.setWeight(QFont::DemiBold);
        return {QFontMetrics(f).horizontalAdvance(text()) + 4, 28};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = appTheme();
        QPainter p(this);
        QFont f = theme.text.labelMedium.font;
        if (isEnabled())
            f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(isEnabled() ? theme.colors.primary : withOpacity(theme.colors.onSurfaceVariant, 0.7));
        p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// The text of the user preference dialog; a box with a thin outline.
class PreferenceField : public QPlainTextEdit
{
public:
    explicit PreferenceField(const QString &text)
    {
        setObjectName(QStringLiteral("nuvra_chat-ai-user-preference-field"));
        setPlainText(text);
        setPlaceholderText(QStringLiteral("Write preferences Nuvra Chat AI should always take into account."));
        setFrameShape(QFrame::NoFrame);
        // The theme is read once, when the field is made; it does not follow a theme change while
        // the dialog is open.
        const AppTheme &theme = appTheme();
        setFont(theme.text.bodyMedium.font);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: 1px solid %1; "
                                     "border-radius: 12px; padding: 8px; }")
                          .arg(theme.colors.outlineVariant.name()));
        const int line = QFontMetrics(font()).lineSpacing();
        // Between 8 and 14 lines plus 24 for padding: a line spacing of 20 gives 184 to 304.
        // Longer text scrolls inside the field.
        setMinimumHeight(line * 8 + 24);
        setMaximumHeight(line * 14 + 24);
        // The dialog opens without taking the keyboard to the field.
        setFocusPolicy(Qt::ClickFocus);
        // Tab moves on to the dialog's buttons instead of writing a tab.
        setTabChangesFocus(true);
    }
};

} // namespace

void AiPromptField::keyPressEvent(QKeyEvent *event)
{
    // Enter is a line break here: tasks start only from their buttons.
    QPlainTextEdit::keyPressEvent(event);
}

// The pane must not be null, and its controller must still exist when the composer is destroyed,
// because the destructor stores the draft through it. The widgets are made first, then the
// connections, and the last two calls bring the view up to date.
AiPromptComposer::AiPromptComposer(AnalysisPane *pane, QWidget *parent)
    : QWidget(parent), m_pane(pane), m_controller(&pane->controller())
{
    setObjectName(QStringLiteral("nuvra_chat-ai-prompt-composer"));
    // Has to exist before the first refresh(), which asks it whether a recording is running.
    m_voice = new AiPromptVoiceInput(m_controller, this);
    QPointer<AiPromptComposer> self = this;

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_bubble = new ComposerBubble(this);
    m_bubble->setObjectName(QStringLiteral("nuvra_chat-ai-prompt-bubble"));
    outer->addWidget(m_bubble);
    auto *column = new QVBoxLayout(m_bubble);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(0);

    // The voice row.
    const AppTheme &theme = appTheme();
    m_voiceRow = new QWidget(m_bubble);
    m_voiceRow->setObjectName(QStringLiteral("nuvra_chat-ai-voice-input-row"));
    auto *voiceLayout = new QHBoxLayout(m_voiceRow);
    voiceLayout->setContentsMargins(4, 0, 0, 6);
    voiceLayout->setSpacing(8);
    voiceLayout->addWidget(new ComposerRecordingDot(m_voiceRow));
    m_voiceTime = aiPlainLabel(QString(), theme.text.labelMedium.withColor(theme.colors.onSurfaceVariant), m_voiceRow);
    m_voiceTime->setObjectName(QStringLiteral("nuvra_chat-ai-voice-time"));
    voiceLayout->addWidget(m_voiceTime);
    m_voiceStatus = new VoiceStatus(m_voiceRow);
    voiceLayout->addWidget(m_voiceStatus);
    voiceLayout->addStretch(1);
    m_voiceCancel = new ComposerButton(ComposerButton::Look::Tool, kGlyphCancelVoice,
                                       QStringLiteral("Cancel voice input"), m_voiceRow);
    m_voiceCancel->setObjectName(QStringLiteral("nuvra_chat-ai-voice-input-cancel-button"));
    voiceLayout->addWidget(m_voiceCancel);
    m_voiceDone = new ComposerButton(ComposerButton::Look::DonePill, 0, QStringLiteral("Done"), m_voiceRow);
    m_voiceDone->setLabel(QStringLiteral("Done"));
    m_voiceDone->setObjectName(QStringLiteral("nuvra_chat-ai-voice-input-done-button"));
    voiceLayout->addWidget(m_voiceDone);
    column->addWidget(m_voiceRow);

    // The input row.
    auto *inputRow = new QHBoxLayout;
    inputRow->setContentsMargins(0, 0, 0, 0);
    inputRow->setSpacing(4);
    m_compactRow = new QWidget(m_bubble);
    auto *compactLayout = new QHBoxLayout(m_compactRow);
    compactLayout->setContentsMargins(0, 0, 4, 0);
    compactLayout->setSpacing(4);
    for (const TaskButtonFace &entry : taskButtons()) {
        auto *button = new ComposerButton(ComposerButton::Look::Tool, entry.compactGlyph, entry.compactTooltip);
        button->setObjectName(QStringLiteral("nuvra_chat-ai-compact-action-") + entry.name);
        // These take no focus at all, by click or by Tab. The keyboard reaches the same tasks
        // through the pills, which appear once the field has the focus.
        button->setFocusPolicy(Qt::NoFocus);
        const AiWorkbenchMode mode = entry.mode;
        // A click handler cannot wait for a coroutine, so the task is handed to detach() with a
        // name for the work.
        connect(button, &QAbstractButton::clicked, this, [self, mode] {
            if (self)
                detach(self->run(mode), QStringLiteral("an AI task"));
        });
        compactLayout->addWidget(button);
        m_compactButtons << button;
    }
    inputRow->addWidget(m_compactRow, 0, Qt::AlignBottom);
    m_field = new AiPromptField(m_bubble);
    m_field->setObjectName(QStringLiteral("nuvra_chat-ai-prompt-field"));
    m_field->setPlaceholderText(QStringLiteral("Nuvra Chat AI"));
    inputRow->addWidget(m_field, 1);
    // Takes the place of the field during a recording: both have the same stretch, and refresh()
    // shows one or the other.
    m_transcript = aiPlainLabel(QString(), theme.text.bodyMedium.withColor(theme.colors.onSurface), m_bubble);
    m_transcript->setObjectName(QStringLiteral("nuvra_chat-ai-voice-partial"));
    m_transcript->setWordWrap(true);
    m_transcript->setMinimumHeight(40);
    m_transcript->setCursor(Qt::PointingHandCursor);
    // A label has no clicked signal, so the tap is caught in eventFilter().
    m_transcript->installEventFilter(this);
    inputRow->addWidget(m_transcript, 1);
    m_mic = new ComposerButton(ComposerButton::Look::Mic, composer_icons::speechToText,
                               QStringLiteral("Realtime speech to text"), m_bubble);
    m_mic->setObjectName(QStringLiteral("nuvra_chat-ai-voice-input-button"));
    // The prompt's controls are reached by Tab only: a click leaves the
    // keyboard in the field.
    m_mic->setFocusPolicy(Qt::TabFocus);
    inputRow->addWidget(m_mic, 0, Qt::AlignBottom);
    m_generate =
        new ComposerButton(ComposerButton::Look::Primary, composer_icons::send, QStringLiteral("Generate"), m_bubble);
    m_generate->setObjectName(QStringLiteral("nuvra_chat-ai-generate-button"));
    m_generate->setFocusPolicy(Qt::TabFocus);
    inputRow->addWidget(m_generate, 0, Qt::AlignBottom);
    column->addLayout(inputRow);

    // The expanded row: tasks, preference, usage.
    m_expandedRow = new QWidget(m_bubble);
    m_expandedRow->setObjectName(QStringLiteral("nuvra_chat-ai-prompt-actions"));
    auto *expandedLayout = new QHBoxLayout(m_expandedRow);
    expandedLayout->setContentsMargins(0, 4, 0, 0);
    expandedLayout->setSpacing(0);
    auto *tasksArea = new QWidget(m_expandedRow);
    auto *tasksLayout = new QHBoxLayout(tasksArea);
    tasksLayout->setContentsMargins(0, 0, 0, 0);
    tasksLayout->setSpacing(4);
    for (const TaskButtonFace &entry : taskButtons()) {
        // The table task carries its glyph from the start, so its width does.
        auto *button = new ComposerButton(ComposerButton::Look::Pill,
                                          entry.mode == AiWorkbenchMode::table ? kGlyphTableNew : 0, entry.label);
        button->setLabel(entry.label);
        button->setObjectName(QStringLiteral("nuvra_chat-ai-action-") + entry.name);
        button->setFocusPolicy(Qt::TabFocus);
        const AiWorkbenchMode mode = entry.mode;
        connect(button, &QAbstractButton::clicked, this, [self, mode] {
            if (self)
                detach(self->run(mode), QStringLiteral("an AI task"));
        });
        tasksLayout->addWidget(button);
        m_taskButtons << button;
    }
    tasksLayout->addStretch(1);
    auto *tasksScroll = new QScrollArea(m_expandedRow);
    tasksScroll->setFrameShape(QFrame::NoFrame);
    // A container only: the keyboard's Tab passes it by.
    tasksScroll->setFocusPolicy(Qt::NoFocus);
    // The task area fills the width that is there, and where the pills need more, the scroll area
    // lets the bubble stay narrower than they are. Both scroll bars are off, so they take no
    // height from the row.
    tasksScroll->setWidgetResizable(true);
    tasksScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tasksScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tasksScroll->viewport()->setAutoFillBackground(false);
    tasksScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    tasksScroll->setWidget(tasksArea);
    // setWidget turns the fill on: the pills lie on the bubble.
    tasksArea->setAutoFillBackground(false);
    m_taskScroll = tasksScroll;
    tasksScroll->setFixedHeight(28);
    expandedLayout->addWidget(tasksScroll, 1);
    expandedLayout->addSpacing(8);
    m_preference = new ComposerButton(ComposerButton::Look::Tool, kGlyphPreference, QStringLiteral("User preference"),
                                      m_expandedRow);
    m_preference->setObjectName(QStringLiteral("nuvra_chat-ai-user-preference-button"));
    // Pressing it keeps the keyboard in the prompt, so the composer stays
    // open; Tab reaches it.
    m_preference->setFocusPolicy(Qt::TabFocus);
    expandedLayout->addWidget(m_preference);
    // Stays empty until setUsageButton() puts a widget in it.
    m_usageSlot = new QHBoxLayout;
    m_usageSlot->setContentsMargins(4, 0, 0, 0);
    expandedLayout->addLayout(m_usageSlot);
    column->addWidget(m_expandedRow);
    // An empty widget below the bubble that stands in for the expanded row. refresh() gives it the
    // height of that row and shows one of the two at a time, so the total height holds when the
    // row opens or closes.
    m_expandedReserve = new QWidget(this);
    m_expandedReserve->setObjectName(QStringLiteral("nuvra_chat-ai-prompt-actions-reserve"));
    outer->addWidget(m_expandedReserve);

    // What the user does.
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] {
        // The pane's own replacements are not the user's edits.
        if (m_syncingField)
            return;
        m_controller->editPromptText(m_field->toPlainText());
    });
    // The send button runs the general task; the named tasks have their own buttons in the two
    // rows above.
    connect(m_generate, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->run(AiWorkbenchMode::general), QStringLiteral("an AI task"));
    });
    connect(m_mic, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->m_voice->toggle(), QStringLiteral("voice input"));
    });
    connect(m_voiceDone, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->m_voice->stop(), QStringLiteral("voice stop"));
    });
    connect(m_voiceCancel, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->m_voice->cancel(), QStringLiteral("voice cancel"));
    });
    connect(m_voiceStatus, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->stopVoiceAndShowTranscriptionSheet(), QStringLiteral("voice settings"));
    });
    connect(m_preference, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->showUserPreferenceDialog(), QStringLiteral("the user preference"));
    });
    // Listens to the whole application, because focus that moves between the field, the prompt's
    // controls and the rest of the window all counts. The controller is told first, since
    // isExpanded() reads promptFocused() from it during refresh().
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        m_controller->setPromptFocused(now == m_field);
        refresh();
    });

    // What the pane reports.
    connect(m_controller, &ChangeNotifier::changed, this, &AiPromptComposer::refresh);
    connect(m_controller, &AnalysisPaneController::promptTextReplaced, this,
            &AiPromptComposer::syncFieldFromController);
    // The notifier is optional; without one, a change of the navigation settings is picked up with
    // the next refresh from another source.
    if (auto *nav = m_controller->services().effectiveNav.notifier)
        connect(nav, &ChangeNotifier::changed, this, &AiPromptComposer::refresh);
    connect(m_voice, &AiPromptVoiceInput::changed, this, &AiPromptComposer::refresh);
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] { update(); });
    // The signals report later changes only, so the present text and state are fetched once by
    // hand.
    syncFieldFromController();
    refresh();
}

AiPromptComposer::~AiPromptComposer()
{
    // Nothing that ends below may call back into this half-destroyed view:
    // the dictation reports its end to the controller, which notifies.
    disconnect(qApp, nullptr, this, nullptr);
    disconnect(m_controller, nullptr, this, nullptr);
    if (auto *nav = m_controller->services().effectiveNav.notifier)
        disconnect(nav, nullptr, this, nullptr);
    // The field is still alive here and is deleted with the other children afterwards; its text
    // changes must no longer reach the lambda above.
    m_field->disconnect(this);
    // Deleted by hand and not left to QWidget, which would delete its children only after this
    // body has run, too late for the draft to be stored after the dictation has ended.
    delete m_voice;
    m_voice = nullptr;
    // The last typed text is stored in its chat.
    m_controller->flushPromptDraft();
    // The focus handler is disconnected by now, so nothing else would take the focus mark back
    // from the controller.
    m_controller->setPromptFocused(false);
}

// Searches all descendants of the pane. The result is null without a pane and also when the pane
// holds no composer yet, so callers have to test it.
AiPromptComposer *AiPromptComposer::of(const AnalysisPane *pane)
{
    return pane ? pane->findChild<AiPromptComposer *>() : nullptr;
}

// Takes over the new button and deletes the one before it. Null just empties the slot. The current
// button must not be passed again, because it is deleted before it would be added.
void AiPromptComposer::setUsageButton(QWidget *button)
{
    delete m_usageButton;
    m_usageButton = button;
    if (button)
        m_usageSlot->addWidget(button);
}

bool AiPromptComposer::isExpanded() const
{
    // The keyboard on one of the prompt's own controls (reached by Tab from
    // the field) keeps the row of tasks open, or Tab would hide it.
    const QWidget *focused = QApplication::focusWidget();
    const bool keyboardInside = focused && focused != m_field && m_bubble->isAncestorOf(focused);
    // One of these is enough. Text of spaces alone does not count, so a field with only blanks
    // collapses again once the keyboard has left and nothing is running.
    return m_controller->promptFocused() || keyboardInside || !trimWs(m_controller->promptText()).isEmpty() ||
           m_controller->isGenerating() || m_voice->isRecording();
}

bool AiPromptComposer::eventFilter(QObject *watched, QEvent *event)
{
    // A tap on the dictated text opens the transcription settings.
    if (watched == m_transcript && event->type() == QEvent::MouseButtonRelease && m_voice->isRecording() &&
        !m_voice->isStopping()) {
        detach(showVoiceTranscriptionSheet(), QStringLiteral("voice settings"));
        // The release is used up here. Outside a recording, or while it is finishing, the event
        // goes on to the label as usual.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// When the text is already the same, nothing happens, so a replacement that matches what the user
// typed leaves the cursor where it is. Otherwise the cursor goes to the end.
void AiPromptComposer::syncFieldFromController()
{
    const QString text = m_controller->promptText();
    if (m_field->toPlainText() == text)
        return;
    // setPlainText() emits textChanged before it returns. Without the flag, the controller's own
    // text would go back to it as an edit by the user.
    m_syncingField = true;
    m_field->setPlainText(text);
    QTextCursor cursor = m_field->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_field->setTextCursor(cursor);
    m_syncingField = false;
}

// Works out the whole view from the controller and the voice input and keeps no state between
// calls, so it can run after any signal and more than once. A new condition for showing a widget
// belongs here and not in the handler that causes it.
void AiPromptComposer::refresh()
{
    AnalysisPaneController &pane = *m_controller;
    const bool recording = m_voice->isRecording();
    const bool stopping = m_voice->isStopping();
    const QString text = trimWs(pane.promptText());
    // Counts a request that is already on its way as well as one the controller reports as
    // generating. isExpanded() knows only the latter, so the result is added to it in the next
    // line.
    const bool generating = pane.isGenerating() || pane.generateInFlight();
    const bool expanded = isExpanded() || generating;
    const bool showGenerate = !text.isEmpty() || generating;
    // The empty conversation offers the tasks itself in this case, so both the compact buttons and
    // the pills are hidden to avoid showing them twice.
    const bool quickActionsVisible = pane.quickActionsExpanded() && pane.conversationEmptyForGeneral();
    m_bubble->setFocusedLook(pane.promptFocused());

    m_voiceRow->setVisible(recording);
    if (recording) {
        // Both durations are passed in milliseconds: 12 shown seconds become 12000, set against
        // the 60000 of one minute.
        m_voiceTime->setText(formatVoiceDuration(m_voice->shownSeconds() * 1000) + QStringLiteral(" / ") +
                             formatVoiceDuration(60000));
        m_voiceStatus->setText(stopping ? QStringLiteral("Finishing...") : QStringLiteral("Transcribing..."));
        // While the recording is finishing, the status, cancel and done buttons are all disabled,
        // so a second click cannot ask for another stop.
        m_voiceStatus->setEnabled(!stopping);
        m_voiceStatus->updateGeometry();
        m_voiceCancel->setEnabled(!stopping);
        m_voiceDone->setEnabled(!stopping);
        // The prompt text stays in front of the words still being recognised: "Please" and a
        // partial "check this" show as "Please check this". With neither, the label asks the user
        // to speak.
        const QString partial = trimWs(m_voice->partialTranscript());
        QString shown = text;
        if (!partial.isEmpty())
            shown = shown.isEmpty() ? partial : shown + QLatin1Char(' ') + partial;
        m_transcript->setText(shown.isEmpty() ? QStringLiteral("Start speaking...") : shown);
        m_transcript->setProperty("placeholder", shown.isEmpty());
    }
    m_compactRow->setVisible(!expanded && !recording && !quickActionsVisible);
    m_field->setVisible(!recording);
    m_transcript->setVisible(recording);
    // The accessor itself may be unset, so it is tested before it is called; its result may be
    // null too.
    const NuvraChatEffectiveNavPtr nav =
        pane.services().effectiveNav.value ? pane.services().effectiveNav.value() : nullptr;
    // Without navigation settings the microphone is shown; it is hidden when they are there and
    // switch voice input off, and during a recording.
    m_mic->setVisible(!recording && (!nav || nav->voiceInputEnabled));
    // Also disabled while a recording is starting, when isRecording() may not be true yet, so that
    // a second click does not toggle it again.
    m_mic->setEnabled(!generating && !stopping && !m_voice->isStarting());
    m_generate->setVisible(!recording && showGenerate);
    m_generate->setIcon(generating ? composer_icons::hourglass : composer_icons::send);
    // During an answer the button stays visible with the hourglass; whether it can be pressed is
    // the controller's decision, the same one that run() checks.
    m_generate->setEnabled(pane.isActionEnabled(AiWorkbenchMode::general));
    m_expandedRow->setVisible(expanded);
    // The band keeps its height when only the focus comes or goes: the row
    // appears in the space held for it below the field.
    m_expandedReserve->setFixedHeight(m_expandedRow->sizeHint().height());
    m_expandedReserve->setVisible(!expanded && !recording);
    // The empty conversation above shows the same tasks.
    m_taskScroll->setVisible(!quickActionsVisible);
    // The two button lists were filled from taskButtons() in the same loop order, so one index
    // serves all three. Adding a button to one row alone would break this.
    for (int i = 0; i < m_taskButtons.size(); ++i) {
        const AiWorkbenchMode mode = taskButtons().at(i).mode;
        const bool enabled = pane.isActionEnabled(mode);
        m_taskButtons.at(i)->setEnabled(enabled);
        m_compactButtons.at(i)->setEnabled(enabled);
        if (mode == AiWorkbenchMode::table) {
            // A selected table turns the pill from making a table into updating it, shown by
            // another glyph and the accent. The compact button keeps its one glyph.
            const bool hasTable = pane.hasSelectedTableForControl();
            m_taskButtons.at(i)->setIcon(hasTable ? kGlyphTableUpdate : kGlyphTableNew);
            m_taskButtons.at(i)->setAccent(hasTable);
        }
    }
}

// Starts a task on the controller and waits for its answer. The check is repeated here because the
// method does not depend on the button's state; a task that is not allowed ends without storing or
// sending anything.
QCoro::Task<> AiPromptComposer::run(AiWorkbenchMode mode)
{
    if (!m_controller->isActionEnabled(mode))
        co_return;
    // The text typed last is the instruction, stored or not yet.
    m_controller->flushPromptDraft();
    // The task's button is disabled while the answer comes: the keyboard
    // goes back to it (or to the prompt) once it is done.
    QPointer<AiPromptComposer> self = this;
    // Taken before generate(), while the pressed button can still hold the focus; once it is
    // disabled, the focus would already be elsewhere.
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(this);
    co_await m_controller->generate(mode);
    // The composer may have been closed during the answer. If it is still there, the field serves
    // as the place to go when the keyboard is handed back.
    if (self && keyboard.held())
        keyboard.giveBack(self->m_field);
}

// Does nothing without a recording or when one is already finishing, so a repeated click opens no
// second sheet. The sheet comes up after the stop has completed, if the composer still exists.
QCoro::Task<> AiPromptComposer::stopVoiceAndShowTranscriptionSheet()
{
    if (!m_voice->isRecording() || m_voice->isStopping())
        co_return;
    QPointer<AiPromptComposer> self = this;
    co_await m_voice->stop();
    if (self)
        co_await self->showVoiceTranscriptionSheet();
}

QCoro::Task<> AiPromptComposer::showVoiceTranscriptionSheet()
{
    QPointer<AiPromptComposer> self = this;
    // Read once before the sheet opens, so that the label shown and the value set at the end refer
    // to the same state.
    const bool punctuationOn = m_voice->terminalPunctuationEnabled();
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Transcribing");
    options.key = QStringLiteral("nuvra_chat-ai-voice-transcription-sheet");
    // Without persistent navigation the sheet has no punctuation action, and closing it changes
    // nothing.
    if (m_controller->usesPersistentNav()) {
        // Made with empty options first, because its tap handler needs the pointer to the button
        // in order to close the overlay it sits in.
        auto *action = new AppActionButton({});
        AppActionButton::Options o;
        o.label =
            punctuationOn ? QStringLiteral("Disable ending punctuation") : QStringLiteral("Enable ending punctuation");
        o.icon = composer_icons::quote;
        o.showIcon = true;
        o.key = QStringLiteral("nuvra_chat-ai-voice-transcription-punctuation-action");
        o.onTap = [action] { OverlayHost::close(action, QStringLiteral("toggle-punctuation")); };
        action->setOptions(o);
        options.actions = {action};
    }
    const auto result = co_await UnifiedOverlay::show(this, options);
    // The action closes the sheet with this exact word. Closing it in another way gives no result
    // or a different one, and the setting stays as it is.
    if (!self || !result || result->toString() != QLatin1String("toggle-punctuation"))
        co_return;
    co_await self->m_voice->setTerminalPunctuationEnabled(!punctuationOn);
}

// Opens the dialog with the stored preference filled in. Cancel closes it and drops the text; Save
// stores first and closes afterwards, so the dialog is still there while the storing runs.
QCoro::Task<> AiPromptComposer::showUserPreferenceDialog()
{
    QPointer<AiPromptComposer> self = this;
    QPointer<AnalysisPaneController> controller = m_controller;
    auto *field = new PreferenceField(m_controller->currentUserPreference());
    auto *cancel = new AppActionButton({});
    AppActionButton::Options cancelOptions;
    cancelOptions.label = QStringLiteral("Cancel");
    cancelOptions.transparent = true;
    cancelOptions.key = QStringLiteral("nuvra_chat-ai-user-preference-cancel");
    cancelOptions.onTap = [cancel] { OverlayHost::close(cancel); };
    cancel->setOptions(cancelOptions);
    auto *save = new AppActionButton({});
    AppActionButton::Options saveOptions;
    saveOptions.label = QStringLiteral("Save");
    saveOptions.icon = kGlyphSave;
    saveOptions.showIcon = true;
    saveOptions.primary = true;
    saveOptions.key = QStringLiteral("nuvra_chat-ai-user-preference-save");
    // The handler may outlive the field or the controller, so it holds guarded pointers and does
    // nothing when either is gone.
    QPointer<QPlainTextEdit> text = field;
    saveOptions.onTap = [save, text, controller] {
        if (!text || !controller)
            return;
        // Closed once stored; the text as typed, also when empty.
        QPointer<AppActionButton> button = save;
        // The values are passed as parameters and not captured: parameters are copied into the
        // coroutine's frame, while captures live in the lambda object, which is gone once this
        // statement ends, possibly before the storing is done.
        detach(
            [](QPointer<AnalysisPaneController> c, QString value, QPointer<AppActionButton> b) -> QCoro::Task<> {
                if (c)
                    co_await c->saveUserPreference(std::move(value));
                // The dialog may have been dismissed while the preference was being stored; its
                // button is then gone and there is nothing left to close.
                if (b)
                    OverlayHost::close(b, true);
            }(controller, text->toPlainText(), button),
            QStringLiteral("storing the user preference"));
    };
    save->setOptions(saveOptions);
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("User preference");
    options.description = QStringLiteral("User general preference for reference in AI prompts.");
    options.content = field;
    options.expandContent = true;
    options.actions = {cancel, save};
    options.actionsAlignment = Qt::AlignRight;
    options.asDialog = true;
    options.key = QStringLiteral("nuvra_chat-ai-user-preference-dialog");
    // The result is not used, because the Save handler has already done the storing itself.
    co_await UnifiedOverlay::show(this, options);
}

// AiBottomWorkbench

AiBottomWorkbench::AiBottomWorkbench(AnalysisPane *pane, QWidget *parent) : QWidget(parent)
{
    // Stacks the context bar above the composer inside one surface. Both are given the same pane,
    // and the workbench passes nothing between them.
    setObjectName(QStringLiteral("nuvra_chat-ai-bottom-workbench"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 4, 12, 12);
    auto *surface = new QWidget(this);
    surface->setObjectName(QStringLiteral("nuvra_chat-ai-workbench-surface"));
    auto *column = new QVBoxLayout(surface);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto *top = new QWidget(surface);
    top->setObjectName(QStringLiteral("nuvra_chat-ai-top-config"));
    auto *topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    m_contextBar = new AiContextBar(pane, top);
    topLayout->addWidget(m_contextBar);
    auto *bottom = new QWidget(surface);
    bottom->setObjectName(QStringLiteral("nuvra_chat-ai-bottom-config"));
    auto *bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    m_composer = new AiPromptComposer(pane, bottom);
    bottomLayout->addWidget(m_composer);
    column->addWidget(top);
    column->addWidget(bottom);
    outer->addWidget(surface);
}

void AiBottomWorkbench::paintEvent(QPaintEvent *)
{
    // Tinted like the surface; what scrolls behind it stays faintly visible.
    QPainter painter(this);
    painter.fillRect(rect(), withOpacity(appTheme().colors.surface, 0.62));
}

} // namespace nuvra_chat
