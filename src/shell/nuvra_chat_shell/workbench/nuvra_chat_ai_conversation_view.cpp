/*
 * Shows an AI conversation as a virtual list that starts at the bottom, or an empty state with
 * suggestions when there are no turns. refresh() takes a copy of the controller's turns, and the
 * delegate methods the list calls read from that copy. For each row the view derives a model, a
 * date label and a structure key; a row widget builds its bubble again only when the key differs
 * from its last one. Heights come from a hidden row bound in the same way as the shown ones. What
 * is expanded is remembered in the view by row key, so it survives rows being reused.
 */
#include "nuvra_chat_ai_conversation_view.h"

#include "core/nuvra_chat_async.h"
#include "nuvra_chat_ai_pane_widgets.h"
#include "nuvra_chat_ai_prompt_composer.h"
#include "nuvra_chat_analysis_pane.h"
#include "nuvra_chat_analysis_pane_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QToolButton>

namespace nuvra_chat
{

namespace
{

// Left free below each row but the newest, which ends at the list's own margin.
constexpr int kBubbleSpacing = 10;
constexpr char32_t kGlyphTips = 0xE79A;
constexpr char32_t kGlyphCollapse = 0xE313;
constexpr char32_t kGlyphSummary = 0xF071;
constexpr char32_t kGlyphReply = 0xE15E;
constexpr char32_t kGlyphTable = 0xF191;
constexpr char32_t kGlyphSchedule = 0xEFD6;

QString timeKey(const std::optional<QDateTime> &time)
{
    // A missing time gets a mark of its own, so that a time being set later changes the key.
    return time ? QString::number(time->toMSecsSinceEpoch()) : QStringLiteral("-");
}

// A table's cards are evaluated against its content: any change shows.
QString tableSignature(const NuvraChatMaintainedTable &table)
{
    QStringList parts = {table.id, table.name, table.description};
    for (const auto &column : table.columns)
        parts << column.key << column.label;
    for (const auto &row : table.rows) {
        parts << row.rowKey;
        for (const auto &[key, value] : row.cells)
            parts << key << value;
    }
    // The separator keeps neighbouring fields apart: without it "ab" and "c" would hash like "a"
    // and "bc". The order of rows and columns counts as well, so a mere reordering changes the
    // signature.
    return QString::number(qHash(parts.join(QChar(0x1F))));
}

// The time a turn is dated by. An answer asked for before midnight and completed after it falls
// under the new day.
QDateTime turnTime(const AiConversationMessage &turn)
{
    return turn.completedAt.value_or(turn.createdAt);
}

// "See tips": a symbol and a text in the primary colour.
class AiTipsLink : public QAbstractButton
{
public:
    explicit AiTipsLink(std::function<void()> onTap)
    {
        setText(QStringLiteral("See tips"));
        setObjectName(QStringLiteral("nuvra_chat-ai-empty-see-tips"));
        setCursor(Qt::PointingHandCursor);
        // The callback is called without a check, so it must not be empty.
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    }
    QSize sizeHint() const override
    {
        const QFont font = appTheme().text.labelMedium.font;
        // The parts are the icon of 15, a gap of 6 and a margin of 10 on both sides, so a text of
        // 60 px gives 101. paintEvent() starts the text at 31, which is 10 + 15 + 6; the two have
        // to be changed together.
        return {15 + 6 + QFontMetrics(font).horizontalAdvance(text()) + 20, 32};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme &theme = appTheme();
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(theme.colors.primary, 0.08));
            painter.drawRoundedRect(QRectF(rect()), 16, 16);
        }
        paintIcon(painter, QRectF(10, (height() - 15) / 2.0, 15, 15), kGlyphTips, theme.colors.primary, 15);
        painter.setFont(theme.text.labelMedium.withWeight(QFont::Medium).font);
        painter.setPen(theme.colors.primary);
        painter.drawText(QRectF(31, 0, width() - 31, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

} // namespace

AiConversationRow::AiConversationRow(QWidget *parent) : QWidget(parent) {}

// Makes the row show a turn, rebuilding as little as possible. With an unchanged key the bubble
// stays, along with its editor, caret and timer, and is just placed again. The other arguments are
// then ignored, so whatever they can change has to be part of the key.
void AiConversationRow::bind(AnalysisPaneController *controller, const AiBubbleActions *actions,
                             const AiBubbleModel &model, const QString &dateLabel, const QString &structureKey)
{
    if (structureKey == m_structureKey && m_bubble)
        return place();
    m_structureKey = structureKey;
    // Both old widgets go at once; a null pointer is fine for delete, so the first bind needs no
    // case of its own.
    delete m_date;
    m_date = nullptr;
    delete m_bubble;
    m_newest = model.newest;
    if (!dateLabel.isEmpty()) {
        m_date = new AiDateSeparator(dateLabel, this);
        m_date->show();
    }
    m_bubble = new AiConversationBubble(controller, actions, model, this);
    // The name is read when the signal fires, so a row reused for another turn reports the key
    // that bindRow() gave it last.
    connect(m_bubble, &AiConversationBubble::expandToggled, this, [this] { emit expandToggled(objectName()); });
    m_bubble->show();
    place();
}

// Has to agree with place(). A date of 24 and a bubble of 90 give 124 with the spacing, or 114 for
// the newest row. A row that has not been bound has no height.
int AiConversationRow::heightForWidth(int width) const
{
    if (!m_bubble)
        return 0;
    int height = m_date ? m_date->sizeHint().height() : 0;
    height += m_bubble->heightForBubbleWidth(m_bubble->bubbleWidthFor(width));
    return height + (m_newest ? 0 : kBubbleSpacing);
}

void AiConversationRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// Puts the date across the top and the bubble below it, answers at the left and requests at the
// right: a request 226 wide in a row of 600 starts at 374. The spacing is not placed; it is what
// remains of the row's height under the bubble.
void AiConversationRow::place()
{
    if (!m_bubble)
        return;
    int y = 0;
    if (m_date) {
        m_date->setGeometry(0, 0, width(), m_date->sizeHint().height());
        y = m_date->height();
    }
    const int bubbleWidth = m_bubble->bubbleWidthFor(width());
    const int x = m_bubble->model().turn.isAssistant() ? 0 : width() - bubbleWidth;
    m_bubble->setGeometry(x, y, bubbleWidth, m_bubble->heightForBubbleWidth(bubbleWidth));
}

AiEmptyState::AiEmptyState(AnalysisPaneController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    // The list in AiConversationView has the same object name; the view shows at most one of the
    // two at a time.
    setObjectName(QStringLiteral("nuvra_chat-ai-conversation"));
}

// Rebuilds the content when something it shows has changed, and is otherwise cheap enough to be
// called on each refresh of the view. The keyboard focus is noted before the old widgets are
// deleted and handed on once the new ones stand.
void AiEmptyState::refresh()
{
    if (!m_controller)
        return;
    const auto mode = m_controller->emptyStateMode();
    // No mode at all counts as not general: the lead and the chat title are then shown without
    // tips or quick actions.
    const bool general = mode && *mode == AiWorkbenchMode::general;
    const bool expanded = general && m_controller->quickActionsExpanded();
    const QString title = m_controller->selectedChatTitle();
    // Whatever the build below reads from the controller has to be in here, or a change would not
    // show. With general mode on, the actions collapsed and all three tasks enabled, it ends in
    // "10111".
    QString signature = emptyStateLeadFor(mode) + QLatin1Char('|') + title + QLatin1Char('|') +
                        QString::number(general) + QString::number(expanded);
    // The buttons get their callback, or none, when they are built, so a task becoming available
    // has to cause a rebuild.
    for (const AiWorkbenchMode action : {AiWorkbenchMode::summary, AiWorkbenchMode::reply, AiWorkbenchMode::table})
        signature += QString::number(m_controller->isActionEnabled(action));
    if (signature == m_signature && m_content)
        return;
    m_signature = signature;
    // The rebuild takes the control with the keyboard along (a task's
    // button, as its task starts): the keyboard goes to the same control
    // made anew, or to the AI prompt's field.
    const QWidget *focused = QApplication::focusWidget();
    const bool hadKeyboard = m_content && focused && m_content->isAncestorOf(focused);
    // Copied now, because the focused control is deleted with the content on the next line.
    const QString keyboardOn = hadKeyboard ? focused->objectName() : QString();
    delete m_content;

    auto *column = new AiColumn(this);
    column->setObjectName(QStringLiteral("nuvra_chat-ai-empty-state"));
    // Returns a function of the theme and not a finished style, with the weight as the one
    // difference between the two lines that use it.
    const auto leadStyle = [](QFont::Weight weight) {
        return [weight](const AppTheme &theme) {
            TextStyle style = theme.text.titleMedium.withWeight(weight).withColor(theme.colors.onSurfaceVariant);
            style.lineHeight = 1.22;
            return style;
        };
    };
    auto *lead = new ThemedText(emptyStateLeadFor(mode), leadStyle(QFont::DemiBold));
    lead->setMaxLines(2);
    lead->setAlignment(Qt::AlignHCenter);
    column->add(lead);
    auto *chat = new ThemedText(title, leadStyle(QFont::Medium));
    chat->setMaxLines(2);
    chat->setAlignment(Qt::AlignHCenter);
    column->add(chat, 4);

    QPointer<AnalysisPaneController> pane = m_controller;
    // Shared by the tips link and the collapse button, since both just flip the state. The
    // controller may be gone by the time of the click.
    const auto toggle = [pane] {
        if (pane)
            pane->toggleQuickActionsExpanded();
    };
    if (general && !expanded) {
        column->add(new AiTipsLink(toggle), 48, Qt::AlignHCenter);
    } else if (general) {
        auto *collapse = new QToolButton;
        collapse->setObjectName(QStringLiteral("nuvra_chat-ai-empty-collapse"));
        collapse->setToolTip(QStringLiteral("Collapse"));
        collapse->setAccessibleName(QStringLiteral("Collapse"));
        collapse->setAutoRaise(true);
        collapse->setFixedSize(28, 28);
        collapse->setFont(iconFont(20));
        collapse->setText(iconText(kGlyphCollapse));
        QObject::connect(collapse, &QToolButton::clicked, collapse, toggle);
        column->add(collapse, 48, Qt::AlignHCenter);
        struct Action {
            char32_t glyph;
            const char *label;
            // Empty for the entry that stands for no task; it then gets a message instead of a
            // run.
            std::optional<AiWorkbenchMode> mode;
        };
        const Action actions[] = {{kGlyphSummary, "Summarise the chat", AiWorkbenchMode::summary},
                                  {kGlyphReply, "Suggest a reply", AiWorkbenchMode::reply},
                                  {kGlyphTable, "Suggest a table", AiWorkbenchMode::table},
                                  {kGlyphSchedule, "Schedule a task", std::nullopt}};
        bool first = true;
        for (const auto &action : actions) {
            AppActionButton::Options options;
            options.label = QString::fromLatin1(action.label);
            options.icon = action.glyph;
            options.showIcon = true;
            options.foregroundColor = appTheme().colors.onSurfaceVariant;
            // The name stays the same from one build to the next, which is how
            // giveKeyboardAfterRebuild() finds the button again.
            options.key = QStringLiteral("nuvra_chat-ai-empty-action-") +
                          (action.mode ? toWire(*action.mode) : QStringLiteral("schedule"));
            if (!action.mode) {
                options.onTap = [] { AppSnackBars::showInfo(QStringLiteral("You can run a task and schedule it")); };
            } else if (m_controller->isActionEnabled(*action.mode)) {
                const AiWorkbenchMode runMode = *action.mode;
                options.onTap = [pane, runMode] {
                    // The coroutine's lambda captures nothing and gets its values as parameters.
                    // Parameters are copied into the coroutine's frame, while captures would live
                    // in the temporary lambda, which is gone once the call first suspends and
                    // returns.
                    if (pane)
                        detach(
                            [](QPointer<AnalysisPaneController> p, AiWorkbenchMode m) -> QCoro::Task<> {
                                if (p)
                                    co_await p->generate(m);
                            }(pane, runMode),
                            QStringLiteral("running an AI task"));
                };
            }
            column->add(new AppActionButton(options), first ? 12 : 8);
            first = false;
        }
    }
    m_content = column;
    m_content->show();
    place();
    // Comes last because it searches the new content for the control.
    if (hadKeyboard)
        giveKeyboardAfterRebuild(keyboardOn);
}

// Looks for the control with the old name in the new content, and for the prompt's field as the
// second choice. Either may be null: a control without a name cannot be recognised again, and the
// prompt is found just when a pane with a composer is among the parents.
void AiEmptyState::giveKeyboardAfterRebuild(const QString &controlName)
{
    QWidget *same = controlName.isEmpty() ? nullptr : m_content->findChild<QWidget *>(controlName);
    QWidget *prompt = nullptr;
    for (QWidget *w = parentWidget(); w && !prompt; w = w->parentWidget()) {
        if (auto *pane = qobject_cast<AnalysisPane *>(w); pane && AiPromptComposer::of(pane))
            prompt = AiPromptComposer::of(pane)->field();
    }
    KeyboardHandBack keyboard;
    keyboard.rememberControl(same);
    keyboard.giveBack(prompt);
}

void AiEmptyState::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// The content is 24 px narrower than the view and at most 360 wide: a view of 300 gives 276, one
// of 400 gives 360. It is centred, but content taller than the view starts at 12 and runs out at
// the bottom, so its beginning stays visible.
void AiEmptyState::place()
{
    if (!m_content)
        return;
    const int width = qMin(360, qMax(0, this->width() - 24));
    const int height = m_content->heightForWidth(width);
    m_content->setGeometry((this->width() - width) / 2, qMax(12, (this->height() - height) / 2), width, height);
}

// The view is the list's delegate. Next to the list and the empty state it owns m_measure, a row
// that stays hidden and exists to find out heights.
AiConversationView::AiConversationView(AnalysisPaneController *controller, const AiBubbleActions *actions,
                                       QWidget *parent)
    : QWidget(parent), m_controller(controller), m_actions(actions), m_list(new NuvraChatVirtualList(this)),
      m_empty(new AiEmptyState(controller, this)), m_measure(new AiConversationRow(this))
{
    m_list->setObjectName(QStringLiteral("nuvra_chat-ai-conversation"));
    // Goes with the numbering of the rows, in which row 0 is the newest turn: it sits at the
    // bottom, and offset 0 is the latest end.
    m_list->setStartEdge(NuvraChatVirtualList::StartEdge::Bottom);
    m_list->setContentMargins(QMargins(12, 12, 12, 12));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setDelegate(this);
    m_measure->hide();
    m_measure->setAttribute(Qt::WA_DontShowOnScreen);
    connect(m_list, &NuvraChatVirtualList::offsetChanged, this, [this](int offset, int maxOffset) {
        // Only a moved position pages: a list that fits asks for nothing more.
        if (offset == m_lastOffset)
            return;
        // Stored before the controller is told, so that a repeated signal for the same offset, set
        // off by that call, is dropped above.
        m_lastOffset = offset;
        if (m_controller)
            m_controller->conversationScrolled(offset, maxOffset);
    });
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        // The epoch is part of each structure key, so raising it makes the refresh build all
        // bubbles again with the new colours and fonts.
        ++m_themeEpoch;
        refresh();
    });
    refresh();
}

AiConversationView::~AiConversationView()
{
    // The list is a child and is destroyed after this destructor has run, when the delegate's part
    // of the object no longer exists; it must not call back by then.
    m_list->setDelegate(nullptr);
}

// Takes over the controller's state. The turns, and the position of the latest answer among them,
// have to be in place before reloadRows(), as the delegate methods index into them. Without a
// controller the last turns stay as they are.
void AiConversationView::refresh()
{
    if (!m_controller)
        return;
    m_turns = m_controller->conversationTurns();
    // Stays at -1 when there is no answer yet, which matches no index, so no row is treated as the
    // latest answer.
    m_latestAssistant = -1;
    for (int i = int(m_turns.size()) - 1; i >= 0; --i) {
        if (m_turns[i].isAssistant()) {
            m_latestAssistant = i;
            break;
        }
    }
    // While the first turns are still loading, list and empty state are both hidden, so that the
    // suggestions do not flash up before a conversation appears.
    const bool loading = m_controller->conversationLoading() && m_turns.isEmpty();
    m_list->setVisible(!m_turns.isEmpty());
    m_empty->setVisible(m_turns.isEmpty() && !loading);
    if (m_empty->isVisible())
        m_empty->refresh();
    m_list->reloadRows();
    // The request is cleared once it has been met. With no turns there is nothing to jump to, and
    // it stays pending for a later refresh. The jump follows the reload so that it applies to the
    // new rows.
    if (!m_turns.isEmpty() && m_controller->jumpToLatestRequested()) {
        m_list->setOffset(0);
        m_lastOffset = 0;
        m_controller->clearJumpToLatest();
    }
}

void AiConversationView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_list->setGeometry(rect());
    m_empty->setGeometry(rect());
}

int AiConversationView::rowCount() const
{
    return int(m_turns.size());
}

// Identifies a row in m_expanded and as the widget's object name, so both sides of the expand
// signal speak of the same turn.
QString AiConversationView::rowKey(int row) const
{
    const int index = turnIndex(row);
    return QStringLiteral("nuvra_chat-ai-conversation-row-") + aiConversationRowKey(m_turns[index], index);
}

AiBubbleModel AiConversationView::modelFor(int row) const
{
    const int index = turnIndex(row);
    AiBubbleModel model;
    model.turn = m_turns[index];
    model.newest = row == 0;
    model.latestAssistant = index == m_latestAssistant;
    model.expanded = m_expanded.contains(rowKey(row));
    if (m_controller && !model.turn.isAssistant()) {
        // The request that started a series has no routine id, so its own id names the series;
        // later ones refer to it.
        const QString series = model.turn.routineId.isEmpty() ? model.turn.id : model.turn.routineId;
        const qint64 count = m_controller->routineSeriesTurnCounts().value(series);
        // One turn shows no layer, two show one, and three or more show two.
        model.stackDepth = count >= 3 ? 2 : count == 2 ? 1 : 0;
    }
    return model;
}

// A label is given where the day differs from that of the turn before, and for the first turn in
// the list, which has none before it. The remaining turns of a day get an empty text and so no
// separator.
QString AiConversationView::dateLabelFor(int row) const
{
    const int index = turnIndex(row);
    const QDateTime time = turnTime(m_turns[index]);
    if (index > 0 && detail::sameMessageDay(turnTime(m_turns[index - 1]), time))
        return {};
    return detail::formatMessageDate(time);
}

// Joins everything a built row depends on; something left out would leave an old bubble standing
// after it changed. Two things are absent on purpose: the elapsed time, which the bubble repaints
// itself, and the edited reply, since a rebuild at each keystroke would take the editor away from
// under the caret.
QString AiConversationView::structureKeyFor(int row) const
{
    const AiBubbleModel model = modelFor(row);
    const AiConversationMessage &turn = model.turn;
    QStringList parts = {turn.id,
                         QString::number(int(turn.role)),
                         toWire(turn.mode),
                         QString::number(int(turn.status)),
                         QString::number(turn.processing),
                         turn.text,
                         turn.prompt,
                         timeKey(turn.createdAt),
                         timeKey(turn.completedAt),
                         timeKey(turn.statusUpdatedAt),
                         turn.tableProposalId,
                         turn.result ? aiResultToPersistedJson(*turn.result) : QString(),
                         QString::number(model.newest),
                         QString::number(model.latestAssistant),
                         QString::number(model.stackDepth),
                         QString::number(model.expanded),
                         dateLabelFor(row),
                         QString::number(m_themeEpoch)};
    // A table turn also depends on state outside the turn: the buttons and title the controller
    // gives it, and the content of the selected table.
    if (m_controller && turn.mode == AiWorkbenchMode::table) {
        const TableTurnView view = m_controller->tableTurnView(turn);
        for (const auto &button : view.buttons)
            parts << button.label;
        parts << view.cardTitle << m_controller->tableModeForCurrentTable();
        if (const auto &table = m_controller->selectedTable())
            parts << tableSignature(*table);
    }
    if (m_controller && !turn.isAssistant())
        parts << m_controller->selfDisplayName();
    if (m_actions && m_actions->routineStateKey)
        parts << m_actions->routineStateKey(turn);
    // Joined with a control character, so that text moving from one field to its neighbour still
    // changes the key.
    return parts.join(QChar(0x1F));
}

quint64 AiConversationView::rowRevision(int row) const
{
    QString key = structureKeyFor(row);
    // The editable reply grows with what is typed into it.
    if (m_controller && modelFor(row).latestAssistant &&
        (m_turns[turnIndex(row)].mode == AiWorkbenchMode::reply ||
         m_turns[turnIndex(row)].mode == AiWorkbenchMode::rephrase))
        key += QChar(0x1E) + m_controller->replyEditorText();
    // Differs from the structure key by the reply text: typing changes the revision while bind()
    // still sees the same key and leaves the editor alone.
    return qHash(key);
}

// A rough figure by role, given without building a bubble; rowHeight() finds the real one.
int AiConversationView::estimatedRowHeight(int row, int width) const
{
    Q_UNUSED(width);
    return m_turns[turnIndex(row)].isAssistant() ? 160 : 80;
}

// Builds the row for real in m_measure, through the same bindRow() as the shown widgets, so both
// arrive at the same height. Measuring one row twice in succession with an unchanged key reuses
// the bubble.
int AiConversationView::rowHeight(int row, int width)
{
    bindRow(m_measure, row);
    return m_measure->heightForWidth(width);
}

QWidget *AiConversationView::createRowWidget(int kind, QWidget *parent)
{
    Q_UNUSED(kind);
    auto *row = new AiConversationRow(parent);
    // Connected once, when the widget is made, and not on each bind, where reuse would pile up
    // connections. The key comes with the signal, so it does not matter which row the widget shows
    // by then.
    connect(row, &AiConversationRow::expandToggled, this, [this](const QString &key) {
        // remove() tells whether the key was there, so this flips the state in one step. The
        // refresh then changes the structure key, which brings the new bubble.
        if (!m_expanded.remove(key))
            m_expanded.insert(key);
        refresh();
    });
    return row;
}

void AiConversationView::bindRowWidget(QWidget *widget, int row, int width)
{
    Q_UNUSED(width);
    // The cast relies on createRowWidget() making nothing but rows of this class. The width is not
    // needed, as a row places its parts from its own size.
    bindRow(static_cast<AiConversationRow *>(widget), row);
}

void AiConversationView::bindRow(AiConversationRow *widget, int row)
{
    // The name is set on each bind, even when the bubble is kept, because the row sends it as the
    // key when its header is tapped.
    widget->setObjectName(rowKey(row));
    widget->bind(m_controller, m_actions, modelFor(row), dateLabelFor(row), structureKeyFor(row));
}

} // namespace nuvra_chat
