#pragma once

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard.h"

#include <QList>
#include <QPointer>
#include <QRect>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

class BottomOperationBar;
class ChatNav;
class TopAppBar;

namespace shell_layout
{
// From this body width on: the chat column beside the yard.
inline constexpr int wideBodyWidth = 750;
inline constexpr int maxContentWidth = 1600;
inline constexpr int chromeAnimationMs = 300;
inline constexpr double panelRadius = 24;
} // namespace shell_layout

// A control the Tab key can stop at: the pane it lies in (panes are visited
// in the order of their numbers) and where the window shows it.
struct TabStopPlace {
    int pane = 0;
    QRect rect;
};

// The order Tab visits places in, as indexes into `places`: pane by pane,
// and within a pane in reading order. A line starts with the topmost place
// not yet visited (the leftmost of equals) and takes the places that share
// at least half of the shorter height with it, left to right; a place
// inside another one (a button in a list's row) never shares the line of
// the place around it, it comes after it.
QList<int> tabVisitOrder(const QList<TabStopPlace> &places);

// The main window's content laid out: the top bar, the body and the bottom
// bar, at most 1600 px wide and centred. The body puts the chat column beside
// the yard from 750 px of width on; below that it is a strip of two screens
// side by side (chat column and conversation, then the AI pane) that the
// user scrolls sideways. The top bar shrinks to a thin strip while the
// window is less than 500 px high.
class NuvraChatShellFrame : public QWidget
{
    Q_OBJECT
public:
    struct Contents {
        TopAppBar *topBar = nullptr;
        ChatNav *chatNav = nullptr;
        // The conversation pane, made anew whenever the body switches
        // between the wide and the narrow layout (compact in the strip).
        std::function<QWidget *(bool compact)> makeTimeline{};
        QWidget *aiPane = nullptr;
        BottomOperationBar *bottomBar = nullptr;
        YardActions yardActions{};
    };

    explicit NuvraChatShellFrame(Contents contents, QWidget *parent = nullptr);

    void setYardState(const YardState &state);

    bool isWide() const { return m_wide.value_or(false); }
    // The yard while the body is wide; nullptr in the narrow strip.
    Yard *yard() const { return m_yard; }
    QScrollArea *strip() const { return m_strip; }
    QWidget *body() const { return m_body; }
    QWidget *timeline() const { return m_timeline; }
    const Contents &contents() const { return m_contents; }
    std::optional<bool> topBarCompact() const { return m_compact; }
    double chromeProgress() const { return m_chrome; }

    // The controls Tab stops at, in the order it visits them: the top bar,
    // the chat column, the conversation, the yard's divider, the AI pane and
    // the bottom bar, each in reading order. A control counts while it is
    // shown: rows a list keeps beyond its edges do not, whereas a control a
    // scroll area (the narrow strip) can bring into view does.
    QList<QWidget *> tabStops() const;
    // The stop after (or before) `from`, which need not be a stop itself
    // (a clicked message row); none when there is no stop.
    QWidget *tabStopBeside(QWidget *from, bool next) const;
    // Tab (next) or Shift+Tab from `from`: gives the stop beside it the
    // focus and brings it into view; false when there is no stop.
    bool moveTabFocus(QWidget *from, bool next);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layoutContent();
    class FocusKeeper;
    void useWideBody(bool wide);
    void rebuildBody(bool wide);
    void setTopBarCompact(bool compact);
    void setChrome(double progress);
    void layoutStrip();
    int tabPane(const QWidget *widget) const;
    // Where Tab counts a control to be (see kTabAfterProperty).
    TabStopPlace tabPlace(const QWidget *widget) const;
    bool showsForTab(const QWidget *widget) const;

    Contents m_contents;
    YardState m_yardState;
    std::optional<bool> m_wide;
    std::optional<bool> m_compact;
    double m_chrome = 1;
    QVariantAnimation *m_chromeAnimation = nullptr;

    QWidget *m_content = nullptr;
    QWidget *m_body = nullptr;
    QWidget *m_chatColumn = nullptr;
    QPointer<QWidget> m_timeline;
    QPointer<Yard> m_yard;
    QPointer<QScrollArea> m_strip;
    QWidget *m_stripRow = nullptr;
    QWidget *m_stripPanel = nullptr;
};

} // namespace nuvra_chat
