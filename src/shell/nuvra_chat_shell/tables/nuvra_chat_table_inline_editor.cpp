/*
 * Keeps an editable draft of one table, shows it in a grid and stores it shortly after the last
 * edit. An edit changes the draft, marks it dirty, raises the edit revision, restarts the autosave
 * timer and emits draftChanged, which rebuilds the grid. Saves run one at a time on a copy of the
 * draft, and the revision tells whether newer edits arrived meanwhile. Row and column handles turn
 * a long press into a drag that reorders along one axis and arms deletion along the other. A
 * controller, if given, can flush, export and rename through handlers that check that the editor
 * still lives.
 */
#include "nuvra_chat_table_inline_editor.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_flow_table_widgets.h"
#include "nuvra_chat_inline_grid_canvas.h"
#include "nuvra_chat_table_editor_controller.h"
#include "nuvra_chat_table_editor_sheets.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_excel_xml_export.h"
#include "utils/nuvra_chat_haptics.h"
#include "utils/nuvra_chat_share_service.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvra_chat
{

namespace
{

// Gives a plain lambda a finished task to return. The controller's handlers need not be coroutines
// themselves, so their captures do not have to survive a suspension.
QCoro::Task<bool> readyBool(bool value)
{
    co_return value;
}

QCoro::Task<> readyVoid()
{
    co_return;
}

// The differences between the column and the row handle.
struct HandleRules {
    // Travel in pixels that moves the dragged item by one place.
    double stepDistance;
    // Dragging along the other axis arms deletion instead.
    MaintainedTableInlineEditor::DragAxis reorderAxis;
    // Shown when a handle is tapped rather than held.
    const char *hint;
};

// A column moves one place per 56 px sideways, a row one place per 42 px up or down. Drawing,
// dragging and release all read these rules, so they agree on which axis deletes.
HandleRules rulesOf(MaintainedTableInlineEditor::HandleKind kind)
{
    using Editor = MaintainedTableInlineEditor;
    if (kind == Editor::HandleKind::Column)
        return {56, Editor::DragAxis::Horizontal,
                "Hold, move left and right to reorder or move up and down to delete this column."};
    return {42, Editor::DragAxis::Vertical,
            "Hold, move up and down to reorder or move left and right to delete this row."};
}

// The surface the grid stands on.
class InlineEditorSurface : public QWidget
{
public:
    explicit InlineEditorSurface(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-table-inline-editor"));
        // A repaint is enough on a theme change, because the colour is read anew in each
        // paintEvent.
        connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(appTheme().colors.surface);
        painter.drawRoundedRect(rect(), 16, 16);
    }
};

} // namespace

// Picks the axis with the larger travel, ignoring its sign: beyond the lock distance, (-40, 10)
// gives Horizontal. Below that distance, or on an exact diagonal such as (30, -30), the choice
// stays open and the next move decides.
MaintainedTableInlineEditor::DragAxis tableDragAxisForDelta(QPointF travel)
{
    using Axis = MaintainedTableInlineEditor::DragAxis;
    const double h = std::abs(travel.x());
    const double v = std::abs(travel.y());
    if (std::max(h, v) < MaintainedTableInlineEditor::axisLockDistance || h == v)
        return Axis::None;
    return h > v ? Axis::Horizontal : Axis::Vertical;
}

TableDragVisual tableDragVisual(MaintainedTableInlineEditor::HandleKind kind,
                                const MaintainedTableInlineEditor::DragState &drag)
{
    using Axis = MaintainedTableInlineEditor::DragAxis;
    const HandleRules rules = rulesOf(kind);
    const bool horizontalReorder = rules.reorderAxis == Axis::Horizontal;
    TableDragVisual visual;
    if (drag.axis == rules.reorderAxis) {
        // Steps already made are subtracted, since the draft has moved the item by that much. A
        // column dragged 70 px with one step of 56 committed is drawn 14 px off its new place. The
        // clamp matters at the table's edge, where no further step succeeds and the rest would
        // keep growing.
        const double along = (horizontalReorder ? drag.offset.x() : drag.offset.y()) - drag.committedOffset;
        const double shift = std::clamp(along, -rules.stepDistance, rules.stepDistance);
        visual.shift = horizontalReorder ? QPointF(shift, 0) : QPointF(0, shift);
    } else if (drag.axis != Axis::None) {
        const double across = horizontalReorder ? drag.offset.y() : drag.offset.x();
        const double limit = MaintainedTableInlineEditor::deleteArmDistance;
        const double shift = std::clamp(across, -limit, limit);
        visual.shift = horizontalReorder ? QPointF(0, shift) : QPointF(shift, 0);
        // The item fades with distance but not below 0.62: at a quarter of the limit the opacity
        // is 0.75, and from 38 percent of it on it stays at 0.62.
        visual.opacity = 1 - std::clamp(std::abs(across) / limit, 0.0, 0.38);
    }
    return visual;
}

// The initialisers read table and chatId before moving them, and members are initialised in the
// order of their declaration. The class must therefore declare m_draft before m_chatId, and
// m_sourceSignature after m_chatId but before m_knownTable.
MaintainedTableInlineEditor::MaintainedTableInlineEditor(std::optional<NuvraChatMaintainedTable> table, QString chatId,
                                                         SaveFunction save, MaintainedTableEditorController *controller,
                                                         QWidget *parent)
    : QWidget(parent), m_draft(TableEditorDraft::fromTable(table, chatId)), m_chatId(std::move(chatId)),
      m_sourceSignature(inlineEditorSourceSignature(table, m_chatId)), m_knownTable(std::move(table)),
      m_save(std::move(save)), m_controller(controller), m_autosave(new QTimer(this))
{
    m_autosave->setSingleShot(true);
    m_autosave->setInterval(autosaveMs);
    connect(m_autosave, &QTimer::timeout, this,
            [this] { detach(detail::discardResult(this->save()), QStringLiteral("table autosave")); });
    // Each kind of handle has its own track and hold timer, so a press on a column handle does not
    // disturb one on a row handle.
    for (auto *t : {&m_columnTrack, &m_rowTrack}) {
        t->hold = new QTimer(this);
        t->hold->setSingleShot(true);
        t->hold->setInterval(holdMs);
    }
    connect(m_columnTrack.hold, &QTimer::timeout, this, [this] { startDrag(HandleKind::Column); });
    connect(m_rowTrack.hold, &QTimer::timeout, this, [this] { startDrag(HandleKind::Row); });

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *surface = new InlineEditorSurface(this);
    outer->addWidget(surface);
    auto *inner = new QVBoxLayout(surface);
    inner->setContentsMargins(0, 0, 0, 0);
    m_banner = new StatusBanner(icons::tableRows, QStringLiteral("Add a column to start this table"), surface);
    inner->addWidget(m_banner);
    m_canvas = new InlineGridCanvas(this);
    m_viewport =
        new FlowTableViewport(QStringLiteral("nuvra_chat-table-inline-horizontal-scroll"), 0, m_canvas, surface);
    inner->addWidget(m_viewport);
    // Code that changes the draft only has to emit draftChanged; the grid follows from here.
    connect(this, &MaintainedTableInlineEditor::draftChanged, this, &MaintainedTableInlineEditor::rebuildGrid);
    rebuildGrid();
    attachController();
}

// Pending edits are not stored here; an owner that wants to keep them has to take pendingDraft
// before the editor goes.
MaintainedTableInlineEditor::~MaintainedTableInlineEditor()
{
    // The field would report losing focus to a grid that is half gone.
    m_canvas->abandonEdit();
    m_autosave->stop();
    m_columnTrack.hold->stop();
    m_rowTrack.hold->stop();
    if (m_controller)
        m_controller->detach();
}

QScrollBar *MaintainedTableInlineEditor::horizontalScrollBar() const
{
    return m_viewport->horizontalScrollBar();
}

// The draft stays dirty until a save has succeeded, so edits that are just being stored are
// reported here as well. The caller gets a copy that later edits do not touch.
std::optional<TableEditorDraft> MaintainedTableInlineEditor::pendingDraft() const
{
    if (!m_dirty)
        return std::nullopt;
    return m_draft.clone();
}

// The available width goes into the measuring of the columns, so each new size needs a rebuild.
void MaintainedTableInlineEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    rebuildGrid();
}

void MaintainedTableInlineEditor::rebuildGrid()
{
    // Taken and cleared in one step: the row named by setCellText reaches the canvas for the
    // rebuild its edit causes, not for later ones with another cause.
    const QString changedRow = std::exchange(m_changedRow, QString());
    const bool empty = m_draft.columns.isEmpty();
    m_banner->setVisible(empty);
    m_viewport->setVisible(!empty);
    if (empty)
        return;
    // The grid measures itself for the width it is given; the handle column
    // sits outside the measured columns.
    const std::optional<double> maxWidth =
        width() > 0 ? std::optional<double>(std::max(0.0, width() - handleColumnWidth)) : std::nullopt;
    m_canvas->rebuild(maxWidth, changedRow);
    // Read after the rebuild, because the canvas has just been measured again.
    m_viewport->setTableWidth(m_canvas->tableWidth());
}

void MaintainedTableInlineEditor::attachController()
{
    if (!m_controller)
        return;
    // The controller may keep these handlers longer than the editor lives. Once the editor is
    // gone, a flush answers true, an export completes at once and a rename does nothing.
    QPointer<MaintainedTableInlineEditor> self = this;
    m_controller->attach(
        [self]() -> QCoro::Task<bool> {
            if (!self)
                return readyBool(true);
            return self->flushPendingSave();
        },
        [self]() -> QCoro::Task<> {
            if (!self)
                return readyVoid();
            return self->exportExcel();
        },
        [self](const QString &name, const QString &description) {
            if (self)
                self->updateMetadataFromController(name, description);
        },
        m_draft.name, m_draft.description, m_dirty, m_saving);
}

void MaintainedTableInlineEditor::syncController()
{
    // The export flag is handed back as the controller reports it; the editor only has its own
    // dirty and saving state to tell.
    if (m_controller)
        m_controller->setState(m_dirty, m_saving, m_controller->isExporting(), m_draft.name, m_draft.description);
}

void MaintainedTableInlineEditor::setInputs(std::optional<NuvraChatMaintainedTable> table, QString chatId,
                                            MaintainedTableEditorController *controller)
{
    // The old controller is let go before the new one is attached, which then starts with the
    // current name, description and save state.
    if (controller != m_controller) {
        if (m_controller)
            m_controller->detach();
        m_controller = controller;
        attachController();
    }
    const QString signature = inlineEditorSourceSignature(table, chatId);
    m_chatId = chatId;
    // The draft is kept while it has unsaved edits, when the source is the same as before, and
    // when no table is passed although one is known. The last case protects a new table after its
    // first save, if the owner still passes none.
    if (m_dirty || signature == m_sourceSignature || (!table && m_knownTable))
        return;
    m_draft = TableEditorDraft::fromTable(table, chatId);
    m_sourceSignature = signature;
    m_knownTable = std::move(table);
    m_saving = false;
    m_dirty = false;
    m_editRevision = 0;
    syncController();
    emit draftChanged();
}

// The mutation runs first, so the controller and the listeners of draftChanged see its result. The
// raised revision lets a running save notice that its copy is out of date.
void MaintainedTableInlineEditor::markDirty(const std::function<void(TableEditorDraft &)> &mutation)
{
    mutation(m_draft);
    m_dirty = true;
    ++m_editRevision;
    syncController();
    scheduleAutosave();
    emit draftChanged();
}

bool MaintainedTableInlineEditor::moveByStep(HandleKind kind, const QString &key, int step)
{
    const bool moved =
        kind == HandleKind::Column ? m_draft.moveColumnByStep(key, step) : m_draft.moveRowByStep(key, step);
    // Unlike markDirty, this first learns whether anything moved: a refused step leaves the draft
    // clean and starts no save.
    if (!moved)
        return false;
    m_dirty = true;
    ++m_editRevision;
    syncController();
    scheduleAutosave();
    emit draftChanged();
    return true;
}

void MaintainedTableInlineEditor::setCellText(const QString &rowKey, const QString &columnKey, const QString &text)
{
    // Has to be set before markDirty, which emits draftChanged and so runs the rebuild that reads
    // it.
    m_changedRow = rowKey;
    markDirty([&](TableEditorDraft &draft) {
        for (auto &row : draft.rows) {
            if (row.rowKey == rowKey) {
                row.cells.insert(columnKey, text);
                return;
            }
        }
    });
}

// Only the label changes. Cells are stored under the column's key, so they stay with the column
// when it is renamed.
void MaintainedTableInlineEditor::setColumnLabel(const QString &columnKey, const QString &label)
{
    markDirty([&](TableEditorDraft &draft) {
        for (auto &column : draft.columns) {
            if (column.key == columnKey)
                column.label = label;
        }
    });
}

void MaintainedTableInlineEditor::nameBlankColumnsByKey()
{
    // Tried on a copy first, so a table without blank labels is neither marked dirty nor saved
    // again.
    if (TableEditorDraft named = m_draft.clone(); named.nameBlankColumnsByKey())
        markDirty([&](TableEditorDraft &draft) { draft = std::move(named); });
}

void MaintainedTableInlineEditor::updateMetadataFromController(const QString &name, const QString &description)
{
    // An unchanged pair ends here, so it does not cause a save.
    if (name == m_draft.name && description == m_draft.description)
        return;
    markDirty([&](TableEditorDraft &draft) {
        draft.name = name;
        draft.description = description;
    });
}

void MaintainedTableInlineEditor::addRowsAndColumns(int rows, int columns)
{
    // Both counts go in as one edit, with one revision and one rebuild.
    markDirty([&](TableEditorDraft &draft) { draft.addRowsAndColumns(rows, columns); });
}

void MaintainedTableInlineEditor::scheduleAutosave()
{
    // Starting a running timer restarts it, so during steady typing the save waits for a pause of
    // autosaveMs.
    m_autosave->start();
}

QCoro::Task<bool> MaintainedTableInlineEditor::flushPendingSave()
{
    // The save happens now, so the waiting timer must not ask for another one.
    m_autosave->stop();
    return save();
}

// Answers whether the draft is stored, which includes having had nothing to store. The editor may
// be destroyed at each co_await, so members are used afterwards only once self has been checked.
QCoro::Task<bool> MaintainedTableInlineEditor::save()
{
    QPointer<MaintainedTableInlineEditor> self = this;
    // One save at a time: wait for the running one, then store what is left.
    while (m_inFlight) {
        // A copy, because the running save resets m_inFlight before it reports its result.
        const Completion<bool> running = *m_inFlight;
        const bool result = co_await running.wait();
        // If the editor is gone or clean, the finished save's result is the answer. Otherwise the
        // loop checks again, as another waiter may have started a save in the meantime.
        if (!self || !self->m_dirty)
            co_return result;
    }
    if (!m_dirty)
        co_return true;
    m_autosave->stop();
    // Remembered for comparison afterwards. If the save starts at revision 7 and a cell is edited
    // while it runs, the revision is 8 at the end and the draft stays dirty.
    const int revision = m_editRevision;
    TableEditorDraft copy = m_draft.clone();
    m_saving = true;
    syncController();
    const Completion<bool> flight;
    // Set before the first suspension below, so a second caller finds this save and waits instead
    // of storing in parallel.
    m_inFlight = flight;

    std::optional<NuvraChatMaintainedTable> stored;
    std::optional<QString> failure;
    try {
        // The local copy keeps the function alive if the editor is destroyed during the wait.
        // Without a function, stored stays empty and the save answers false.
        const auto saveFunction = m_save;
        if (saveFunction)
            stored = co_await saveFunction(std::move(copy));
    } catch (const NuvraChatError &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    const bool storedTable = stored.has_value();
    if (self)
        self->m_inFlight.reset();
    // Waiters resume later, from the event loop, after the state below.
    flight.complete(storedTable);
    if (!self)
        co_return storedTable;

    m_saving = false;
    if (stored) {
        m_knownTable = stored;
        // With the signature of the stored table in place, setInputs recognises that table when
        // the owner passes it back and leaves the draft alone.
        m_sourceSignature = inlineEditorSourceSignature(stored, stored->chatId);
        if (m_editRevision == revision)
            m_dirty = false;
    }
    syncController();
    // Only a successful save with newer edits starts the timer again. After a failure the draft
    // stays dirty, but the next attempt comes from another edit or a flush, not from a loop of
    // retries.
    if (stored && m_dirty)
        scheduleAutosave();
    if (failure)
        AppSnackBars::showError(QStringLiteral("Could not save table changes: ") + *failure);
    emit draftChanged();
    co_return storedTable;
}

QCoro::Task<> MaintainedTableInlineEditor::exportExcel()
{
    QPointer<MaintainedTableInlineEditor> self = this;
    // The edits are stored before the export, and if that fails there is no export.
    const bool ok = co_await flushPendingSave();
    if (!ok || !self)
        co_return;
    QStringList header;
    for (const auto &column : std::as_const(m_draft.columns))
        header.append(column.label);
    QList<QStringList> rows;
    // Cells are looked up by column key in the order of the columns, so each one lands under its
    // own header even after columns were moved.
    for (const auto &row : std::as_const(m_draft.rows)) {
        QStringList cells;
        for (const auto &column : std::as_const(m_draft.columns))
            cells.append(row.text(column.key));
        rows.append(cells);
    }
    const QString trimmed = trimWs(m_draft.name);
    // A name made of blanks counts as none. The title chosen here also gives the file its name.
    const QString title = trimmed.isEmpty() ? QString::fromLatin1(untitledTableName) : trimmed;
    ShareFile file{buildExcelXmlWorkbookBytes(header, rows, title), QStringLiteral("application/vnd.ms-excel"),
                   excelExportFileName(title), title};
    try {
        auto shared = ShareService::shared().shareFile(this, std::move(file));
        co_await std::move(shared);
    } catch (const NuvraChatError &error) {
        if (self)
            AppSnackBars::showError(QStringLiteral("Could not export table: ") + error.message());
    } catch (const std::exception &error) {
        if (self)
            AppSnackBars::showError(QStringLiteral("Could not export table: ") + QString::fromUtf8(error.what()));
    }
}

// Empty until a hold on a handle of this kind has run its time, and empty again after release or
// cancel.
const std::optional<MaintainedTableInlineEditor::DragState> &MaintainedTableInlineEditor::drag(HandleKind kind) const
{
    return kind == HandleKind::Column ? m_columnTrack.drag : m_rowTrack.drag;
}

// Only records the press and starts the hold. A second press on the same kind of handle takes over
// the track, and events of the earlier pointer no longer match.
void MaintainedTableInlineEditor::handlePress(HandleKind kind, const QString &key, int pointer, QPointF position)
{
    auto &t = track(kind);
    t.hold->stop();
    t.pointer = pointer;
    t.key = key;
    t.down = position;
    t.hold->start();
}

void MaintainedTableInlineEditor::startDrag(HandleKind kind)
{
    auto &t = track(kind);
    // Release and cancel clear both values, so a timer that fires without a press behind it starts
    // nothing.
    if (!t.pointer || t.key.isEmpty())
        return;
    playHaptic(HapticFeedback::SelectionClick);
    t.drag = DragState{t.key, {}, DragAxis::None, 0, false};
    emit draftChanged();
}

void MaintainedTableInlineEditor::handleMove(HandleKind kind, int pointer, QPointF position)
{
    auto &t = track(kind);
    // Moves before the hold has run out are ignored and do not end it. Travel counts from the
    // point of the press, so movement made during the hold shows with the first move after it.
    if (t.pointer != pointer || !t.down || !t.drag)
        return;
    updateDrag(kind, position - *t.down);
}

void MaintainedTableInlineEditor::updateDrag(HandleKind kind, QPointF travel)
{
    auto &t = track(kind);
    DragState next = *t.drag;
    const HandleRules rules = rulesOf(kind);
    // Once chosen, the axis stays for the whole drag, so a drag that began as a reorder cannot
    // turn into a deletion.
    if (next.axis == DragAxis::None)
        next.axis = tableDragAxisForDelta(travel);
    bool moved = false;
    const bool wasArmed = next.deleteArmed;
    if (next.axis == rules.reorderAxis) {
        const double along = kind == HandleKind::Column ? travel.x() : travel.y();
        double c = along - next.committedOffset;
        // One event may cover several steps. A column dragged 130 px moves at 56 and at 112,
        // leaving 18. Dragged back, it returns by one place only at 56, where the remainder
        // reaches -56.
        while (std::abs(c) >= rules.stepDistance) {
            const int step = c > 0 ? 1 : -1;
            const bool ok = kind == HandleKind::Column ? m_draft.moveColumnByStep(next.key, step)
                                                       : m_draft.moveRowByStep(next.key, step);
            // At the edge the remainder would never shrink, so the loop has to stop here. The
            // offset is not committed, and the way back starts from the last real step.
            if (!ok)
                break;
            moved = true;
            m_dirty = true;
            ++m_editRevision;
            next.committedOffset += step * rules.stepDistance;
            c = along - next.committedOffset;
        }
    } else if (next.axis != DragAxis::None) {
        const double across = kind == HandleKind::Column ? travel.y() : travel.x();
        // Worked out anew on each move, so pulling the handle back under the distance disarms the
        // deletion.
        next.deleteArmed = std::abs(across) >= deleteArmDistance;
    }
    next.offset = travel;
    // Written back before any signal goes out, so the canvas and the controller do not act on the
    // previous drag state.
    t.drag = next;
    if (moved) {
        syncController();
        scheduleAutosave();
        playHaptic(HapticFeedback::SelectionClick);
    }
    // Felt once on crossing the distance, not on each move beyond it.
    if (next.deleteArmed && !wasArmed)
        playHaptic(HapticFeedback::MediumImpact);
    emit draftChanged();
}

void MaintainedTableInlineEditor::handleRelease(HandleKind kind, int pointer, QPointF position)
{
    auto &t = track(kind);
    if (t.pointer != pointer)
        return;
    t.hold->stop();
    // Kept for the tap test below, because the track is cleared before anything is emitted or
    // asked.
    const auto down = t.down;
    t.pointer.reset();
    t.key.clear();
    t.down.reset();
    if (t.drag) {
        const DragState ended = *t.drag;
        t.drag.reset();
        emit draftChanged();
        // The item is deleted only if the drag ran across the reorder axis and was still armed at
        // release; the user is asked even then.
        const DragAxis deleteAxis =
            rulesOf(kind).reorderAxis == DragAxis::Horizontal ? DragAxis::Vertical : DragAxis::Horizontal;
        if (ended.axis == deleteAxis && ended.deleteArmed) {
            if (kind == HandleKind::Column)
                detach(deleteColumn(ended.key), QStringLiteral("table column delete"));
            else
                detach(deleteRow(ended.key), QStringLiteral("table row delete"));
        }
        return;
    }
    const double distance = down ? std::hypot(position.x() - down->x(), position.y() - down->y()) : 0;
    // A short press that hardly moved counts as a tap and explains the handle. A quick swipe
    // beyond tapSlop shows nothing.
    if (distance <= tapSlop)
        AppSnackBars::showInfo(QString::fromLatin1(rulesOf(kind).hint));
}

// Ends the drag without deleting or showing the hint. Reorder steps already made stay in the
// draft.
void MaintainedTableInlineEditor::handleCancel(HandleKind kind, int pointer)
{
    auto &t = track(kind);
    if (t.pointer != pointer)
        return;
    t.hold->stop();
    t.pointer.reset();
    t.key.clear();
    t.down.reset();
    if (t.drag) {
        t.drag.reset();
        emit draftChanged();
    }
}

QCoro::Task<> MaintainedTableInlineEditor::deleteColumn(QString columnKey)
{
    // Checked before asking, so the user does not confirm a deletion that is then refused.
    if (m_draft.columns.size() <= 1) {
        AppSnackBars::showError(QStringLiteral("Keep at least one column in the table."));
        co_return;
    }
    // A column without a label is named by its key in the question.
    QString label = columnKey;
    for (const auto &column : std::as_const(m_draft.columns)) {
        if (column.key == columnKey && !isBlank(column.label))
            label = column.label;
    }
    QPointer<MaintainedTableInlineEditor> self = this;
    const bool confirmed = co_await confirmDestructiveAction(
        QStringLiteral("Delete column"),
        QStringLiteral("Remove ") + label +
            QStringLiteral(" from this table and delete all cell values in this column."),
        QStringLiteral("Delete column?"));
    // The column is found by its key, so moving columns while the question is open does not change
    // which one goes.
    if (confirmed && self)
        self->markDirty([&](TableEditorDraft &draft) { draft.deleteColumn(columnKey); });
}

// There is no lower limit here, unlike for columns: the last row may be deleted too.
QCoro::Task<> MaintainedTableInlineEditor::deleteRow(QString rowKey)
{
    QPointer<MaintainedTableInlineEditor> self = this;
    const bool confirmed = co_await confirmDestructiveAction(
        QStringLiteral("Delete row"), QStringLiteral("Delete this saved table row and its cell values."),
        QStringLiteral("Delete row?"));
    if (confirmed && self)
        self->markDirty([&](TableEditorDraft &draft) { draft.deleteRow(rowKey); });
}

QCoro::Task<bool> MaintainedTableInlineEditor::confirmDestructiveAction(QString confirmLabel, QString message,
                                                                        QString title)
{
    // The buttons are created first and given their handlers afterwards, because each handler
    // closes the overlay through its own button.
    auto *cancel = new AppActionButton({.label = QStringLiteral("Cancel"), .transparent = true});
    cancel->setOptions({.label = QStringLiteral("Cancel"),
                        .onTap = [cancel] { OverlayHost::close(cancel, false); },
                        .transparent = true});
    auto *confirm = new AppActionButton({.label = confirmLabel});
    confirm->setOptions({.label = confirmLabel,
                         .icon = icons::deleteItem,
                         .onTap = [confirm] { OverlayHost::close(confirm, true); },
                         .destructive = true,
                         .showIcon = true,
                         .key = QStringLiteral("nuvra_chat-table-editor-confirm-destructive-button")});
    UnifiedOverlay::Options options;
    options.title = title;
    options.description = message;
    options.actions = {cancel, confirm};
    options.actionsAlignment = Qt::AlignRight;
    options.asDialog = true;
    const auto answer = co_await UnifiedOverlay::show(this, options);
    // Closing the dialog without an answer counts as no.
    co_return answer && answer->toBool();
}

void MaintainedTableInlineEditor::showAddItemsSheet()
{
    // Without a column there is nothing to extend, so the sheet does not open.
    if (m_draft.columns.isEmpty())
        return;
    QPointer<MaintainedTableInlineEditor> self = this;
    // The sheet is closed first, then the counts are applied. They are plain values and outlast
    // it, while the editor may be gone by then and is checked.
    auto *sheet = new TableAddItemsSheet([self](QWidget *from, int rows, int columns) {
        OverlayHost::close(from);
        if (self)
            self->addRowsAndColumns(rows, columns);
    });
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Add rows and columns");
    options.content = sheet;
    UnifiedOverlay::present(this, options);
}

} // namespace nuvra_chat
