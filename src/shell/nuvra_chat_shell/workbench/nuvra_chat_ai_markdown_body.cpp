/*
 * Turns markdown into a column of widgets: flowing text goes into read-only text browsers, and
 * each table the splitter finds goes into a card from an installed factory or a plain painted
 * grid. No layout manager is set up here, so the widgets answer height-for-width questions and
 * their resize handlers size the child or document they hold. The text widget keeps two copies of
 * its document, one shown and one for measuring, and builds both anew when the theme changes. The
 * table factory is shared by the whole process and is consulted once per table, at the moment its
 * card is built.
 */
#include "nuvra_chat_ai_markdown_body.h"

#include "nuvra_chat_ai_markdown_tables.h"
#include "nuvra_chat_ai_pane_widgets.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_markdown_document.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// The base style decides the body text alone. Headings take their fonts from the theme's title
// styles, and strong text, links, quotes and rules take their colours from its scheme, so a
// caller's muted colour does not reach them.
MessageMarkdownStyle aiMarkdownStyle(const AppTheme &theme, const TextStyle &base)
{
    const ColorScheme &colors = theme.colors;
    // The decltype borrows the type of the body field, so headings are filled in the same order as
    // the body: font, colour, line height.
    const auto heading = [&](const TextStyle &style) {
        const QFont font = style.withWeight(QFont::DemiBold).font;
        return decltype(MessageMarkdownStyle::body){font, colors.onSurface, 1.25};
    };
    MessageMarkdownStyle style;
    style.body = {base.font, base.color, base.lineHeight};
    style.heading = heading(theme.text.titleSmall);
    style.largeHeading = heading(theme.text.titleLarge);
    style.strongColor = colors.onSurface;
    style.linkColor = colors.primary;
    style.mentionColor = colors.primary;
    style.codeBackground = withOpacity(colors.surfaceContainerHighest, 0.74);
    style.quoteColor = colors.onSurfaceVariant;
    style.ruleColor = colors.outlineVariant;
    return style;
}

// A plain read-only grid: the header row last, as in every table card of
// the app, cells cut after two lines, sideways scrolling when too wide.
class AiPlainTableGrid : public QWidget
{
public:
    AiPlainTableGrid(NuvraChatAiTable table, QWidget *parent) : QWidget(parent), m_table(std::move(table)) {}

    // Works the widths out from the current theme on every call and stores nothing, so a font
    // change shows in the next result. There is one width per column, in column order, and the
    // other methods index it by cell position.
    QList<int> columnWidths() const
    {
        const AppTheme &theme = appTheme();
        const QFontMetrics header(theme.text.labelMedium.font);
        const QFontMetrics body(theme.text.bodySmall.font);
        QList<int> widths;
        for (const QString &label : m_table.columns) {
            int width = header.horizontalAdvance(label) + 16;
            // Only the first 16 rows are measured, which bounds the cost for long tables; a longer
            // cell further down wraps or is cut instead of widening its column.
            for (qsizetype r = 0; r < qMin<qsizetype>(16, m_table.rows.size()); ++r)
                width = qMax(
                    width,
                    qMin(234, body.horizontalAdvance(m_table.rows[r].value(label).value_or(QString()).trimmed())) + 16);
            // The 16 is 8 pixels of padding on each side. A cell 300 wide counts as 234 + 16 =
            // 250, the upper bound, while a column whose widest text is 50 gives 66 and is raised
            // to 96.
            widths << qBound(96, width, 250);
        }
        return widths;
    }
    int tableWidth() const
    {
        // Starts at 2 for the one-pixel border on the left and right: columns of 96, 120 and 250
        // make 468.
        int total = 2;
        for (const int width : columnWidths())
            total += width;
        return total;
    }
    // The tallest cell sets the height, with 28 as the floor. Cells wrap at the column width less
    // its padding and stop after two lines, so a block 33.2 high gives 34 + 12 = 46. There must be
    // at least as many widths as cells.
    int rowHeight(const QStringList &cells, const QList<int> &widths, const TextStyle &style) const
    {
        int height = 28;
        for (qsizetype c = 0; c < cells.size(); ++c) {
            const TextBlock block(cells[c], style, qMax(1, widths[c] - 16), 2);
            height = qMax(height, int(std::ceil(block.size().height())) + 12);
        }
        return height;
    }
    // A row without a value for a label yields an empty string, so the list always has one entry
    // per column and lines up with the widths.
    QStringList cellsOf(qsizetype row) const
    {
        QStringList cells;
        for (const QString &label : m_table.columns)
            cells << m_table.rows[row].value(label).value_or(QString()).trimmed();
        return cells;
    }
    int gridHeight() const
    {
        const AppTheme &theme = appTheme();
        const QList<int> widths = columnWidths();
        int height = 2 + rowHeight(m_table.columns, widths, theme.text.labelMedium);
        for (qsizetype r = 0; r < m_table.rows.size(); ++r)
            height += rowHeight(cellsOf(r), widths, theme.text.bodySmall);
        return height;
    }
    QSize sizeHint() const override { return {tableWidth(), gridHeight()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme &theme = appTheme();
        const QList<int> widths = columnWidths();
        // The half-pixel inset centres the one-pixel outline on whole pixels: a 300-wide table has
        // its frame from 0.5 to 299.5.
        const QRectF frame = QRectF(0.5, 0.5, tableWidth() - 1, gridHeight() - 1);
        QPainterPath clip;
        clip.addRoundedRect(frame, 12, 12);
        // The clip keeps the header tint and the grid lines inside the rounded corners.
        painter.setClipPath(clip);
        const QPen line(withOpacity(theme.colors.outlineVariant, 0.5), 1);
        const TextStyle bodyStyle{theme.text.bodySmall.font, theme.colors.onSurfaceVariant, 1.35};
        const TextStyle headerStyle =
            theme.text.labelMedium.withWeight(QFont::Medium).withColor(theme.colors.onSurface);
        double y = 1;
        // Captures y by reference and moves it down by the row's height, so the order of the calls
        // is the order on screen.
        const auto drawRow = [&](const QStringList &cells, const TextStyle &style, bool header) {
            const int height = rowHeight(cells, widths, style);
            if (header)
                painter.fillRect(QRectF(1, y, tableWidth() - 2, height),
                                 withOpacity(theme.colors.surfaceContainerHighest, 0.3));
            double x = 1;
            for (qsizetype c = 0; c < cells.size(); ++c) {
                const TextBlock block(cells[c], style, qMax(1, widths[c] - 16), 2);
                // Shorter cells are centred in the row: a block 16 high in a row of 46 starts 15
                // below its top.
                block.draw(painter, QPointF(x + 8, y + (height - block.size().height()) / 2), widths[c] - 16,
                           Qt::AlignLeft, style.color);
                x += widths[c];
                if (c + 1 < cells.size()) {
                    painter.setPen(line);
                    painter.drawLine(QPointF(x, y), QPointF(x, y + height));
                }
            }
            y += height;
            painter.setPen(line);
            // The header is the bottom row, so it needs no line beneath it; the outline closes the
            // table there.
            if (!header)
                painter.drawLine(QPointF(1, y), QPointF(tableWidth() - 1, y));
        };
        for (qsizetype r = 0; r < m_table.rows.size(); ++r)
            drawRow(cellsOf(r), bodyStyle, false);
        drawRow(m_table.columns, headerStyle, true);
        // Clipping ends before the outline is drawn, because the clip runs along the middle of
        // that stroke and would cut away its outer half.
        painter.setClipping(false);
        painter.setPen(line);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(frame, 12, 12);
    }

private:
    NuvraChatAiTable m_table;
};

// Scrolls the grid sideways when the pane is narrower than the table. Vertical scrolling is off,
// so the card asks for the full grid height from whoever places it.
class AiPlainTableCard : public QScrollArea
{
public:
    AiPlainTableCard(const NuvraChatAiTable &table, QWidget *parent)
        : QScrollArea(parent), m_grid(new AiPlainTableGrid(table, this))
    {
        setObjectName(QStringLiteral("nuvra_chat-maintained-table-viewport"));
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setWidget(m_grid);
        // The grid keeps its own size, set in resizeEvent; a resizable widget would be fitted to
        // the viewport instead.
        setWidgetResizable(false);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Room for the scroll bar is added only when it will be needed: a table 468 wide gets it
        // at a width of 400 but not at 468.
        const int extra = m_grid->tableWidth() > width ? horizontalScrollBar()->sizeHint().height() : 0;
        return m_grid->gridHeight() + extra;
    }
    QSize sizeHint() const override { return {m_grid->tableWidth(), m_grid->gridHeight()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        m_grid->resize(m_grid->tableWidth(), m_grid->gridHeight());
        // A table narrower than the pane is centred.
        setAlignment(m_grid->tableWidth() < viewport()->width() ? Qt::AlignHCenter | Qt::AlignTop
                                                                : Qt::AlignLeft | Qt::AlignTop);
    }

private:
    AiPlainTableGrid *m_grid;
};

AiTableCardFactory &tableCardFactory()
{
    // Created on the first call and empty until a factory is set, which makeAiTableCard reads as
    // "use the plain grid".
    static AiTableCardFactory factory;
    return factory;
}

} // namespace

TextStyle aiMarkdownDefaultStyle(const AppTheme &theme)
{
    return TextStyle{theme.text.bodyMedium.font, theme.colors.onSurfaceVariant, 1.45};
}

// Affects cards made from now on; those already built stay as they are. Passing an empty function
// brings the plain grid back.
void setAiTableCardFactory(AiTableCardFactory factory)
{
    tableCardFactory() = std::move(factory);
}

QWidget *makeAiTableCard(const NuvraChatAiTable &table, QWidget *parent)
{
    if (const auto &factory = tableCardFactory())
        return factory(table, parent);
    return new AiPlainTableCard(table, parent);
}

AiMarkdownText::AiMarkdownText(const QString &markdown, StyleOf style, QWidget *parent)
    : QTextBrowser(parent), m_markdown(markdown), m_style(std::move(style))
{
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With both link settings off the browser never navigates by itself; a click just emits
    // anchorClicked, which is handled below.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    // Tab stops here (its text can be selected with the keyboard).
    KeyboardFocusRing::attachOutside(this, 6, 3);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
    // With this policy Qt leaves context menu events to the parent widget.
    setContextMenuPolicy(Qt::NoContextMenu);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl &url) {
        const QString target = url.toString().trimmed();
        if (!target.isEmpty())
            detach(UrlOpener::shared().openLink(target), QStringLiteral("Opening a link"));
    });
    // The markdown and the style function are kept for this: fonts and colours are baked into the
    // document, so a new theme needs a new one.
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] { rebuild(); });
    // Creates m_measure, which heightForWidth and sizeHint use without a null check.
    rebuild();
}

void AiMarkdownText::rebuild()
{
    const AppTheme &theme = appTheme();
    auto built = buildMarkdownDocument(m_markdown, aiMarkdownStyle(theme, m_style(theme)));
    // A layout may ask for heights at several trial widths; asking a clone leaves the line breaks
    // of the visible document alone.
    m_measure.reset(built->clone());
    // The editor deletes a previous document that is its child itself.
    built->setParent(this);
    // The parent set above owns the document now, so the unique_ptr has to let go or it would
    // delete it on return.
    setDocument(built.release());
    updateGeometry();
}

int AiMarkdownText::heightForWidth(int width) const
{
    // The floor of 1 matters because Qt reads a text width of -1 as "do not wrap".
    m_measure->setTextWidth(qMax(1, width));
    return int(std::ceil(m_measure->size().height()));
}

QSize AiMarkdownText::sizeHint() const
{
    // Lays the text out unwrapped to find its natural width. An ideal width of 120.3 gives 121 + 2
    // = 123, and the height is then measured at 123.
    m_measure->setTextWidth(-1);
    const int ideal = int(std::ceil(m_measure->idealWidth())) + 2;
    return {ideal, heightForWidth(ideal)};
}

QVariant AiMarkdownText::loadResource(int type, const QUrl &name)
{
    // Nothing is ever fetched for a text: no images, no style sheets.
    Q_UNUSED(type);
    Q_UNUSED(name);
    return {};
}

void AiMarkdownText::resizeEvent(QResizeEvent *event)
{
    QTextBrowser::resizeEvent(event);
    // Comes after the base handler, when the viewport already has its new size.
    document()->setTextWidth(viewport()->width());
}

void AiMarkdownText::paintEvent(QPaintEvent *event)
{
    QTextBrowser::paintEvent(event);
    // A text browser paints on its viewport, so the decorations must go there too, over the text
    // just drawn.
    QPainter painter(viewport());
    paintMarkdownDecorations(painter, *document());
}

AiMarkdownBody::AiMarkdownBody(const QString &text, AiMarkdownText::StyleOf style, const QString &key, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(key);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    const QString trimmed = text.trimmed();
    // Blank text leaves m_column null; the size methods then report zero and resizeEvent has
    // nothing to place.
    if (trimmed.isEmpty())
        return;
    m_column = new AiColumn(this);
    for (const auto &segment : splitAiMarkdownFlowTableSegments(trimmed)) {
        QWidget *piece = segment.table ? makeAiTableCard(*segment.table, m_column)
                                       : static_cast<QWidget *>(new AiMarkdownText(segment.text, style, m_column));
        // The first piece gets 0 and later ones 10, so text, table, text is added with 0, 10, 10.
        m_column->add(piece, m_column->isEmpty() ? 0 : 10);
    }
}

int AiMarkdownBody::heightForWidth(int width) const
{
    return m_column ? m_column->heightForWidth(width) : 0;
}

QSize AiMarkdownBody::sizeHint() const
{
    return m_column ? m_column->sizeHint() : QSize(0, 0);
}

void AiMarkdownBody::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_column)
        m_column->setGeometry(rect());
}

} // namespace nuvra_chat
