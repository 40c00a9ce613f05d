#pragma once

#include "nuvra_chat_ai_conversation.h"
#include "nuvra_chat_ai_table_review.h"

#include <QList>
#include <QWidget>

#include <optional>

namespace nuvra_chat
{

class AnalysisPaneController;

// What a table answer puts in its bubble: the proposal card and, while the
// turn is undecided, the decision buttons.
struct AiTablePayload {
    QWidget *body = nullptr;
    QList<QWidget *> actions;
};
// None for an answer with neither a proposal nor raw output.
std::optional<AiTablePayload> tableAssistantPayload(AnalysisPaneController *controller,
                                                    const AiConversationMessage &turn);

// The box of change lines of a proposal: at most eight, destructive ones in
// the error colour.
class AiProposalActionBox : public QWidget
{
    Q_OBJECT
public:
    explicit AiProposalActionBox(QList<ProposalActionLine> lines, QWidget *parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString lineText(const ProposalActionLine &line) const;
    QList<ProposalActionLine> m_lines;
};

// "Update applied" and the time of the decision; a tap shows the full date.
class AiProposalStatusLine : public QWidget
{
    Q_OBJECT
public:
    AiProposalStatusLine(const QString &status, std::optional<QDateTime> time, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString timeText() const;
    QString m_status;
    std::optional<QDateTime> m_time;
    bool m_fullTime = false;
};

} // namespace nuvra_chat
