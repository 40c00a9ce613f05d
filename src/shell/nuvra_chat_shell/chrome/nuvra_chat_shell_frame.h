#pragma once

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard.h"

#include <QPointer>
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

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layoutContent();
    void useWideBody(bool wide);
    void setTopBarCompact(bool compact);
    void setChrome(double progress);
    void layoutStrip();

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
