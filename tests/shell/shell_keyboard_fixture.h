#pragma once

// The whole shell from the keyboard: Tab rounds with their rings, and the
// shell that the cases walk. Shared by the test_shell_keyboard* executables,
// which are several so that ctest runs them side by side: each case builds
// a whole shell, one to three minutes on a busy machine, and one
// executable of them all took twenty.

#include "shell_fixture.h"

#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"

#include <QMenu>
#include <QPainter>
#include <functional>

inline QString stopName(const QWidget *widget)
{
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + widget->objectName();
}

// The pictures of a round of stops, one under the other.
inline QImage stacked(const QList<QImage> &pictures)
{
    int width = 0;
    int height = 0;
    for (const QImage &picture : pictures) {
        width = std::max(width, picture.width());
        height += picture.height() + 6;
    }
    QImage sheet(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int y = 0;
    for (const QImage &picture : pictures) {
        painter.drawImage(0, y, picture);
        y += picture.height() + 6;
    }
    return sheet;
}

class ShellKeyboard : public Shell
{
protected:
    struct Round {
        QList<QPointer<QWidget>> stops;
        QStringList names;
        // Stops whose picture gains no ring when they have the focus.
        QStringList withoutRing;
        QStringList outOfSight;
        bool cameBack = false;
    };

    // Presses Tab (or Shift+Tab) from the focused control until the focus
    // is back there, and looks at every stop on the way: it is in sight, and
    // the area around it takes the ring's colour while it has the focus.
    // With `until`, the round ends at the first stop it accepts.
    Round tabRound(bool forward, const QString &screenName, const std::function<bool(QWidget *)> &until = {})
    {
        Round round;
        QWidget *start = QApplication::focusWidget();
        QList<QImage> pictures;
        QWidget *previous = nullptr;
        QRect previousArea;
        QImage previousFocused;
        for (int press = 0; press < 120; ++press) {
            QTest::keyClick(QApplication::focusWidget(), forward ? Qt::Key_Tab : Qt::Key_Backtab,
                            forward ? Qt::NoModifier : Qt::ShiftModifier);
            // What the key moved (rings, a folding composer's rows) moves on
            // posted events: all of them delivered, however busy the machine.
            EXPECT_TRUE(deliverPostedEvents(2));
            QWidget *now = QApplication::focusWidget();
            if (!now)
                break;
            // A line of text with links takes Tab link by link: one stop.
            if (now == previous)
                continue;
            if (previous) {
                const QImage unfocused = shell->grab(previousArea).toImage();
                if (pixelsTurnedPrimary(previousFocused, unfocused) < 12)
                    round.withoutRing.append(stopName(previous));
                pictures.append(previousFocused);
            }
            if (now == start) {
                round.cameBack = true;
                break;
            }
            if (until && until(now)) {
                round.stops.append(now);
                round.names.append(stopName(now));
                break;
            }
            if (now->visibleRegion().isEmpty())
                round.outOfSight.append(stopName(now));
            round.stops.append(now);
            round.names.append(stopName(now));
            previous = now;
            previousArea = QRect(now->mapTo(shell.get(), QPoint(0, 0)), now->size()).adjusted(-12, -12, 12, 12);
            previousFocused = shell->grab(previousArea).toImage();
        }
        saveScreen(stacked(pictures), screenName);
        return round;
    }

    // The Ada Quist chat (reactions under two messages) beside an AI answer
    // with its Copy and Insert, the composer's field holding the keyboard.
    void openChatWithAnAnswer(QSize size = {1400, 900})
    {
        openShell(size);
        tap(row(QStringLiteral("Ada Quist")));
        ASSERT_TRUE(eventually([&] { return showsMessagesOf(ada) && composer() != nullptr; }));
        AnalysisPaneController &pane = shell->aiPane()->controller();
        ASSERT_TRUE(eventually([&] { return pane.conversationChatId() == ada; }));
        ASSERT_TRUE(runTask(pane.generate(AiWorkbenchMode::summary)).has_value());
        ASSERT_TRUE(eventually([&] {
            return shell->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-reply-insert-button")) != nullptr;
        }));
        settle();
    }
};
