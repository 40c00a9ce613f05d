#pragma once

#include "core/nuvra_chat_async.h"
#include "nuvra_chat_table_editor_draft.h"

#include <QCoro/QCoroTask>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollBar;
class QTimer;

namespace nuvra_chat
{

class FlowTableViewport;
class InlineGridCanvas;
class MaintainedTableEditorController;

// The editable grid of one maintained table. It owns the working draft and
// stores every change itself: 800 ms after the last change, at once when a
// cell is left, the page closes or an export starts; one save at a time, and
// a save never marks edits made while it ran as stored. Columns and rows are
// reordered and deleted by holding their handle for 500 ms and dragging it:
// along the table to reorder, across it to arm a delete that a dialog
// confirms.
class MaintainedTableInlineEditor : public QWidget
{
    Q_OBJECT
public:
    using SaveFunction = std::function<QCoro::Task<std::optional<NuvraChatMaintainedTable>>(TableEditorDraft)>;

    static constexpr int autosaveMs = 800;
    static constexpr int holdMs = 500;
    static constexpr double handleColumnWidth = 48;
    static constexpr double extraColumnWidth = 36;
    static constexpr double handleSize = 32;
    static constexpr double axisLockDistance = 14;
    static constexpr double deleteArmDistance = 58;
    static constexpr double tapSlop = 18;

    enum class HandleKind { Column, Row };
    enum class DragAxis { None, Horizontal, Vertical };

    struct DragState {
        QString key;
        QPointF offset;
        DragAxis axis = DragAxis::None;
        double committedOffset = 0;
        bool deleteArmed = false;
    };

    MaintainedTableInlineEditor(std::optional<NuvraChatMaintainedTable> table, QString chatId, SaveFunction save,
                                MaintainedTableEditorController *controller, QWidget *parent = nullptr);
    ~MaintainedTableInlineEditor() override;

    // The view rebuilt with new inputs (the table a save returned, another
    // table): local edits win over a new table.
    void setInputs(std::optional<NuvraChatMaintainedTable> table, QString chatId,
                   MaintainedTableEditorController *controller);

    const TableEditorDraft &draft() const { return m_draft; }
    const std::optional<NuvraChatMaintainedTable> &knownTable() const { return m_knownTable; }
    bool isDirty() const { return m_dirty; }
    bool isSaving() const { return m_saving; }
    int editRevision() const { return m_editRevision; }
    // A copy of the draft when it holds unsaved edits.
    std::optional<TableEditorDraft> pendingDraft() const;
    // The save that is running, if any: true when it stored a table.
    const std::optional<Completion<bool>> &inFlightSave() const { return m_inFlight; }

    // True when nothing was pending or the save stored a table.
    QCoro::Task<bool> flushPendingSave();
    QCoro::Task<> exportExcel();

    // Edits, as the grid's fields make them.
    void setCellText(const QString &rowKey, const QString &columnKey, const QString &text);
    void setColumnLabel(const QString &columnKey, const QString &label);
    // TableEditorDraft::nameBlankColumnsByKey as an edit.
    void nameBlankColumnsByKey();
    void updateMetadataFromController(const QString &name, const QString &description);
    void addRowsAndColumns(int rows, int columns);
    QCoro::Task<> deleteColumn(QString columnKey);
    QCoro::Task<> deleteRow(QString rowKey);
    void showAddItemsSheet();
    // Moves a column or row one place (step -1 or 1), as the keyboard does;
    // answers whether it moved.
    bool moveByStep(HandleKind kind, const QString &key, int step);

    // A pointer on a configure handle.
    void handlePress(HandleKind kind, const QString &key, int pointer, QPointF position);
    void handleMove(HandleKind kind, int pointer, QPointF position);
    void handleRelease(HandleKind kind, int pointer, QPointF position);
    void handleCancel(HandleKind kind, int pointer);
    const std::optional<DragState> &drag(HandleKind kind) const;

    InlineGridCanvas *canvas() const { return m_canvas; }
    FlowTableViewport *viewport() const { return m_viewport; }
    QScrollBar *horizontalScrollBar() const;

signals:
    // The draft or the drag state changed: the grid redraws.
    void draftChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct HandleTrack {
        QTimer *hold = nullptr;
        std::optional<int> pointer;
        QString key;
        std::optional<QPointF> down;
        std::optional<DragState> drag;
    };

    void attachController();
    void syncController();
    void markDirty(const std::function<void(TableEditorDraft &)> &mutation);
    void scheduleAutosave();
    QCoro::Task<bool> save();
    HandleTrack &track(HandleKind kind) { return kind == HandleKind::Column ? m_columnTrack : m_rowTrack; }
    void startDrag(HandleKind kind);
    void updateDrag(HandleKind kind, QPointF travel);
    QCoro::Task<bool> confirmDestructiveAction(QString confirmLabel, QString message, QString title);
    void rebuildGrid();

    TableEditorDraft m_draft;
    QString m_chatId;
    QString m_sourceSignature;
    std::optional<NuvraChatMaintainedTable> m_knownTable;
    SaveFunction m_save;
    QPointer<MaintainedTableEditorController> m_controller;
    QTimer *m_autosave;
    std::optional<Completion<bool>> m_inFlight;
    HandleTrack m_columnTrack;
    HandleTrack m_rowTrack;
    int m_editRevision = 0;
    // The row a cell edit just changed, for the grid to measure alone.
    QString m_changedRow;
    bool m_dirty = false;
    bool m_saving = false;

    QWidget *m_banner = nullptr;
    FlowTableViewport *m_viewport = nullptr;
    InlineGridCanvas *m_canvas = nullptr;
};

namespace detail
{
// Runs a task for its effect alone, without awaiting its value.
template <typename T> QCoro::Task<> discardResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}
} // namespace detail

// The axis a drag locks to for its travel: none below 14 px or on the
// diagonal.
MaintainedTableInlineEditor::DragAxis tableDragAxisForDelta(QPointF travel);

// Where a dragged column's or row's cells are drawn: in place until the drag
// has an axis; along the table they follow the finger between steps; across
// it they stand out up to 58 px and fade to 62 % as a delete is armed.
struct TableDragVisual {
    QPointF shift;
    double opacity = 1;
};
TableDragVisual tableDragVisual(MaintainedTableInlineEditor::HandleKind kind,
                                const MaintainedTableInlineEditor::DragState &drag);

} // namespace nuvra_chat
