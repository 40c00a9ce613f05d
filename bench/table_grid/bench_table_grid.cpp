// The table editor's grid with 500 rows by 30 columns inside a page-sized
// scroll view: the time to open it, the time from a keystroke in a cell to
// the painted frame, and the paint time of each frame while scrolling
// through the rows.

#include "shell/nuvra_chat_shell/tables/nuvra_chat_inline_grid_canvas.h"
#include "shell/nuvra_chat_shell/tables/nuvra_chat_table_inline_editor.h"
#include "support/nuvra_chat_bench_support.h"
#include "theme/nuvra_chat_icon_font.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::percentile;

namespace
{

constexpr int kRows = 500;
constexpr int kColumns = 30;
constexpr int kKeystrokes = 200;
constexpr int kFramePixels = 48;

NuvraChatMaintainedTable bigTable()
{
    NuvraChatMaintainedTable table;
    table.id = QStringLiteral("t1");
    table.chatId = QStringLiteral("chat-1");
    table.name = QStringLiteral("Inventory");
    for (int c = 0; c < kColumns; ++c)
        table.columns.append({QStringLiteral("c%1").arg(c), QStringLiteral("Column %1").arg(c), c * 1000.0});
    for (int r = 0; r < kRows; ++r) {
        NuvraChatTableRow row{QStringLiteral("r%1").arg(r), {}, r * 1000.0};
        for (int c = 0; c < kColumns; ++c) {
            // Mostly short cells, some that wrap onto several lines.
            const QString text = (r + c) % 11 == 0
                                     ? QStringLiteral("A longer note in row %1 that wraps over a few lines of the "
                                                      "cell before it is cut")
                                           .arg(r)
                                     : QStringLiteral("item %1.%2").arg(r).arg(c);
            row.cells.insert(QStringLiteral("c%1").arg(c), text);
        }
        table.rows.append(row);
    }
    return table;
}

QCoro::Task<std::optional<NuvraChatMaintainedTable>> storeNothing(TableEditorDraft)
{
    co_return std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    loadIconFont();

    QWidget window;
    window.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(&window);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll);
    window.resize(1200, 900);
    window.show();
    QApplication::processEvents();
    const NuvraChatMaintainedTable table = bigTable();

    QElapsedTimer timer;
    timer.start();
    auto *grid = new MaintainedTableInlineEditor(table, table.chatId, storeNothing, nullptr);
    scroll->setWidget(grid);
    window.repaint();
    const double openMs = double(timer.nsecsElapsed()) / 1e6;

    // Keystrokes in cells spread over the table, each up to its frame.
    std::vector<double> keystrokes;
    for (int i = 0; i < kKeystrokes; ++i) {
        const QString row = QStringLiteral("r%1").arg((i * 37) % kRows);
        const QString column = QStringLiteral("c%1").arg((i * 7) % kColumns);
        timer.restart();
        grid->setCellText(row, column, grid->draft().rows.at((i * 37) % kRows).text(column) + QLatin1Char('x'));
        window.repaint();
        keystrokes.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    // Scrolling through the rows, one frame per step.
    std::vector<double> frames;
    QScrollBar *bar = scroll->verticalScrollBar();
    bar->setValue(0);
    window.repaint();
    while (bar->value() < bar->maximum()) {
        timer.restart();
        bar->setValue(bar->value() + kFramePixels);
        window.repaint();
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    std::printf("table: %d rows x %d columns, grid %d x %d px, %zu scroll frames\n", kRows, kColumns,
                grid->canvas()->width(), grid->canvas()->height(), frames.size());
    std::printf("open: %.2f ms\n", openMs);
    std::printf("keystroke to frame median: %.3f ms\n", percentile(keystrokes, 0.5));
    std::printf("keystroke to frame p99: %.3f ms\n", percentile(keystrokes, 0.99));
    std::printf("scroll frame median: %.3f ms\n", percentile(frames, 0.5));
    std::printf("scroll frame p99: %.3f ms\n", percentile(frames, 0.99));
    return 0;
}
