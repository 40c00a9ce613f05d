#pragma once

#include "nuvra_chat_flow_table_layout.h"
#include "nuvra_chat_grid_text_cache.h"
#include "nuvra_chat_table_editor_draft.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QHash>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <unordered_map>

namespace nuvra_chat
{

class MaintainedTableInlineEditor;

// The one text field of the grid, placed over the cell being edited:
// borderless, the hint in faint on-surface-variant, 1 to `maxLines` lines.
// Enter commits and moves down, Tab and Shift+Tab commit and move sideways,
// Escape restores the text the edit started with; Shift+Enter starts a new
// line in a body cell.
class TableInlineTextField : public QPlainTextEdit
{
    Q_OBJECT
public:
    enum class Finish { Commit, Cancel };

    TableInlineTextField(const QString &value, const QString &hint, const TextStyle &style, int maxLines,
                         QWidget *parent = nullptr);

    int maxLines() const { return m_maxLines; }

signals:
    void edited(const QString &text);
    // How the edit ended, and where the selection moves (columns, rows).
    void finished(Finish how, int dx, int dy);
    void focusLost();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    int m_maxLines;
};

// The grid the inline editor draws: measured columns plus the 48 px handle
// column, body rows in display order and the header row last. Only the rows
// in view are painted; one field edits the active cell. Arrows move the
// active cell, Enter and F2 edit it, typing starts an edit, Tab moves right.
class InlineGridCanvas : public QWidget
{
    Q_OBJECT
public:
    enum class Region { None, Body, Header, ColumnHandle, RowHandle, AddButton };
    struct Hit {
        Region region = Region::None;
        int row = -1;
        int column = -1;
    };
    struct CellPos {
        int row = 0; // rowCount() is the header row
        int column = 0;
        bool operator==(const CellPos &) const = default;
    };

    // A body cell shows at most this many lines.
    static constexpr int bodyMaxLines = 4;

    explicit InlineGridCanvas(MaintainedTableInlineEditor *editor);

    // Measures again for a maximum width of the measured columns (none:
    // unbounded) and the current draft. `changedRow` names the one row whose
    // texts the last change touched, when that is known: the other rows then
    // keep their heights without their texts being compared.
    void rebuild(std::optional<double> maxWidth, const QString &changedRow = {});
    double tableWidth() const { return m_tableWidth; }
    // Body rows in display order; the header row comes after them.
    int rowCount() const { return int(m_order.size()); }
    const TableEditorRowDraft &rowAt(int row) const;
    int columnCount() const;

    Hit hitTest(QPoint position) const;
    QRect cellRect(int row, int column) const;
    QRect columnHandleRect(int column) const;
    QRect rowHandleRect(int row) const;
    QRect addButtonRect() const;

    std::optional<CellPos> activeCell() const { return m_active; }
    void setActiveCell(CellPos cell);
    // Opens the field over the active cell; `typed` starts it with a key.
    void beginEdit(const QString &typed = {});
    TableInlineTextField *field() const { return m_field; }
    // Drops the field without storing anything (the grid is going away).
    void abandonEdit();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent *event) override;

private:
    struct Measured {
        QStringList texts;
        QList<int> heights; // the text's height in each column
        int height = 0;
    };

    QStringList cellTexts(const TableEditorRowDraft &row) const;
    // `resized`: per column, whether its width changed since the row was
    // measured; the cells of other columns keep their heights unless their
    // texts changed.
    int rowHeightOf(const TableEditorRowDraft &row, bool unchanged, const QList<bool> &resized);
    // What a rebuild repaints: the cells whose texts changed when the
    // geometry stayed, else everything.
    void updateChanged(const QList<int> &edgesBefore, const QList<int> &rowTopsBefore, const QString &changedRow,
                       const QStringList &textsBefore);
    int headerHeight() const;
    QRect contentRect(int row, int column) const;
    QString textAt(int row, int column) const;
    void finishEdit(TableInlineTextField::Finish how, int dx, int dy);
    void moveActive(int dx, int dy);
    // The keyboard's way to what the handles and the add button do.
    bool handleItemKey(QKeyEvent *event);
    void scrollIntoView(const QRect &rect);
    void placeField();
    void paintCell(QPainter &painter, int row, int column, QPointF shift, QPointF handleShift = {});
    void paintHandle(QPainter &painter, const QRect &rect, bool dragged, bool armed);

    MaintainedTableInlineEditor *m_editor;
    QList<double> m_widths; // measured columns, then the handle column
    QList<int> m_edges;
    QList<int> m_rowTops;                                 // one per body row, the header row, and the bottom
    QList<qsizetype> m_order;                             // indices of the draft's rows, top to bottom
    std::unordered_map<QString, Measured> m_measured;     // by row key
    std::unordered_map<QString, qsizetype> m_columnIndex; // by column key
    QList<double> m_measuredFor;
    FlowTableWidthMemo m_widthMemo;
    GridTextCache m_texts;
    // The texts the column widths were measured from.
    QStringList m_widthInputs;
    double m_tableWidth = 0;
    std::optional<CellPos> m_active;
    QPointer<TableInlineTextField> m_field;
    QString m_fieldRowKey; // empty: the header
    QString m_fieldColumnKey;
    QString m_fieldOriginal;
    std::optional<int> m_pressedPointer;
};

} // namespace nuvra_chat
