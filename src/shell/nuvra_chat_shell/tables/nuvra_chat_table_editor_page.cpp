/*
 * Puts the inline table grid into a full page with a title, an export button and a back button,
 * and carries its edits to the owner's save and delete callbacks. The controller links the parts:
 * its changed() signal refreshes the frame, and the back button and the swipe flush through it
 * before the layer closes. The stored table sits in a shared pointer, so that a save outliving the
 * page can still record its result for the next one. The last methods hold the grid's sideways
 * scrolling still while a swipe back is being dragged.
 */
#include "nuvra_chat_table_editor_page.h"

#include "core/nuvra_chat_async.h"
#include "nuvra_chat_flow_table_widgets.h"
#include "nuvra_chat_table_editor_controller.h"
#include "nuvra_chat_table_editor_sheets.h"
#include "nuvra_chat_table_inline_editor.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr char32_t exportIcon = 0xF090;    // download
constexpr char32_t exportingIcon = 0xE88B; // hourglass
constexpr char32_t backIcon = 0xE5C4;
constexpr int maxContentWidth = 1120;
constexpr int bodyPadding = 16;

QCoro::Task<bool> closedAlready()
{
    co_return true;
}

// Stores what was typed after the page has gone. A save still running is
// awaited first: when it creates the table, this one updates it rather than
// creating a second.
QCoro::Task<> storeOnLeaving(MaintainedTableEditorPage::OnSave onSave, TableEditorDraft draft,
                             std::shared_ptr<std::optional<NuvraChatMaintainedTable>> current,
                             std::optional<Completion<bool>> running)
{
    if (running)
        co_await running->wait();
    // Read after the wait, because the running save puts the table it created into this shared
    // value.
    const std::optional<NuvraChatMaintainedTable> table = *current;
    co_await onSave(std::move(draft), table);
}

// The body around the grid: at least as tall as the view less its padding,
// the grid centred in it and never wider than 1120 px; a long table starts
// scrolled to its bottom edge, where the header row is.
class TableEditorPageBody : public QScrollArea
{
public:
    TableEditorPageBody(QWidget *grid, QWidget *parent) : QScrollArea(parent), m_content(new QWidget)
    {
        setObjectName(QStringLiteral("nuvra_chat-table-editor-page-scroll"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        m_content->setAutoFillBackground(false);
        auto *column = new QVBoxLayout(m_content);
        column->setContentsMargins(bodyPadding, bodyPadding, bodyPadding, bodyPadding);
        column->addStretch(1);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        grid->setMaximumWidth(maxContentWidth);
        // The factor of 100 against 1 on each side gives the grid nearly the whole width until it
        // reaches its maximum; the space beyond that is split evenly, which centres it.
        row->addWidget(grid, 100);
        row->addStretch(1);
        column->addLayout(row);
        column->addStretch(1);
        setWidget(m_content);
        // Resting at the bottom: growth keeps the bottom edge in place.
        connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
            if (m_atBottom)
                verticalScrollBar()->setValue(max);
        });
        // Scrolling up clears the flag, so later growth leaves the view where the user put it;
        // scrolling back down to the end sets it again.
        connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
                [this](int value) { m_atBottom = value >= verticalScrollBar()->maximum(); });
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        m_content->setMinimumHeight(std::max(0, viewport()->height()));
    }

private:
    QWidget *m_content;
    bool m_atBottom = true;
};

} // namespace

// Built from the inside out: the grid, the scrolling body around it, the two buttons, then the
// shell that takes them all. The callbacks hold a guarded pointer because they may be called after
// the page is gone.
MaintainedTableEditorPage::MaintainedTableEditorPage(std::optional<NuvraChatMaintainedTable> table, QString chatId,
                                                     OnSave onSave, OnDelete onDelete, QWidget *parent)
    : QWidget(parent), m_currentTable(std::make_shared<std::optional<NuvraChatMaintainedTable>>(std::move(table))),
      m_chatId(std::move(chatId)), m_onSave(std::move(onSave)), m_onDelete(std::move(onDelete)),
      m_controller(new MaintainedTableEditorController(
          *m_currentTable ? (*m_currentTable)->name : QString::fromLatin1(untitledTableName),
          *m_currentTable ? (*m_currentTable)->description : QString(), this))
{
    QPointer<MaintainedTableEditorPage> self = this;
    m_grid = new MaintainedTableInlineEditor(
        *m_currentTable, m_chatId,
        [self](TableEditorDraft draft) -> QCoro::Task<std::optional<NuvraChatMaintainedTable>> {
            // An error keeps this case apart from the empty result that save() gives when there is
            // no save callback.
            if (!self)
                throw NuvraChatError(QStringLiteral("The table editor has closed"));
            return self->save(std::move(draft));
        },
        m_controller);
    m_grid->setObjectName(QStringLiteral("nuvra_chat-table-editor-page-inline-") + m_chatId);
    m_scroll = new TableEditorPageBody(m_grid, this);

    // A bare button is enough here, since refreshFrame() sets its icon, key and action before the
    // constructor ends.
    m_exportButton = new AppActionButton({.label = QStringLiteral("Export")});
    auto *back = new AppActionButton({.label = QStringLiteral("Back")});
    back->setOptions({.label = QStringLiteral("Back"),
                      .icon = backIcon,
                      .onTap =
                          [self] {
                              if (self)
                                  detach(detail::discardResult(self->close()), QStringLiteral("table editor close"));
                          },
                      .primary = true,
                      .iconOnly = true,
                      .key = QStringLiteral("nuvra_chat-table-page-back-button")});
    back->setToolTip(QStringLiteral("Back"));

    PreviewEditorPageShell::Options options;
    options.pageKey = QStringLiteral("nuvra_chat-table-editor-page");
    options.title = m_controller->displayTitle();
    options.description = m_controller->description();
    options.body = m_scroll;
    options.leadingAction = m_exportButton;
    options.trailingAction = back;
    options.onTitleTap = [self] {
        if (self)
            detach(self->showMetadataSheet(), QStringLiteral("table metadata sheet"));
    };
    m_shell = new PreviewEditorPageShell(options, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_shell);

    connect(m_controller, &MaintainedTableEditorController::changed, this, &MaintainedTableEditorPage::refreshFrame);
    // Changes signalled before the connection was made did not reach the frame, so it is filled
    // once by hand.
    refreshFrame();
}

MaintainedTableEditorPage::~MaintainedTableEditorPage()
{
    // Child widgets are deleted by the QWidget destructor, after this body, so the grid can still
    // be asked for its edits here.
    setSwipeBackScrollLock(false);
    // Leaving without closing (the window goes away, the page is torn down)
    // still stores what was typed.
    if (m_grid && m_onSave) {
        if (auto pending = m_grid->pendingDraft()) {
            // A blank column name must not get what was typed refused.
            pending->nameBlankColumnsByKey();
            // The coroutine is a free function that takes all it needs by value, since the page no
            // longer exists when it resumes. It shares the current table with a save that may
            // still be running.
            detach(storeOnLeaving(m_onSave, std::move(*pending), m_currentTable, m_grid->inFlightSave()),
                   QStringLiteral("table save on leaving the editor"));
        }
    }
}

QCoro::Task<> MaintainedTableEditorPage::open(QWidget *from, std::optional<NuvraChatMaintainedTable> table,
                                              QString chatId, OnSave onSave, OnDelete onDelete)
{
    auto *page = push(from, std::move(table), std::move(chatId), std::move(onSave), std::move(onDelete));
    co_await untilClosed(page);
}

QCoro::Task<> MaintainedTableEditorPage::untilClosed(QPointer<MaintainedTableEditorPage> page)
{
    // A page that is already gone or has no layer ends the wait at once.
    QPointer<OverlayLayer> layer = page ? OverlayHost::layerOf(page) : nullptr;
    if (!layer)
        co_return;
    // A layer that goes without closing (torn down with its window) ends the
    // wait too, or the frames that waited (the pane's opening of the editor)
    // would stay in memory for ever.
    co_await signalOrEnd(layer.data(), &OverlayLayer::closed);
}

MaintainedTableEditorPage *MaintainedTableEditorPage::push(QWidget *from, std::optional<NuvraChatMaintainedTable> table,
                                                           QString chatId, OnSave onSave, OnDelete onDelete)
{
    auto *page =
        new MaintainedTableEditorPage(std::move(table), std::move(chatId), std::move(onSave), std::move(onDelete));
    // The swipe wrapper's callbacks can be called when the page no longer exists, so each checks
    // this pointer. A missing page then counts as closed and does not hold the gesture back.
    QPointer<MaintainedTableEditorPage> guard = page;
    NuvraChatInteractiveSwipeBack::Options swipe;
    swipe.onDismiss = [guard]() -> QCoro::Task<bool> {
        if (!guard)
            return closedAlready();
        // A swipe goes through the same flush as the back button, so unsaved edits can still
        // refuse it, but it closes without the haptic.
        return guard->close(false);
    };
    swipe.canTakeOver = [guard](NuvraChatSwipeBackDirection direction) {
        return !guard || guard->canStartBackGesture(direction);
    };
    swipe.onDraggingChanged = [guard](bool dragging) {
        if (guard)
            guard->setSwipeBackScrollLock(dragging);
    };
    auto *wrapped = new NuvraChatInteractiveSwipeBack(page, swipe);
    NuvraChatSwipeBackPageRoute::push(from, wrapped);
    return page;
}

void MaintainedTableEditorPage::refreshFrame()
{
    m_shell->setTitle(m_controller->displayTitle(), m_controller->description());
    const bool exporting = m_controller->isExporting();
    QPointer<MaintainedTableEditorPage> self = this;
    AppActionButton::Options options{.label = exporting ? QStringLiteral("Exporting") : QStringLiteral("Export"),
                                     .icon = exporting ? exportingIcon : exportIcon,
                                     .iconOnly = true,
                                     .key = QStringLiteral("nuvra_chat-table-page-export-excel-button")};
    // With no grid attached or an export running, the button is left without an action.
    // exportExcel() checks the same conditions again, which covers a tap that comes before the
    // frame is refreshed.
    if (m_controller->canExport() && !exporting)
        options.onTap = [self] {
            if (self)
                detach(self->m_controller->exportExcel(), QStringLiteral("table export"));
        };
    m_exportButton->setOptions(options);
    m_exportButton->setToolTip(options.label);
}

QCoro::Task<std::optional<NuvraChatMaintainedTable>> MaintainedTableEditorPage::save(TableEditorDraft draft)
{
    QPointer<MaintainedTableEditorPage> self = this;
    const auto onSave = m_onSave;
    if (!onSave)
        co_return std::nullopt;
    // Copying the shared pointer lets the result be recorded even when the page is destroyed
    // during the await. The callback is copied above for the same reason.
    const auto current = m_currentTable;
    const std::optional<NuvraChatMaintainedTable> table = *current;
    const std::optional<NuvraChatMaintainedTable> result = co_await onSave(std::move(draft), table);
    // The current table changes before the grid's save goes on, so a save
    // that waited for the first one updates the table it created.
    if (result)
        *current = result;
    // The grid gets the stored table as its new input while the page lives. An empty result
    // changes neither the grid nor the current table.
    if (result && self)
        self->m_grid->setInputs(result, self->m_chatId, self->m_controller);
    co_return result;
}

void MaintainedTableEditorPage::closeLayer()
{
    OverlayHost::close(this);
}

QCoro::Task<bool> MaintainedTableEditorPage::close(bool haptic)
{
    QPointer<MaintainedTableEditorPage> self = this;
    const bool ok = co_await m_controller->flush();
    // The page closes when the flush succeeds, or when it answers false but nothing is dirty any
    // more. If edits remain unsaved it stays open and answers false, and an error from the flush
    // passes on before anything closes.
    if (!self || !(ok || !self->m_controller->isDirty()))
        co_return false;
    if (haptic)
        NuvraChatBackHaptics::play(BackHaptic::Success);
    self->closeLayer();
    co_return true;
}

// Unlike close(), this neither waits for the flush nor looks at its answer, so it has to be called
// while the owner can still take a save.
void MaintainedTableEditorPage::leave()
{
    // The page closes whatever the save answers: a blank column name must
    // not get every edit since the last save refused.
    m_grid->nameBlankColumnsByKey();
    // The flush runs up to the owner's save before this returns.
    detach(detail::discardResult(m_controller->flush()), QStringLiteral("table save on leaving the editor"));
    // Comes last, because the grid must still be there when the flush starts.
    closeLayer();
}

QCoro::Task<bool> MaintainedTableEditorPage::deleteTable(NuvraChatMaintainedTable table)
{
    QPointer<MaintainedTableEditorPage> self = this;
    const auto onDelete = m_onDelete;
    if (!onDelete)
        co_return false;
    const bool deleted = co_await onDelete(std::move(table));
    // The layer is closed directly, because close() would first flush edits to the table that was
    // just deleted. When the deletion is refused, the page stays open.
    if (deleted && self)
        self->closeLayer();
    co_return deleted;
}

QCoro::Task<> MaintainedTableEditorPage::showMetadataSheet()
{
    QPointer<MaintainedTableEditorPage> self = this;
    std::function<void()> onDelete;
    // The sheet gets a delete action when a table is already stored. The action reads the current
    // table again when it is used, so it passes on the state after the latest save.
    if (*m_currentTable) {
        onDelete = [self] {
            if (self && *self->m_currentTable)
                detach(detail::discardResult(self->deleteTable(**self->m_currentTable)),
                       QStringLiteral("table delete"));
        };
    }
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Table name and description");
    options.description = QStringLiteral("type to change");
    options.content = new TableMetadataSheet(m_controller, onDelete);
    co_await UnifiedOverlay::show(this, options);
    // Changes made in the sheet are stored as soon as it closes instead of waiting for the page to
    // close.
    if (self)
        co_await self->m_controller->flush();
}

std::optional<double> MaintainedTableEditorPage::currentHorizontalPixels() const
{
    const QScrollBar *bar = m_grid->horizontalScrollBar();
    if (!bar)
        return std::nullopt;
    return bar->value();
}

bool MaintainedTableEditorPage::canStartBackGesture(NuvraChatSwipeBackDirection direction) const
{
    const QScrollBar *bar = m_grid->horizontalScrollBar();
    if (!bar || !m_grid->viewport()->isVisible())
        return true;
    // A grid with nothing to scroll sideways leaves the gesture free in both directions.
    if (bar->maximum() - bar->minimum() <= 1)
        return true;
    // Otherwise the grid must rest at the matching edge, so that a drag elsewhere can scroll it.
    // With a range of 0 to 400, a swipe right may start at 0 or 1 and the other direction at 399
    // or 400.
    if (direction == NuvraChatSwipeBackDirection::Right)
        return bar->value() <= bar->minimum() + 1.5;
    return bar->value() >= bar->maximum() - 1.5;
}

void MaintainedTableEditorPage::setSwipeBackScrollLock(bool locked)
{
    // Repeated calls with the same state do nothing; otherwise a second lock would overwrite the
    // remembered offset and add another connection.
    if (locked == m_scrollLocked)
        return;
    m_scrollLocked = locked;
    if (locked) {
        m_lockedOffset = currentHorizontalPixels();
        // Each movement of the bar during the drag is answered by putting it back to the
        // remembered offset.
        m_lockConnection = connect(m_grid->horizontalScrollBar(), &QScrollBar::valueChanged, this,
                                   &MaintainedTableEditorPage::restoreSwipeBackScroll);
        restoreSwipeBackScroll();
    } else {
        disconnect(m_lockConnection);
        m_lockedOffset.reset();
        m_restoring = false;
    }
}

void MaintainedTableEditorPage::restoreSwipeBackScroll()
{
    // setValue() below emits valueChanged and so calls this method again; the restoring flag ends
    // that inner call.
    if (!m_scrollLocked || m_restoring || !m_lockedOffset)
        return;
    QScrollBar *bar = m_grid->horizontalScrollBar();
    // The range may have shrunk since the lock began: an offset of 300 with a maximum of 250 now
    // gives 250, a value the bar can take.
    const double target = std::clamp(*m_lockedOffset, double(bar->minimum()), double(bar->maximum()));
    if (std::abs(bar->value() - target) <= 0.5)
        return;
    m_restoring = true;
    bar->setValue(int(std::lround(target)));
    m_restoring = false;
}

} // namespace nuvra_chat
