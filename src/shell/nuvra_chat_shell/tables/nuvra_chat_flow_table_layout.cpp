/*
 * Works out a table's column widths from its header labels and first sampled rows, and supplies
 * the table's text styles, colours, cell ids and signature. flowTableLayoutMetrics drives the
 * measuring: it opens a new round in the memo if it gets one, has each column profiled, then adds
 * up the widths. A profile weighs two widths per text, the whole line and the longest word, and
 * clamps the result. The memo is the only state kept between calls, so code that profiles columns
 * directly with a memo has to call startMeasure itself, or old texts pile up.
 */
#include "nuvra_chat_flow_table_layout.h"

#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_table_editor_draft.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_text_block.h"

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

// The scale is applied to the unscaled measurement before rounding up: 50.2 at scale 1.5 gives
// 75.3, so 76.
double flowTableTextWidth(const QString &text, const TextStyle &style, double textScale)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return 0;
    // Measured the way a cell lays its text out, and in whole pixels: a cell
    // a hair narrower than its text elides it ("Participa…") beside free
    // space.
    return std::ceil(laidOutLineWidth(trimmed, style.font) * textScale);
}

double flowTableWrappedTextWidth(const QString &text, const TextStyle &style, double textScale)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return 0;
    QStringList words;
    QString word;
    for (const QChar c : trimmed) {
        // A run of several spaces ends one word only, since an empty word is not appended.
        if (isTrimmableSpace(c)) {
            if (!word.isEmpty())
                words.append(word);
            word.clear();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty())
        words.append(word);
    if (words.isEmpty())
        words.append(trimmed);
    double widest = 0;
    for (const QString &piece : std::as_const(words))
        widest = std::max(widest, flowTableTextWidth(piece, style, textScale));
    return widest;
}

// An empty list gives 0.
double flowTableMaxTextWidth(const QList<std::pair<TextStyle, QString>> &entries, double textScale)
{
    double widest = 0;
    for (const auto &[style, text] : entries)
        widest = std::max(widest, flowTableTextWidth(text, style, textScale));
    return widest;
}

double flowTableMaxWrappedTextWidth(const QList<std::pair<TextStyle, QString>> &entries, double textScale)
{
    double widest = 0;
    for (const auto &[style, text] : entries)
        widest = std::max(widest, flowTableWrappedTextWidth(text, style, textScale));
    return widest;
}

// Looks in this round's texts, then in the last round's, and lays the text out only when both
// miss. Styles are told apart by font and scale alone, because nothing else in a style enters the
// widths.
FlowTableWidthMemo::Widths FlowTableWidthMemo::measure(const QString &text, const TextStyle &style, double textScale)
{
    auto styled = std::find_if(m_styles.begin(), m_styles.end(), [&](const Styled &known) {
        return known.textScale == textScale && known.font == style.font;
    });
    if (styled == m_styles.end()) {
        m_styles.push_back(Styled{style.font, textScale, {}, {}});
        // push_back may have moved the elements, so the iterator is taken afresh.
        styled = m_styles.end() - 1;
    }
    if (const auto found = styled->current.find(text); found != styled->current.end())
        return found->second;
    // Moving the node keeps the text for another round without copying it. The insert cannot meet
    // a duplicate, as the search of current has just failed.
    if (auto node = styled->previous.extract(text))
        return styled->current.insert(std::move(node)).position->second;
    const Widths widths{flowTableTextWidth(text, style, textScale), flowTableWrappedTextWidth(text, style, textScale)};
    styled->current.emplace(text, widths);
    return widths;
}

// A text survives one round without use at most: measured in round 1 and not in round 2, it is
// gone when round 3 starts.
void FlowTableWidthMemo::startMeasure()
{
    for (Styled &styled : m_styles) {
        styled.previous = std::move(styled.current);
        // A moved-from map has no promised content, so it is emptied explicitly.
        styled.current = {};
    }
    // A style the last measure did not use (the theme changed) goes.
    std::erase_if(m_styles, [](const Styled &styled) { return styled.previous.empty(); });
}

FlowTableColumnWidthProfile flowTableColumnWidthProfile(const TextStyle &bodyStyle, const QString &columnLabel,
                                                        const TextStyle &headerStyle,
                                                        const QList<NuvraChatOrderedTextMap> &sampleRows,
                                                        double textScale, double extraWidth, FlowTableWidthMemo *memo)
{
    const auto widthsOf = [&](const QString &text, const TextStyle &style) {
        if (memo)
            return memo->measure(text, style, textScale);
        return FlowTableWidthMemo::Widths{flowTableTextWidth(text, style, textScale),
                                          flowTableWrappedTextWidth(text, style, textScale)};
    };
    const double padding = 2 * flow_table::cellPaddingX;
    const FlowTableWidthMemo::Widths label = widthsOf(columnLabel, headerStyle);
    // a is the word need and b the line need. Only the header gets extraWidth, and its text is not
    // capped here as the cells' texts are.
    double a = std::max(label.wrapped + padding + extraWidth, flow_table::minWordWidth);
    double b = std::max(label.line + padding + extraWidth, flow_table::minLineWidth);
    for (const auto &row : sampleRows) {
        // Cells are looked up by label, so columns with equal labels read the same cells. A
        // missing cell counts as empty and is skipped.
        const QString cell = trimWs(row.value(columnLabel).value_or(QString()));
        if (cell.isEmpty())
            continue;
        const FlowTableWidthMemo::Widths widths = widthsOf(cell, bodyStyle);
        a = std::max(a, std::min(widths.wrapped, flow_table::maxCellWordWidth) + padding);
        // The cap comes before the padding: a cell line of 300 counts as 234 + 16 = 250, exactly
        // the widest column allowed.
        b = std::max(b, std::min(widths.line, flow_table::maxCellLineWidth) + padding);
    }
    // lower lands between 96 and 180, below maxColumnWidth, which the second clamp needs for valid
    // bounds.
    const double lower =
        std::max(std::clamp(a, flow_table::minWordWidth, flow_table::maxCellWordWidth), flow_table::minLineWidth);
    return {std::clamp(b, lower, flow_table::maxColumnWidth)};
}

QList<double> flowTableNaturalColumnWidths(const QList<FlowTableColumnWidthProfile> &profiles)
{
    QList<double> widths;
    widths.reserve(profiles.size());
    for (const auto &profile : profiles)
        widths.append(profile.columnWidth);
    return widths;
}

FlowTableLayoutMetrics flowTableLayoutMetrics(const TextStyle &bodyStyle, std::optional<double> maxWidth,
                                              const QList<double> &extraWidths, const TextStyle &headerStyle,
                                              const NuvraChatAiTable &table, double textScale, FlowTableWidthMemo *memo)
{
    // Once per table, before any column: a call per column would drop the last round's texts
    // before later columns could reuse them.
    if (memo)
        memo->startMeasure();
    FlowTableLayoutMetrics metrics;
    // Only recorded for the caller; it does not influence the column widths.
    metrics.availableWidth = maxWidth.value_or(flow_table::unboundedAvailableWidth);
    // Rows after the first ones never widen a column: long late texts are cut
    // to their line limit instead.
    const QList<NuvraChatOrderedTextMap> sample = table.rows.mid(0, flow_table::sampledRows);
    QList<FlowTableColumnWidthProfile> profiles;
    for (qsizetype i = 0; i < table.columns.size(); ++i) {
        // Columns beyond the end of extraWidths get no extra.
        const double extra = i < extraWidths.size() ? extraWidths.at(i) : 0;
        profiles.append(
            flowTableColumnWidthProfile(bodyStyle, table.columns.at(i), headerStyle, sample, textScale, extra, memo));
    }
    metrics.columnWidths = flowTableNaturalColumnWidths(profiles);
    double sum = 0;
    for (const double width : std::as_const(metrics.columnWidths))
        sum += width;
    // Columns of 96 and 250 give 348 with the border; a table without columns gives 2.
    metrics.totalWidth = sum + flow_table::outerBorder;
    return metrics;
}

// The two indices keep ids distinct when labels repeat or leave no words: row 2, column 0 then
// gives "2-0-column".
QString flowTableCellId(const QString &columnLabel, int columnIndex, int rowIndex)
{
    QString part = dashedAsciiWords(columnLabel);
    if (part.isEmpty())
        part = QStringLiteral("column");
    return QStringLiteral("%1-%2-%3").arg(rowIndex).arg(columnIndex).arg(part);
}

// Editing a cell leaves the signature unchanged; only the labels, their order and the row count
// enter it.
QString flowTableSignature(const NuvraChatAiTable &table)
{
    return table.columns.join(QChar(0x1F)) + QChar(0x1E) + QString::number(table.rows.size());
}

namespace
{

} // namespace

TextStyle flowTableHeaderTextStyle(const AppTheme &theme)
{
    TextStyle style = theme.text.labelMedium.withColor(theme.colors.onSurface).withWeight(QFont::Medium);
    // The spacing is part of the font, so it reaches the width measurement along with it.
    style.font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    return style;
}

TextStyle flowTableBodyTextStyle(const AppTheme &theme)
{
    TextStyle style = theme.text.bodySmall.withColor(theme.colors.onSurfaceVariant);
    // Affects line height only; widths are measured from the font alone.
    style.lineHeight = 1.35;
    return style;
}

// Like the two colours below, computed from the theme on each call, so a theme change shows only
// once the caller asks again.
QColor flowTableHeaderFillColor(const AppTheme &theme)
{
    return withAlpha(theme.colors.surfaceContainerHighest, 0.30);
}

QColor flowTableBorderColor(const AppTheme &theme)
{
    return withAlpha(theme.colors.outlineVariant, 0.50);
}

QColor flowTableUtilityColor(const AppTheme &theme)
{
    return withAlpha(theme.colors.onSurfaceVariant, 0.58);
}

} // namespace nuvra_chat
