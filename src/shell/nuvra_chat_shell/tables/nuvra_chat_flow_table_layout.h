#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvra_chat
{

// The column widths of a small bordered table drawn inside a pane: measured
// from the header and the first rows, never from the pane's width, so a
// narrow table is centred and a wide one scrolls sideways.
struct FlowTableColumnWidthProfile {
    double columnWidth = 0;

    bool operator==(const FlowTableColumnWidthProfile &) const = default;
};

struct FlowTableLayoutMetrics {
    double availableWidth = 0;
    QList<double> columnWidths;
    double totalWidth = 0;

    bool operator==(const FlowTableLayoutMetrics &) const = default;
};

namespace flow_table
{
inline constexpr double unboundedAvailableWidth = 720;
inline constexpr int sampledRows = 16;
inline constexpr double cellPaddingX = 8;
inline constexpr double cellPaddingY = 6;
inline constexpr double minWordWidth = 72;
inline constexpr double minLineWidth = 96;
inline constexpr double maxCellWordWidth = 180;
inline constexpr double maxCellLineWidth = 234;
inline constexpr double maxColumnWidth = 250;
inline constexpr double outerBorder = 2;
inline constexpr double minCellHeight = 28;
inline constexpr int collapsedRows = 3;
inline constexpr int bodyLines = 2;
inline constexpr int expandedBodyLines = 14;
inline constexpr double cornerRadius = 12;
} // namespace flow_table

// The width of the trimmed text on one line; 0 for an empty text.
double flowTableTextWidth(const QString &text, const TextStyle &style, double textScale = 1);
// The width the text needs when it may wrap between words: its longest word.
double flowTableWrappedTextWidth(const QString &text, const TextStyle &style, double textScale = 1);
double flowTableMaxTextWidth(const QList<std::pair<TextStyle, QString>> &entries, double textScale = 1);
double flowTableMaxWrappedTextWidth(const QList<std::pair<TextStyle, QString>> &entries, double textScale = 1);

// The widths of the texts the last measure of the columns took, for a view
// that measures the same first rows again after every edit of one of them
// (the table editor's grid): only the texts new since are laid out. A text
// laid out costs tens of microseconds, and a colour emoji in it some 150 us
// more, so measuring all the sampled cells again took most of a frame.
class FlowTableWidthMemo
{
public:
    struct Widths {
        double line = 0;    // flowTableTextWidth
        double wrapped = 0; // flowTableWrappedTextWidth
    };

    Widths measure(const QString &text, const TextStyle &style, double textScale);
    // A new measure: what the one before used and this one does not is
    // dropped when the next one starts.
    void startMeasure();

private:
    struct Styled {
        QFont font;
        double textScale = 1;
        std::unordered_map<QString, Widths> current;
        std::unordered_map<QString, Widths> previous;
    };
    std::vector<Styled> m_styles;
};

// Every width lies between 96 and 250; the extra width raises only the
// header's needs. A memo keeps the texts' widths for the next measure.
FlowTableColumnWidthProfile flowTableColumnWidthProfile(const TextStyle &bodyStyle, const QString &columnLabel,
                                                        const TextStyle &headerStyle,
                                                        const QList<NuvraChatOrderedTextMap> &sampleRows,
                                                        double textScale, double extraWidth,
                                                        FlowTableWidthMemo *memo = nullptr);
QList<double> flowTableNaturalColumnWidths(const QList<FlowTableColumnWidthProfile> &profiles);
// maxWidth none: the pane's width is unbounded.
FlowTableLayoutMetrics flowTableLayoutMetrics(const TextStyle &bodyStyle, std::optional<double> maxWidth,
                                              const QList<double> &extraWidths, const TextStyle &headerStyle,
                                              const NuvraChatAiTable &table, double textScale = 1,
                                              FlowTableWidthMemo *memo = nullptr);

// "<row>-<column>-<label as lower-case words joined by '-', or 'column'>".
QString flowTableCellId(const QString &columnLabel, int columnIndex, int rowIndex);
// Labels joined by U+001F, then U+001E and the row count.
QString flowTableSignature(const NuvraChatAiTable &table);

// The shared looks, from the theme.
TextStyle flowTableHeaderTextStyle(const AppTheme &theme);
TextStyle flowTableBodyTextStyle(const AppTheme &theme);
QColor flowTableHeaderFillColor(const AppTheme &theme);
QColor flowTableBorderColor(const AppTheme &theme);
QColor flowTableUtilityColor(const AppTheme &theme);

} // namespace nuvra_chat
