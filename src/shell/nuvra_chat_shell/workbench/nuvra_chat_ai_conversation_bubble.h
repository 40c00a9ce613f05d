#pragma once

#include "nuvra_chat_ai_conversation.h"
#include "nuvra_chat_ai_snapshot_text.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QTimer;

namespace nuvra_chat
{

class AnalysisPaneController;

// What the pane does for a bubble beyond the controller: dialogs, and the
// places the routine controls fill.
struct AiBubbleActions {
    std::function<void(const QString &rawJson)> showOutput{};
    std::function<void(const AiConversationMessage &turn, AiSnapshotTarget target)> showSnapshot{};
    // Routine controls: actions under a request, the control at the end of
    // its header, the schedule action under an answer, and the tap on the
    // stacked layers of a routine series.
    std::function<QList<QWidget *>(const AiConversationMessage &turn)> userFooterActions{};
    std::function<QWidget *(const AiConversationMessage &turn)> userHeaderControl{};
    std::function<QList<QWidget *>(const AiConversationMessage &turn)> assistantScheduleActions{};
    std::function<void(const AiConversationMessage &turn)> openRoutineSeries{};
    // Changes whenever the routine controls of the turn would show
    // something else, so that its bubble is built again.
    std::function<QString(const AiConversationMessage &turn)> routineStateKey{};
};

// How one turn is shown in the list.
struct AiBubbleModel {
    AiConversationMessage turn;
    bool newest = false;
    bool latestAssistant = false;
    // 0 to 2 layers above the bubble for a routine series.
    int stackDepth = 0;
    bool expanded = false;
};

// One turn of the AI conversation: the header (name, time, duration, raw
// output, usage), the body of its kind and the actions under it, on the
// bubble's surface. Its height for a width is known before it is shown.
class AiConversationBubble : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 500;
    static constexpr int kPadding = 12;

    AiConversationBubble(AnalysisPaneController *controller, const AiBubbleActions *actions, AiBubbleModel model,
                         QWidget *parent = nullptr);
    ~AiConversationBubble() override;

    const AiBubbleModel &model() const { return m_model; }
    // The bubble's width in a row of this width.
    int bubbleWidthFor(int rowWidth) const;
    int heightForBubbleWidth(int bubbleWidth) const;

signals:
    // The header was tapped: the pane flips the expanded state of the turn.
    void expandToggled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    struct HeaderItem {
        QString text;
        QString key;
        bool icon = false;
    };
    void build();
    QWidget *userBody();
    QWidget *assistantBody();
    void addCopyInsert(const QString &text);
    QList<HeaderItem> headerItems() const;
    QString trailingLabel() const;
    int headerHeight() const;
    int stackBand() const { return 7 * m_model.stackDepth; }
    QRectF bubbleRect() const;
    QRectF outputButtonRect() const;
    void layOut();

    QPointer<AnalysisPaneController> m_controller;
    const AiBubbleActions *m_actions;
    AiBubbleModel m_model;
    QWidget *m_body = nullptr;
    QWidget *m_headerControl = nullptr;
    QList<QWidget *> m_footer;
    QWidget *m_footerRow = nullptr;
    bool m_fitContent = true;
    QTimer *m_tick = nullptr;
};

} // namespace nuvra_chat
