/*
 * Shows the AI side of a chat as a stack of five pages and switches between them when the
 * controller reports a change. The controller picks the page from the account, cloud and chat
 * state, and refresh() maps that answer to a widget. Bubble callbacks and the controller's
 * confirmers lead back into the pane's dialogs, which are coroutines waiting for an overlay to
 * close. The pane can be destroyed during such a wait, so the callbacks hold it through QPointer.
 * Teardown has a fixed order: event filter, child views, then the controller.
 */
#include "nuvra_chat_analysis_pane.h"

#include "core/nuvra_chat_async.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "nuvra_chat_ai_conversation_view.h"
#include "nuvra_chat_ai_markdown_body.h"
#include "nuvra_chat_ai_pane_widgets.h"
#include "nuvra_chat_ai_prompt_composer.h"
#include "nuvra_chat_ai_snapshot_text.h"
#include "nuvra_chat_ai_usage_view.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kPaneCopyGlyph = 0xE14D;
constexpr char32_t kGlyphDelete = 0xE92E;

const QString kPrivacyDescription =
    QStringLiteral("Only selected chat messages, prompts, table snapshots, and AI results are processed while not "
                   "retained on our servers, remaining private.");

// The text of a snapshot or of the raw output in a framed, scrolling box.
class AiDialogTextContent : public QScrollArea
{
public:
    explicit AiDialogTextContent(const QString &text)
    {
        // The shown text is a property, never part of the name: names end up
        // in logs and accessibility trees, and this text is chat content.
        setObjectName(QStringLiteral("nuvra_chat-ai-dialog-text"));
        setProperty("text", text);
        setFrameShape(QFrame::NoFrame);
        // The holder follows the viewport's width, so long lines wrap to fit; this is what lets
        // the horizontal scroll bar stay off.
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Viewport and holder leave their backgrounds unfilled, otherwise they would cover the
        // rounded frame drawn in paintEvent().
        viewport()->setAutoFillBackground(false);
        auto *body = new AiMarkdownBody(
            text,
            [](const AppTheme &theme) {
                return TextStyle{theme.text.bodySmall.font, theme.colors.onSurfaceVariant, 1.45};
            },
            QStringLiteral("nuvra_chat-ai-dialog-content"));
        auto *holder = new QWidget;
        holder->setAutoFillBackground(false);
        auto *layout = new QVBoxLayout(holder);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->addWidget(body);
        // The stretch takes the spare height, so a short text stays at the top of the box.
        layout->addStretch(1);
        setWidget(holder);
        setMinimumHeight(160);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // A scroll area receives the paint events of its viewport here, so the painter has to be
        // opened on the viewport and not on the area itself.
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme &colors = appTheme().colors;
        painter.setPen(QPen(withOpacity(colors.outlineVariant, 0.8), 1));
        painter.setBrush(withOpacity(colors.surfaceContainerHighest, 0.3));
        // The half-pixel inset centres the 1 px pen inside whole pixels. In a viewport 200 wide
        // the side lines run at 0.5 and 199.5 and cover 0 to 1 and 199 to 200, so nothing is cut
        // off at the edge.
        painter.drawRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        QScrollArea::paintEvent(event);
    }
};

// The pane may be gone by the time the controller asks: then nothing is
// confirmed.
QCoro::Task<bool> confirmThrough(QPointer<AnalysisPane> pane, QString message)
{
    // This is a free function so that the pointer and the message are copied into the coroutine
    // frame. A capturing lambda written as a coroutine would keep using its closure after a
    // suspension, when the closure may be gone.
    if (!pane)
        co_return false;
    co_return co_await pane->confirmTableDelete(std::move(message));
}

QCoro::Task<bool> confirmReplaceThrough(QPointer<AnalysisPane> pane, QString tableName)
{
    if (!pane)
        co_return false;
    co_return co_await pane->confirmTableReplace(std::move(tableName));
}

} // namespace

AnalysisPane::AnalysisPane(AnalysisPaneServices services, QWidget *parent)
    : QWidget(parent), m_controller(std::make_unique<AnalysisPaneController>(std::move(services)))
{
    setObjectName(QStringLiteral("nuvra_chat-ai-analysis"));
    // No notice presenter of its own: the surface that holds the pane (the
    // yard, the narrow strip) has one, and a second would show each notice
    // twice.

    QPointer<AnalysisPane> self = this;
    // These callbacks are plain functions while the dialogs are coroutines, so each dialog is
    // started detached, with a phrase that says what was being done.
    m_bubbleActions.showOutput = [self](const QString &rawJson) {
        if (self)
            detach(self->showOutputDialog(rawJson), QStringLiteral("showing the raw output"));
    };
    m_bubbleActions.showSnapshot = [self](const AiConversationMessage &turn, AiSnapshotTarget target) {
        if (self)
            detach(self->showSnapshotDialog(turn, target), QStringLiteral("showing a snapshot"));
    };
    // The controller asks for confirmation through these two hooks and needs no knowledge of
    // dialogs. A false answer means the table is left as it is.
    m_controller->setDestructiveConfirmer([self](QString message) { return confirmThrough(self, std::move(message)); });
    m_controller->setReplaceConfirmer([self](QString name) { return confirmReplaceThrough(self, std::move(name)); });

    m_pages = new QStackedLayout(this);
    m_signedOut = new QWidget;
    m_cloudSignIn =
        new PanePlaceholder(icons::aiSpark, QStringLiteral("Sign in to Nuvra Chat AI to use this feature."));
    m_nothing = new QWidget;
    m_selectChat = new PanePlaceholder(icons::aiSpark, QStringLiteral("Select a chat for AI"));
    m_conversationPage = new QWidget;
    auto *column = new QVBoxLayout(m_conversationPage);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The conversation view keeps the address of m_bubbleActions, so later changes made through
    // bubbleActions() act on the same object.
    m_conversation = new AiConversationView(m_controller.get(), &m_bubbleActions, m_conversationPage);
    // Stretch 1 here against 0 for the bottom slot gives all spare height to the conversation; the
    // workbench keeps the height it asks for.
    column->addWidget(m_conversation, 1);
    m_bottomSlot = new QWidget(m_conversationPage);
    auto *bottom = new QVBoxLayout(m_bottomSlot);
    bottom->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_bottomSlot, 0);
    for (QWidget *page : {m_signedOut, m_cloudSignIn, m_nothing, m_conversationPage, m_selectChat})
        m_pages->addWidget(page);
    m_routineAccount = installAiRoutineAndAccountControls(this);

    // Any controller change runs refresh(), which also passes the change on to the conversation
    // view.
    connect(m_controller.get(), &ChangeNotifier::changed, this, [this] { refresh(); });
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    // The filter goes on the application because presses are delivered to the child widgets that
    // were hit, not to the pane. The destructor has to take it off again.
    qApp->installEventFilter(this);
    setBottomWorkbench(new AiBottomWorkbench(this));
    // The usage button sits at the end of the expanded prompt.
    if (auto *composer = AiPromptComposer::of(this); composer && m_routineAccount.usage)
        composer->setUsageButton(m_routineAccount.usage->createUsageButton());
    refresh();
}

AnalysisPane::~AnalysisPane()
{
    // Deleting the views below can still send events, so the filter is removed before any member
    // it reads goes away.
    qApp->removeEventFilter(this);
    // Views go first: they listen to the controller.
    delete m_conversation;
    // The pointer is cleared because refresh() and eventFilter() test it before use.
    m_conversation = nullptr;
    delete m_bottom;
    m_bottom = nullptr;
    // The explicit call comes while the pane is still whole. The controller's own destructor calls
    // dispose() again, which then returns at once.
    m_controller->dispose();
}

// Takes the member pointer by reference, so that after the swap refresh() finds the new widget
// under the same page member. The view must not be null.
void AnalysisPane::replacePage(QWidget *&slot, QWidget *view)
{
    // The new view goes in at the old page's index before the old page leaves, so the order of
    // pages stays the same.
    const int index = m_pages->indexOf(slot);
    m_pages->insertWidget(index, view);
    m_pages->removeWidget(slot);
    // Removing a widget from the layout does not delete it. Deferred deletion lets a handler of
    // the old page that led here return before its widget is destroyed.
    slot->deleteLater();
    slot = view;
    // The stack may have picked another current page during the swap, so the choice is made again
    // from the controller's state.
    refresh();
}

void AnalysisPane::setSignedOutView(QWidget *view)
{
    replacePage(m_signedOut, view);
}

void AnalysisPane::setCloudSignInView(QWidget *view)
{
    replacePage(m_cloudSignIn, view);
}

// Deletes the earlier workbench at once, so the caller must not be running inside it. Passing null
// leaves the slot empty.
void AnalysisPane::setBottomWorkbench(QWidget *view)
{
    delete m_bottom;
    m_bottom = view;
    if (view)
        m_bottomSlot->layout()->addWidget(view);
}

void AnalysisPane::refresh()
{
    switch (m_controller->content()) {
    case AnalysisPaneController::Content::signedOut:
        m_pages->setCurrentWidget(m_signedOut);
        break;
    case AnalysisPaneController::Content::cloudSignIn:
        m_pages->setCurrentWidget(m_cloudSignIn);
        break;
    case AnalysisPaneController::Content::nothing:
        m_pages->setCurrentWidget(m_nothing);
        break;
    case AnalysisPaneController::Content::selectChat:
        m_pages->setCurrentWidget(m_selectChat);
        break;
    case AnalysisPaneController::Content::conversation:
        m_pages->setCurrentWidget(m_conversationPage);
        // The conversation view is refreshed just when its page is shown; while another page is up
        // it does no work.
        if (m_conversation)
            m_conversation->refresh();
        break;
    }
}

void AnalysisPane::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), appTheme().colors.surface);
}

bool AnalysisPane::eventFilter(QObject *watched, QEvent *event)
{
    // A tap anywhere in the conversation takes the keyboard focus from the
    // field that holds it; the tap still reaches what was tapped.
    if (event->type() == QEvent::MouseButtonPress && m_conversation) {
        auto *target = qobject_cast<QWidget *>(watched);
        // Focus is left alone when the press hits the focused widget, one of its children or a
        // container around it. With the cursor in a field, a press on a message bubble clears the
        // focus, while a press on the field's own viewport keeps it.
        QWidget *focused = QApplication::focusWidget();
        if (target && focused && m_conversation->isAncestorOf(target) && focused != target &&
            !focused->isAncestorOf(target) && !target->isAncestorOf(focused))
            focused->clearFocus();
    }
    // The base class result lets the event go on to its target, so this filter watches presses
    // without consuming them.
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<> AnalysisPane::showTextDialog(QString text, QString title, QString description,
                                           QList<QWidget *> leadingActions)
{
    // The button can be tapped long after this line, so its callback checks a guarded pointer and
    // does not rely on the pane's member.
    QPointer<AnalysisPaneController> controller = m_controller.get();
    AppActionButton::Options copy;
    copy.label = QStringLiteral("Copy");
    copy.icon = kPaneCopyGlyph;
    copy.showIcon = true;
    copy.primary = true;
    copy.onTap = [controller, text] {
        if (controller)
            controller->copyText(text);
    };
    UnifiedOverlay::Options options;
    options.title = title;
    options.description = description;
    options.content = new AiDialogTextContent(text);
    options.expandContent = true;
    // The caller's buttons come first and "Copy" is added last, which puts it at the right end of
    // the row.
    options.actions = leadingActions;
    options.actions << new AppActionButton(copy);
    options.actionsAlignment = Qt::AlignRight;
    options.asDialog = true;
    co_await UnifiedOverlay::show(this, options);
}

QCoro::Task<> AnalysisPane::showSectionDialog(QString text, QString title, QList<QWidget *> leadingActions)
{
    co_await showTextDialog(std::move(text), std::move(title), kPrivacyDescription, std::move(leadingActions));
}

// Raw output gets its own description in place of the privacy text. Output made of white space
// alone opens no dialog.
QCoro::Task<> AnalysisPane::showOutputDialog(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return;
    co_await showTextDialog(trimmed, QStringLiteral("Output"), QStringLiteral("Raw AI response output."), {});
}

QCoro::Task<> AnalysisPane::showSnapshotDialog(AiConversationMessage turn, AiSnapshotTarget target)
{
    // Taken before the first wait, since a member cannot be used to find out whether the pane
    // still exists. The turn is a by-value parameter and so stays valid for the whole coroutine.
    QPointer<AnalysisPane> self = this;
    if (target == AiSnapshotTarget::preferences) {
        const QString section = nuvraChatPromptPreferenceSection(turn.prompt);
        if (!section.isEmpty())
            co_await showSectionDialog(section, QStringLiteral("Preferences"), {});
        co_return;
    }
    if (target == AiSnapshotTarget::context) {
        const QString section = nuvraChatPromptContextSection(turn.prompt);
        // The count in the title is taken from the same section that is shown, so the title and
        // the text cannot disagree.
        if (!section.isEmpty())
            co_await showSectionDialog(section, contextSnapshotLabel(nuvraChatPromptContextMessageCount(section)), {});
        co_return;
    }
    if (target != AiSnapshotTarget::table)
        co_return;
    const QString section = nuvraChatPromptTableSection(turn.prompt);
    const QString name = nuvraChatUpdateTableUserMessageParts(turn.text).second;
    QPointer<AnalysisPaneController> controller = m_controller.get();
    // With no snapshot stored in the prompt there is nothing to show, so the current table is
    // opened by the name in the user's message. If that is missing too, the tap has no effect.
    if (section.isEmpty()) {
        if (!name.isEmpty() && controller)
            co_await controller->openMaintainedTableByName(name);
        co_return;
    }
    QString text = section;
    // A section that cannot be parsed keeps its raw text. A parsed one is rendered again, with
    // column labels looked up through the controller.
    if (const auto record = parseTableSnapshotSection(section); record && controller) {
        const QString tableId = record->id;
        const QHash<QString, QString> labels = co_await controller->snapshotColumnLabels(tableId);
        text = tableSnapshotDisplayMarkdown(*record, labels);
    }
    // Looking up the labels may have suspended the coroutine. If the pane went away meanwhile,
    // building buttons and a dialog on it would use a dead object.
    if (!self)
        co_return;
    QList<QWidget *> leading;
    if (!name.isEmpty()) {
        AppActionButton::Options open;
        open.label = QStringLiteral("Open current table");
        open.transparent = true;
        // The button is created empty and gets its options afterwards, because its callback needs
        // the button's own pointer to find the overlay to close.
        auto *button = new AppActionButton({});
        // The dialog closes first, then the table opens.
        open.onTap = [controller, name, button] {
            OverlayHost::close(button);
            if (controller)
                detach(controller->openMaintainedTableByName(name), QStringLiteral("opening a table"));
        };
        button->setOptions(open);
        leading << button;
    }
    co_await showSectionDialog(text, QStringLiteral("Table snapshot"), leading);
}

namespace
{

// A question in a dialog over the pane: "Cancel" and one confirming button;
// true when the user confirmed.
QCoro::Task<bool> confirmInDialog(QWidget *over, QString title, QString message,
                                  AppActionButton::Options confirmOptions)
{
    auto *cancel = new AppActionButton({});
    AppActionButton::Options cancelOptions;
    cancelOptions.label = QStringLiteral("Cancel");
    cancelOptions.transparent = true;
    cancelOptions.onTap = [cancel] { OverlayHost::close(cancel, false); };
    cancel->setOptions(cancelOptions);
    auto *confirm = new AppActionButton({});
    // Sets the tap handler over whatever the caller passed, so callers choose just the label, icon
    // and key.
    confirmOptions.onTap = [confirm] { OverlayHost::close(confirm, true); };
    confirm->setOptions(confirmOptions);
    UnifiedOverlay::Options options;
    options.title = std::move(title);
    options.content = new AiText(
        message, [](const AppTheme &theme) { return theme.text.bodyMedium.withColor(theme.colors.onSurfaceVariant); });
    options.actions = {cancel, confirm};
    options.actionsAlignment = Qt::AlignRight;
    options.asDialog = true;
    const auto answer = co_await UnifiedOverlay::show(over, options);
    // Cancel closes with false and the confirming button with true. A dialog that ends without an
    // answer also counts as not confirmed.
    co_return answer && answer->toBool();
}

} // namespace

QCoro::Task<bool> AnalysisPane::confirmTableDelete(QString message)
{
    AppActionButton::Options confirm;
    confirm.label = QStringLiteral("Delete table");
    confirm.icon = kGlyphDelete;
    confirm.showIcon = true;
    confirm.key = QStringLiteral("nuvra_chat-table-editor-confirm-destructive-button");
    // Suspends until the dialog closes; the controller receives the answer through
    // confirmThrough().
    co_return co_await confirmInDialog(this, QStringLiteral("Delete table?"), std::move(message), std::move(confirm));
}

QCoro::Task<bool> AnalysisPane::confirmTableReplace(QString tableName)
{
    AppActionButton::Options confirm;
    confirm.label = QStringLiteral("Replace");
    confirm.key = QStringLiteral("nuvra_chat-table-confirm-replace-button");
    co_return co_await confirmInDialog(this, QStringLiteral("Replace table '%1'?").arg(tableName),
                                       QStringLiteral("The proposed table takes its place, with everything in it."),
                                       std::move(confirm));
}

} // namespace nuvra_chat
