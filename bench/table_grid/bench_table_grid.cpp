// The table editor's grid with 500 rows by 30 columns inside a page-sized
// scroll view, with colour emoji in a quarter of its cells and in every long
// note: the time to open it, the time from a keystroke in a cell to the
// painted frame, the paint time of each frame while scrolling through the
// rows, and what the emoji cost a frame against the same table without them.

#include "shell/nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h"
#include "support/nuvra_chat_bench_support.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::percentile;

namespace
{

constexpr int kRows = 500;
constexpr int kColumns = 30;
constexpr int kKeystrokes = 200;
constexpr int kFramePixels = 48;
constexpr double kTargetMs = 8;
// Views of the table far apart, each painted for the first time and again.
constexpr int kViews = 12;

// Faces, a joined family, a flag, a skin tone, symbols with and without the
// emoji variation selector.
const QStringList &emojiSet()
{
    static const QStringList set = QString::fromUtf8("😀 👍 🎉 ❤️ 🚀 ✅ 🔥 📦 🌍 🍕 👨‍👩‍👧 🇩🇪 👋🏽 ⭐ 🙂 💡 "
                                                     "🐙")
                                       .split(QLatin1Char(' '));
    return set;
}

NuvraChatMaintainedTable bigTable(bool withEmoji, int *emojiCells)
{
    NuvraChatMaintainedTable table;
    table.id = QStringLiteral("t1");
    table.chatId = QStringLiteral("chat-1");
    table.name = QStringLiteral("Inventory");
    const QStringList &emoji = emojiSet();
    *emojiCells = 0;
    for (int c = 0; c < kColumns; ++c)
        table.columns.append({QStringLiteral("c%1").arg(c), QStringLiteral("Column %1").arg(c), c * 1000.0});
    for (int r = 0; r < kRows; ++r) {
        NuvraChatTableRow row{QStringLiteral("r%1").arg(r), {}, r * 1000.0};
        for (int c = 0; c < kColumns; ++c) {
            // Mostly short cells, some that wrap onto several lines; without
            // emoji the same texts without them.
            const QString mark = withEmoji ? emoji.at((r * 7 + c) % emoji.size()) + QLatin1Char(' ') : QString();
            QString text = (r + c) % 11 == 0
                               ? QStringLiteral("A longer note in row %1 %2that wraps over a few lines of the "
                                                "cell before it is cut")
                                     .arg(r)
                                     .arg(mark)
                               : QStringLiteral("item %1.%2").arg(r).arg(c);
            if ((r * 3 + c) % 4 == 0 && (r + c) % 11 != 0)
                text += QLatin1Char(' ') + mark.trimmed();
            if (withEmoji && ((r + c) % 11 == 0 || (r * 3 + c) % 4 == 0))
                ++*emojiCells;
            row.cells.insert(QStringLiteral("c%1").arg(c), text.trimmed());
        }
        table.rows.append(row);
    }
    return table;
}

QCoro::Task<std::optional<NuvraChatMaintainedTable>> storeNothing(TableEditorDraft)
{
    co_return std::nullopt;
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The grid in a page-sized window, opened and painted once.
struct OpenGrid {
    std::unique_ptr<QWidget> window;
    QScrollArea *scroll = nullptr;
    MaintainedTableInlineEditor *grid = nullptr;
    double openMs = 0;

    explicit OpenGrid(const NuvraChatMaintainedTable &table) : window(std::make_unique<QWidget>())
    {
        window->setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        scroll = new QScrollArea(window.get());
        scroll->setWidgetResizable(true);
        layout->addWidget(scroll);
        window->resize(1200, 900);
        window->show();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        grid = new MaintainedTableInlineEditor(table, table.chatId, storeNothing, nullptr);
        scroll->setWidget(grid);
        window->repaint();
        openMs = msSince(timer);
    }
};

// Pixels of the view that are neither white nor grey: the emoji in colour.
int colouredPixels(const QImage &image)
{
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            coloured += std::max({p.red(), p.green(), p.blue()}) - std::min({p.red(), p.green(), p.blue()}) > 48;
        }
    }
    return coloured;
}

// Views spread over the table: the frame that first shows each (its cells
// laid out and shaped), and a frame of the same view painted again whole
// (an uncovered window), medians.
struct ViewFrames {
    std::vector<double> first;
    std::vector<double> again;
};

void paintViews(OpenGrid &open, ViewFrames &frames, int view)
{
    QScrollBar *bar = open.scroll->verticalScrollBar();
    bar->setValue(bar->maximum() * (view + 1) / (kViews + 1));
    QElapsedTimer timer;
    timer.start();
    open.window->repaint();
    frames.first.push_back(msSince(timer));
    timer.restart();
    open.grid->canvas()->repaint();
    frames.again.push_back(msSince(timer));
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    loadIconFont();
    if (colorEmojiFamilies().isEmpty()) {
        std::fprintf(stderr, "no colour emoji font is installed (run scripts/bootstrap): the figures would not "
                             "include the emoji's cost\n");
        return 1;
    }

    int emojiCells = 0;
    const NuvraChatMaintainedTable table = bigTable(true, &emojiCells);
    OpenGrid open(table);
    MaintainedTableInlineEditor *grid = open.grid;
    const int coloured = colouredPixels(open.window->grab().toImage());
    if (coloured < 100) {
        std::fprintf(stderr, "the grid's emoji are not drawn in colour (%d coloured pixels in view)\n", coloured);
        return 1;
    }

    // Keystrokes in cells spread over the table, each up to its frame.
    QElapsedTimer timer;
    std::vector<double> keystrokes;
    for (int i = 0; i < kKeystrokes; ++i) {
        const QString row = QStringLiteral("r%1").arg((i * 37) % kRows);
        const QString column = QStringLiteral("c%1").arg((i * 7) % kColumns);
        timer.restart();
        grid->setCellText(row, column, grid->draft().rows.at((i * 37) % kRows).text(column) + QLatin1Char('x'));
        open.window->repaint();
        keystrokes.push_back(msSince(timer));
    }

    // Scrolling through the rows, one frame per step.
    std::vector<double> frames;
    QScrollBar *bar = open.scroll->verticalScrollBar();
    bar->setValue(0);
    open.window->repaint();
    while (bar->value() < bar->maximum()) {
        timer.restart();
        bar->setValue(bar->value() + kFramePixels);
        open.window->repaint();
        frames.push_back(msSince(timer));
    }

    // What the colour emoji cost: fresh grids of the table with and without
    // them, the same views of each in turn.
    int none = 0;
    OpenGrid withEmoji(bigTable(true, &none));
    OpenGrid withoutEmoji(bigTable(false, &none));
    ViewFrames emojiViews;
    ViewFrames plainViews;
    for (int view = 0; view < kViews; ++view) {
        paintViews(withEmoji, emojiViews, view);
        paintViews(withoutEmoji, plainViews, view);
    }
    const double firstWith = percentile(emojiViews.first, 0.5);
    const double firstWithout = percentile(plainViews.first, 0.5);
    const double againWith = percentile(emojiViews.again, 0.5);
    const double againWithout = percentile(plainViews.again, 0.5);

    const double p99 = percentile(keystrokes, 0.99);
    std::printf("table: %d rows x %d columns, %d cells with colour emoji (%s), grid %d x %d px, %zu scroll frames\n",
                kRows, kColumns, emojiCells, qPrintable(colorEmojiFamilies().first()), grid->canvas()->width(),
                grid->canvas()->height(), frames.size());
    std::printf("open: %.2f ms (without emoji %.2f ms)\n", open.openMs, withoutEmoji.openMs);
    std::printf("colour emoji a frame: a view's first frame %.3f ms against %.3f ms without emoji (%+.3f ms); "
                "the view painted again %.3f ms against %.3f ms (%+.3f ms)\n",
                firstWith, firstWithout, firstWith - firstWithout, againWith, againWithout, againWith - againWithout);
    std::printf("keystroke to frame median: %.3f ms\n", percentile(keystrokes, 0.5));
    std::printf("keystroke to frame slowest: %.3f ms\n", *std::max_element(keystrokes.begin(), keystrokes.end()));
    std::printf("scroll frame median: %.3f ms\n", percentile(frames, 0.5));
    std::printf("scroll frame p99: %.3f ms\n", percentile(frames, 0.99));
    std::printf("keystroke to frame p99: %.3f ms (target: under %.0f ms, %s) at load %s\n", p99, kTargetMs,
                p99 < kTargetMs ? "met" : "missed", bench::loadAverage().c_str());
    return 0;
}
