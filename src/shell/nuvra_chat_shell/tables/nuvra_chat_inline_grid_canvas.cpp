/*
 * Shows an editable table as one painted widget and turns keys and mouse presses into edits, moves
 * and deletes. The cells are not widgets: their text is painted from a cache of shaped blocks, and
 * a single text field is laid over the active cell while it is edited. Body rows count from 0 and
 * the header row has the index rowCount(); the column with index columnCount() holds the row
 * handles and the add button. The editor owns the draft and the drag state, and changes are sent
 * to it by row and column key. Painting needs the column edges and row tops filled in first.
 */
#include "nuvra_chat_inline_grid_canvas.h"

#include "core/nuvra_chat_async.h"
#include "nuvra_chat_flow_table_layout.h"
#include "nuvra_chat_table_inline_editor.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace nuvra_chat
{
using Editor = MaintainedTableInlineEditor;

namespace
{

constexpr char32_t configureIcon = 0xE945; // a drag grip
constexpr int handleIconPx = 17;
constexpr int addIconPx = 20;

// Scales the alpha the colour already has: 0.5 faded by 0.45 becomes 0.225.
QColor faded(QColor color, double alpha)
{
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

// Fills in bands of rows few enough that Qt's raster engine blends each one
// on this thread. It splits the blend of a longer run of scan lines (about a
// hundred, which a one-pixel line the height of the view is) over its thread
// pool, and for such thin fills the hand-over costs more than the fill: it
// was most of a frame of the grid, and far more on a busy machine. The
// grid's colours are translucent, so no fill takes the plain memory fill.
void fillInBands(QPainter &painter, const QRect &rect, const QColor &color)
{
    constexpr int bandRows = 64;
    // The last band takes what is left: 150 rows are filled as 64, 64 and 22. An empty rectangle
    // ends above its top, so the loop does not run, and callers can pass an intersection that came
    // out empty.
    for (int y = rect.top(); y <= rect.bottom(); y += bandRows)
        painter.fillRect(QRect(rect.left(), y, rect.width(), std::min(bandRows, rect.bottom() + 1 - y)), color);
}

// The one-pixel rounded frame around `bounds`, where it meets `exposed`:
// the straight sides as fills, the corners stroked only where one is in view.
void paintRoundedFrame(QPainter &painter, const QRect &bounds, const QRect &exposed, const QColor &color, double radius)
{
    // Side of the square that holds a whole corner arc. With a radius of 8 it is 9, so on a box of
    // rows 0 to 99 the sides cover 9 to 90 and the corner squares 0 to 8 and 91 to 99. They don't
    // overlap, which would show as darker pixels in a translucent colour.
    const int corner = int(std::ceil(radius)) + 1;
    const int left = bounds.left();
    const int top = bounds.top();
    const int right = bounds.right();
    const int bottom = bounds.bottom();
    for (const QRect &side : {QRect(QPoint(left, top + corner), QPoint(left, bottom - corner)),
                              QRect(QPoint(right, top + corner), QPoint(right, bottom - corner)),
                              QRect(QPoint(left + corner, top), QPoint(right - corner, top)),
                              QRect(QPoint(left + corner, bottom), QPoint(right - corner, bottom))})
        fillInBands(painter, side.intersected(exposed), color);
    const QRectF frame = QRectF(bounds).adjusted(0.5, 0.5, -0.5, -0.5);
    for (const QPoint &origin : {QPoint(left, top), QPoint(right + 1 - corner, top), QPoint(left, bottom + 1 - corner),
                                 QPoint(right + 1 - corner, bottom + 1 - corner)}) {
        const QRect square(origin, QSize(corner, corner));
        if (!square.intersects(exposed))
            continue;
        painter.save();
        // The whole rounded rectangle is stroked, but the clip lets through just this corner, so
        // the sides filled above are not painted twice.
        painter.setClipRect(square);
        painter.setPen(QPen(color, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(frame, radius, radius);
        painter.restore();
    }
}

} // namespace

TableInlineTextField::TableInlineTextField(const QString &value, const QString &hint, const TextStyle &style,
                                           int maxLines, QWidget *parent)
    : QPlainTextEdit(parent), m_maxLines(maxLines)
{
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Without margin, frame or scroll bars the text starts right at the field's corner, which
    // placeField() puts on the cell's content rectangle.
    document()->setDocumentMargin(0);
    setFont(style.font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, style.color);
    palette.setColor(QPalette::PlaceholderText, faded(appTheme().colors.onSurfaceVariant, 0.45));
    setPalette(palette);
    viewport()->setAutoFillBackground(false);
    setPlaceholderText(hint);
    setPlainText(value);
    moveCursor(QTextCursor::End);
    // Connected after the value is set, so that filling the field does not count as an edit. From
    // here on each change of the text is reported at once, not just the final one.
    connect(this, &QPlainTextEdit::textChanged, this, [this] { emit edited(toPlainText()); });
}

// Keys that end the edit are reported with the step the active cell should take: Enter goes one
// row down, Tab one column right, Shift and Tab one left, Escape nowhere. The field itself neither
// closes nor restores anything; the grid does that in finishEdit(). Shift and Enter breaks the
// line where more than one line is allowed, and otherwise commits like Enter.
void TableInlineTextField::keyPressEvent(QKeyEvent *event)
{
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
    case Qt::Key_Escape:
        emit finished(Finish::Cancel, 0, 0);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (shift && m_maxLines > 1) {
            QPlainTextEdit::keyPressEvent(event);
            return;
        }
        emit finished(Finish::Commit, 0, 1);
        return;
    case Qt::Key_Tab:
        emit finished(Finish::Commit, 1, 0);
        return;
    case Qt::Key_Backtab:
        emit finished(Finish::Commit, -1, 0);
        return;
    default:
        QPlainTextEdit::keyPressEvent(event);
    }
}

bool TableInlineTextField::focusNextPrevChild(bool)
{
    // Tab belongs to the grid: it commits and moves to the next cell.
    return false;
}

void TableInlineTextField::focusOutEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusOutEvent(event);
    // The field's own context menu (Paste, Undo, Select All) and a switch to
    // another window take the focus only for a while: the edit goes on.
    // Each keystroke already reached the draft through edited().
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
        return;
    emit focusLost();
}

InlineGridCanvas::InlineGridCanvas(MaintainedTableInlineEditor *editor) : QWidget(nullptr), m_editor(editor)
{
    setObjectName(QStringLiteral("nuvra_chat-table-inline-grid"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        m_measured.clear();
        m_widthInputs.clear();
        // The cache finds a block by text, width, line limit and header flag, not by style, so
        // blocks shaped for the old theme would otherwise go on being used.
        m_texts.clear();
        update();
    });
}

// Clamps instead of refusing. The row may reach rowCount(), the header, but the column stops
// before the handle column: with 3 rows and 2 columns, row 5 and column -1 become row 3 and column
// 0. Without columns there is no cell to take, and the active cell stays as it was.
void InlineGridCanvas::setActiveCell(CellPos cell)
{
    if (columnCount() == 0)
        return;
    cell.row = std::clamp(cell.row, 0, rowCount());
    cell.column = std::clamp(cell.column, 0, columnCount() - 1);
    m_active = cell;
    scrollIntoView(cellRect(cell.row, cell.column));
    update();
}

void InlineGridCanvas::moveActive(int dx, int dy)
{
    // Without an active cell the step starts from the first header cell. As setActiveCell()
    // clamps, a step past an edge stays there and does not wrap into the next row.
    const CellPos from = m_active.value_or(CellPos{rowCount(), 0});
    setActiveCell({from.row + dy, from.column + dx});
}

// Goes up through all enclosing scroll areas, not just the nearest, since the grid may scroll
// inside a page that scrolls too. The position is mapped anew for each area, so an outer one sees
// where the inner one has brought the cell. The margins are half the cell plus 4 px, measured from
// its centre.
void InlineGridCanvas::scrollIntoView(const QRect &rect)
{
    for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        auto *area = qobject_cast<QScrollArea *>(w);
        if (!area || !area->widget() || !area->widget()->isAncestorOf(this))
            continue;
        const QPoint topLeft = mapTo(area->widget(), rect.topLeft());
        const QRect r(topLeft, rect.size());
        area->ensureVisible(r.center().x(), r.center().y(), r.width() / 2 + 4, r.height() / 2 + 4);
    }
}

// Opens the field on the active cell, closing one that is still open first. Text passed in
// replaces the cell's content; without it the content is kept, with the cursor at its end.
void InlineGridCanvas::beginEdit(const QString &typed)
{
    if (!m_active || columnCount() == 0)
        return;
    if (m_field)
        finishEdit(TableInlineTextField::Finish::Commit, 0, 0);
    const AppTheme &theme = appTheme();
    const bool header = m_active->row == rowCount();
    const auto &column = m_editor->draft().columns.at(m_active->column);
    // The edit is tied to keys, not indexes, because rows and columns can move while the field is
    // open. An empty row key stands for the header row, here and wherever the edit is placed,
    // reported or undone. The original text is kept for Escape.
    m_fieldColumnKey = column.key;
    m_fieldRowKey = header ? QString() : rowAt(m_active->row).rowKey;
    m_fieldOriginal = textAt(m_active->row, m_active->column);
    const QString keyPart = tableEditorKeyPart(column.key);
    auto *field = new TableInlineTextField(
        m_fieldOriginal, header ? QStringLiteral("Column name") : QStringLiteral("Empty"),
        header ? flowTableHeaderTextStyle(theme) : flowTableBodyTextStyle(theme), header ? 1 : bodyMaxLines, this);
    field->setObjectName(header ? QStringLiteral("nuvra_chat-table-inline-field-label-") + keyPart
                                : QStringLiteral("nuvra_chat-table-inline-cell-") + tableEditorKeyPart(m_fieldRowKey) +
                                      QLatin1Char('-') + keyPart);
    m_field = field;
    // The handler below works on its own copies of the keys, as the members are overwritten by the
    // next edit.
    const QString rowKey = m_fieldRowKey;
    const QString columnKey = m_fieldColumnKey;
    connect(field, &TableInlineTextField::edited, this, [this, rowKey, columnKey](const QString &text) {
        if (rowKey.isEmpty())
            m_editor->setColumnLabel(columnKey, text);
        else
            m_editor->setCellText(rowKey, columnKey, text);
    });
    connect(field, &TableInlineTextField::finished, this,
            [this](TableInlineTextField::Finish how, int dx, int dy) { finishEdit(how, dx, dy); });
    connect(field, &TableInlineTextField::focusLost, this, [this, field] {
        // A field that has already been replaced or closed may still lose the focus; it must not
        // end the edit that followed it.
        if (m_field == field)
            finishEdit(TableInlineTextField::Finish::Commit, 0, 0);
    });
    placeField();
    field->show();
    field->setFocus(Qt::OtherFocusReason);
    // Typing on a cell replaces what it holds, as in a spreadsheet; Enter
    // and F2 edit it as it is.
    if (!typed.isEmpty()) {
        field->selectAll();
        // Inserting over the selection replaces it and raises the field's change signal, so the
        // typed character reaches the draft like any other.
        field->insertPlainText(typed);
    }
}

// Looks the edited cell up again by its keys and moves both the field and the active cell there.
// Call it after the draft's order or the cell geometry has changed.
void InlineGridCanvas::placeField()
{
    if (!m_field)
        return;
    const auto &columns = m_editor->draft().columns;
    int column = -1;
    for (qsizetype c = 0; c < columns.size(); ++c) {
        if (columns.at(c).key == m_fieldColumnKey)
            column = int(c);
    }
    int row = rowCount();
    if (!m_fieldRowKey.isEmpty()) {
        row = -1;
        for (qsizetype r = 0; r < rowCount(); ++r) {
            if (rowAt(r).rowKey == m_fieldRowKey)
                row = int(r);
        }
    }
    if (column < 0 || row < 0) {
        // The row or column went away under the field.
        TableInlineTextField *gone = m_field;
        // Cleared before hiding, because hiding a focused field can make it report the lost focus,
        // and that handler then finds that the field is no longer the current one. Nothing is
        // written back, as the cell it belonged to is gone.
        m_field = nullptr;
        gone->hide();
        gone->deleteLater();
        return;
    }
    m_active = CellPos{row, column};
    m_field->setGeometry(contentRect(row, column));
}

// Ends the edit, gives the focus back to the grid, takes the step the key asked for and starts the
// save. Does nothing without an open field, so a second report about the same edit is harmless.
void InlineGridCanvas::finishEdit(TableInlineTextField::Finish how, int dx, int dy)
{
    TableInlineTextField *field = m_field;
    if (!field)
        return;
    m_field = nullptr;
    // Keystrokes have already changed the draft, so a commit has nothing left to write, while a
    // cancel has to put the original text back. The stored keys are used, not the active cell,
    // which a mouse press may already have moved.
    if (how == TableInlineTextField::Finish::Cancel && field->toPlainText() != m_fieldOriginal) {
        if (m_fieldRowKey.isEmpty())
            m_editor->setColumnLabel(m_fieldColumnKey, m_fieldOriginal);
        else
            m_editor->setCellText(m_fieldRowKey, m_fieldColumnKey, m_fieldOriginal);
    }
    // Asked before hiding, which takes the focus away. The grid takes it over just when the field
    // had it; after a click into another widget the focus stays there.
    const bool hadFocus = field->hasFocus();
    field->disconnect(this);
    field->hide();
    // Deleted later, not now, because this can run inside a signal sent from the field's own key
    // handler.
    field->deleteLater();
    if (hadFocus)
        setFocus(Qt::OtherFocusReason);
    if (dx != 0 || dy != 0)
        moveActive(dx, dy);
    update();
    // Leaving a cell stores at once.
    detach(detail::discardResult(m_editor->flushPendingSave()), QStringLiteral("table save on leaving a cell"));
}

// Drops the field without a save, a step or a change of focus. Text typed so far is not undone: it
// is already in the draft.
void InlineGridCanvas::abandonEdit()
{
    if (TableInlineTextField *field = m_field) {
        m_field = nullptr;
        field->disconnect(this);
        field->hide();
        field->deleteLater();
    }
}

bool InlineGridCanvas::focusNextPrevChild(bool)
{
    // Refusing the focus change makes Qt pass Tab and Shift and Tab on to keyPressEvent(), where
    // they move the active cell.
    return false;
}

void InlineGridCanvas::keyPressEvent(QKeyEvent *event)
{
    if (columnCount() == 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    // handleItemKey() reads the active cell without a check, so one has to be set before it runs.
    if (!m_active)
        m_active = CellPos{0, 0};
    // Comes before the switch, which looks at the key alone: Alt and an arrow would otherwise just
    // move the active cell.
    if (handleItemKey(event))
        return;
    switch (event->key()) {
    case Qt::Key_Left:
        moveActive(-1, 0);
        return;
    case Qt::Key_Right:
    case Qt::Key_Tab:
        moveActive(1, 0);
        return;
    case Qt::Key_Backtab:
        moveActive(-1, 0);
        return;
    case Qt::Key_Up:
        moveActive(0, -1);
        return;
    case Qt::Key_Down:
        moveActive(0, 1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F2:
        beginEdit();
        return;
    default:
        break;
    }
    const QString text = event->text();
    if (!text.isEmpty() && text.at(0).isPrint() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        // A key that reaches the grid while its field is open (typed before
        // the focus moved) goes on in that field, not into a new edit.
        if (m_field)
            m_field->insertPlainText(text);
        else
            beginEdit(text);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns true when the key is used up. Needs an active cell and at least one column.
bool InlineGridCanvas::handleItemKey(QKeyEvent *event)
{
    // Arrow and Delete keys can carry the keypad flag, which would make the exact comparisons
    // below fail.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool header = m_active->row == rowCount();
    const QString columnKey = m_editor->draft().columns.at(m_active->column).key;
    const QString rowKey = header ? QString() : rowAt(m_active->row).rowKey;
    // Insert: the add sheet, as the add button.
    if (event->key() == Qt::Key_Insert && modifiers == Qt::NoModifier) {
        m_editor->showAddItemsSheet();
        return true;
    }
    // Control and Delete: the active row, or on the header row the active
    // column, after the same question a drag across asks.
    if (event->key() == Qt::Key_Delete && modifiers == Qt::ControlModifier) {
        if (header)
            detach(m_editor->deleteColumn(columnKey), QStringLiteral("table column delete"));
        else
            detach(m_editor->deleteRow(rowKey), QStringLiteral("table row delete"));
        return true;
    }
    if (modifiers != Qt::AltModifier)
        return false;
    // Alt and an arrow: the active column or row moves one place, and the
    // active cell goes with it.
    const int dx = event->key() == Qt::Key_Left ? -1 : (event->key() == Qt::Key_Right ? 1 : 0);
    const int dy = event->key() == Qt::Key_Up ? -1 : (event->key() == Qt::Key_Down ? 1 : 0);
    if (dx == 0 && dy == 0)
        return false;
    if (dx != 0 && m_editor->moveByStep(Editor::HandleKind::Column, columnKey, dx)) {
        // The draft's order has changed, so the active index is found again by key: a column moved
        // right from index 1 is now at 2. If the editor refuses the step, the active cell stays.
        // On the header row up and down move nothing, yet the key counts as used.
        const auto &columns = m_editor->draft().columns;
        for (qsizetype c = 0; c < columns.size(); ++c) {
            if (columns.at(c).key == columnKey)
                m_active->column = int(c);
        }
    } else if (dy != 0 && !header && m_editor->moveByStep(Editor::HandleKind::Row, rowKey, dy)) {
        for (int r = 0; r < rowCount(); ++r) {
            if (rowAt(r).rowKey == rowKey)
                m_active->row = r;
        }
    }
    scrollIntoView(cellRect(m_active->row, m_active->column));
    update();
    return true;
}

void InlineGridCanvas::mousePressEvent(QMouseEvent *event)
{
    const Hit hit = hitTest(event->position().toPoint());
    const int pointer = NuvraChatInteractiveSwipeBack::pointerIdOf(event);
    switch (hit.region) {
    case Region::Body:
    case Region::Header:
        if (event->button() != Qt::LeftButton)
            break;
        setFocus(Qt::MouseFocusReason);
        // The cell is made active first, as beginEdit() opens the field there. An edit still open
        // elsewhere is closed by beginEdit() through its own keys.
        setActiveCell({hit.row, hit.column});
        beginEdit();
        return;
    case Region::ColumnHandle:
    case Region::RowHandle: {
        if (event->button() != Qt::LeftButton)
            break;
        // A held handle drags the grid's items, never the page.
        NuvraChatInteractiveSwipeBack::blockPointer(this, pointer);
        // Marks the drag as running: moves and the release go to the editor for as long as this is
        // set.
        m_pressedPointer = pointer;
        const bool column = hit.region == Region::ColumnHandle;
        // The item is named by its key, since its index can change while it is dragged.
        const QString key = column ? m_editor->draft().columns.at(hit.column).key : rowAt(hit.row).rowKey;
        m_editor->handlePress(column ? Editor::HandleKind::Column : Editor::HandleKind::Row, key, pointer,
                              event->globalPosition());
        event->accept();
        return;
    }
    case Region::AddButton:
        if (event->button() == Qt::LeftButton) {
            m_editor->showAddItemsSheet();
            return;
        }
        break;
    case Region::None:
        break;
    }
    QWidget::mousePressEvent(event);
}

void InlineGridCanvas::mouseMoveEvent(QMouseEvent *event)
{
    if (m_pressedPointer) {
        // Just the pointer is remembered, not the kind of handle, so both kinds are told about
        // each move, and about the release below.
        m_editor->handleMove(Editor::HandleKind::Column, *m_pressedPointer, event->globalPosition());
        m_editor->handleMove(Editor::HandleKind::Row, *m_pressedPointer, event->globalPosition());
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void InlineGridCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_pressedPointer) {
        const int pointer = *m_pressedPointer;
        // Reset before the editor is told, so that whatever the release sets off no longer finds a
        // drag running here.
        m_pressedPointer.reset();
        m_editor->handleRelease(Editor::HandleKind::Column, pointer, event->globalPosition());
        m_editor->handleRelease(Editor::HandleKind::Row, pointer, event->globalPosition());
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

bool InlineGridCanvas::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const Hit hit = hitTest(help->pos());
        QString tip;
        if (hit.region == Region::ColumnHandle)
            tip = QStringLiteral("Configure column");
        else if (hit.region == Region::RowHandle)
            tip = QStringLiteral("Configure row");
        else if (hit.region == Region::AddButton)
            tip = QStringLiteral("Add rows and columns");
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        // The event counts as handled without a tip too, after any tip still showing has been
        // hidden.
        return true;
    }
    return QWidget::event(event);
}

void InlineGridCanvas::paintHandle(QPainter &painter, const QRect &rect, bool dragged, bool armed)
{
    const AppTheme &theme = appTheme();
    // A handle at rest has the utility colour, a dragged one the primary colour, and one whose
    // release would delete the error colour.
    const QColor color = dragged ? (armed ? theme.colors.error : theme.colors.primary) : flowTableUtilityColor(theme);
    paintIcon(painter, rect, configureIcon, color, handleIconPx);
}

// Paints one place of the grid by its index: a body or header cell, a row handle in the last
// column, or the add button where that column meets the header row. `shift` moves the content and
// `handleShift` the handle; both are zero for anything not being dragged.
void InlineGridCanvas::paintCell(QPainter &painter, int row, int column, QPointF shift, QPointF handleShift)
{
    const AppTheme &theme = appTheme();
    const int header = rowCount();
    const auto &columnDrag = m_editor->drag(Editor::HandleKind::Column);
    const auto &rowDrag = m_editor->drag(Editor::HandleKind::Row);
    painter.save();
    painter.translate(shift);
    if (column == columnCount()) {
        if (row == header) {
            paintIcon(painter, addButtonRect(), icons::add, theme.colors.onSurfaceVariant, addIconPx);
        } else {
            const bool dragged = rowDrag && rowDrag->key == rowAt(row).rowKey;
            // The painter is already moved by `shift`, so the handle is moved by the difference.
            // With a shift of (30, 12) and a handle shift of (30, 0) it goes back by 12 and ends
            // up moved by 30 to the right alone.
            paintHandle(painter, rowHandleRect(row).translated((handleShift - shift).toPoint()), dragged,
                        dragged && rowDrag->deleteArmed);
        }
        painter.restore();
        return;
    }
    // The open field shows this cell's text; painting it here as well would show through the
    // field's transparent base.
    const bool editing = m_field && m_active && m_active->row == row && m_active->column == column;
    if (!editing) {
        const QString text = textAt(row, column);
        const bool isHeader = row == header;
        TextStyle style = isHeader ? flowTableHeaderTextStyle(theme) : flowTableBodyTextStyle(theme);
        QString shown = text;
        if (text.isEmpty()) {
            shown = isHeader ? QStringLiteral("Column name") : QStringLiteral("Empty");
            style.color = faded(theme.colors.onSurfaceVariant, 0.45);
        }
        const QRect content = contentRect(row, column);
        // The colour is handed to draw() because the cache doesn't tell blocks apart by it: a cell
        // that really contains the word "Empty" shares its block with the hint. The block is drawn
        // at once, as a later lookup can drop it from the cache.
        const TextBlock &block = m_texts.block(shown, style, content.width(), isHeader ? 1 : bodyMaxLines, isHeader);
        const double top = content.top() + (content.height() - block.size().height()) / 2;
        block.draw(painter, QPointF(content.left(), top), content.width(), Qt::AlignLeft, style.color);
    }
    if (row == header) {
        const QString key = m_editor->draft().columns.at(column).key;
        const bool dragged = columnDrag && columnDrag->key == key;
        paintHandle(painter, columnHandleRect(column).translated((handleShift - shift).toPoint()), dragged,
                    dragged && columnDrag->deleteArmed);
    }
    painter.restore();
}

void InlineGridCanvas::paintEvent(QPaintEvent *event)
{
    const AppTheme &theme = appTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Both lists hold the start of each column or row and the end of the last, so fewer than two
    // entries means nothing has been laid out yet.
    if (m_edges.size() < 2 || m_rowTops.size() < 2)
        return;
    const int header = rowCount();
    const int handleColumn = columnCount();
    const QRectF frame(0.5, 0.5, width() - 1, height() - 1);
    QPainterPath clip;
    clip.addRoundedRect(frame, flow_table::cornerRadius, flow_table::cornerRadius);
    const QColor fill = flowTableHeaderFillColor(theme);

    // Only the rows and columns in view are painted: a large table is
    // many screens high and wide, and the view shows a few dozen of its cells.
    const QRect exposed = event->rect();
    // Index of the last start at or before the position: with starts 1, 101 and 202, position 150
    // gives 1. Position 0 lies on the frame and gives -1, and a position past the end gives an
    // index too high; the bounds below catch both.
    const auto indexAt = [](const QList<int> &starts, int position) {
        return int(std::upper_bound(starts.cbegin(), starts.cend(), position) - starts.cbegin()) - 1;
    };
    const int firstRow = std::max(0, indexAt(m_rowTops, exposed.top()));
    const int lastRow = std::min(header, indexAt(m_rowTops, exposed.bottom()));
    const int firstColumn = std::max(0, indexAt(m_edges, exposed.left()));
    const int lastColumn = std::min(handleColumn, indexAt(m_edges, exposed.right()));
    // Lines end a pixel past the exposed part, inside the frame: the rest of
    // a line many thousand pixels long would only be clipped away.
    const int top = std::max(1, exposed.top() - 1);
    const int bottom = std::min(height() - 1, exposed.bottom() + 2);
    const int left = std::max(1, exposed.left() - 1);
    const int right = std::min(width() - 1, exposed.right() + 2);

    // The rounded frame clips only at its corners: the clip path, which makes
    // every fill a span per scan line, is set only while one is in view.
    const int corner = int(std::ceil(flow_table::cornerRadius));
    const QRect inner = rect().adjusted(corner, corner, -corner, -corner);
    const bool nearSide = exposed.left() < inner.left() || exposed.right() > inner.right();
    const bool nearEnd = exposed.top() < inner.top() || exposed.bottom() > inner.bottom();
    painter.save();
    if (nearSide && nearEnd)
        painter.setClipPath(clip);
    fillInBands(painter,
                QRect(m_edges.at(handleColumn), 1, m_edges.last() - m_edges.at(handleColumn), height() - 2)
                    .intersected(exposed),
                fill);
    fillInBands(painter,
                QRect(1, m_rowTops.at(header), m_edges.last() - 1, m_rowTops.at(header + 1) - m_rowTops.at(header))
                    .intersected(exposed),
                fill);
    painter.restore();
    // The lines between cells lie on whole pixels (an edge's line is the
    // pixel column or row before it) and stay clear of the rounded corners.
    const QColor border = flowTableBorderColor(theme);
    // Edge 0 belongs to the frame, so the lines begin at 1. They run one past the last column in
    // view, because the line before the next edge is the last pixel of that column; the rows below
    // do the same.
    for (int c = std::max(1, firstColumn); c <= std::min(lastColumn + 1, handleColumn); ++c)
        fillInBands(painter, QRect(m_edges.at(c) - 1, top, 1, bottom - top), border);
    for (int r = std::max(1, firstRow); r <= std::min(lastRow + 1, header); ++r)
        fillInBands(painter, QRect(left, m_rowTops.at(r) - 1, right - left, 1), border);
    paintRoundedFrame(painter, rect(), exposed, border, flow_table::cornerRadius);

    const auto &columnDrag = m_editor->drag(Editor::HandleKind::Column);
    const auto &rowDrag = m_editor->drag(Editor::HandleKind::Row);
    // Stays -1 when nothing is dragged or the dragged key is no longer in the draft; the item is
    // then painted in its place like the others.
    int draggedColumn = -1;
    int draggedRow = -1;
    if (columnDrag) {
        const auto &columns = m_editor->draft().columns;
        for (qsizetype c = 0; c < columns.size(); ++c) {
            if (columns.at(c).key == columnDrag->key)
                draggedColumn = int(c);
        }
    }
    if (rowDrag) {
        for (qsizetype r = 0; r < rowCount(); ++r) {
            if (rowAt(r).rowKey == rowDrag->key)
                draggedRow = int(r);
        }
    }
    for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = firstColumn; c <= lastColumn; ++c) {
            // Left out here and painted afterwards, so that the dragged item lies on top of the
            // cells it passes.
            if (c == draggedColumn || r == draggedRow)
                continue;
            paintCell(painter, r, c, {});
        }
    }

    // The dragged item follows the finger between steps, or stands out and
    // fades while a delete is armed.
    // It stays inside the grid's frame, and its handle moves only along the
    // reorder axis: dragged across to delete, the handle (red once armed)
    // stays in its column or row instead of leaving the grid.
    auto lifted = [&](const QRect &rect, const TableDragVisual &visual, const std::function<void()> &paint) {
        painter.save();
        painter.setClipPath(clip);
        painter.setOpacity(visual.opacity);
        // The surface colour goes under the item, or the text of the cells beneath would run into
        // its own.
        painter.fillRect(rect.translated(visual.shift.toPoint()), theme.colors.surface);
        paint();
        painter.restore();
    };
    // Not tied to the columns in view: the shift can bring a column into the exposed part from a
    // place outside it. The same holds for a dragged row below.
    if (draggedColumn >= 0) {
        const TableDragVisual visual = tableDragVisual(Editor::HandleKind::Column, *columnDrag);
        const QRect columnRect(m_edges.at(draggedColumn), 1, m_edges.at(draggedColumn + 1) - m_edges.at(draggedColumn),
                               height() - 2);
        lifted(columnRect, visual, [&] {
            for (int r = firstRow; r <= lastRow; ++r)
                paintCell(painter, r, draggedColumn, visual.shift, QPointF(visual.shift.x(), 0));
        });
    }
    if (draggedRow >= 0) {
        const TableDragVisual visual = tableDragVisual(Editor::HandleKind::Row, *rowDrag);
        const QRect rowRect(1, m_rowTops.at(draggedRow), m_edges.last() - 1,
                            m_rowTops.at(draggedRow + 1) - m_rowTops.at(draggedRow));
        lifted(rowRect, visual, [&] {
            // Includes the last column, so the row's handle is lifted together with its cells.
            for (int c = 0; c <= handleColumn; ++c)
                paintCell(painter, draggedRow, c, visual.shift, QPointF(0, visual.shift.y()));
        });
    }

    // Shown while keys go to the grid itself; during an edit the field marks the place. The
    // rectangle is inset by 1 px so that the 2 px stroke stays inside the cell.
    if (m_active && hasFocus() && !m_field) {
        painter.setPen(QPen(theme.colors.primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(cellRect(m_active->row, m_active->column)).adjusted(1, 1, -1, -1), 4, 4);
    }
}

} // namespace nuvra_chat
