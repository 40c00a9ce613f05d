#pragma once

#include "nuvra_chat_ai_account_controls.h"
#include "nuvra_chat_ai_conversation_bubble.h"
#include "nuvra_chat_analysis_pane_controller.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QStackedLayout;

namespace nuvra_chat
{

class AiConversationView;

// The AI workbench beside the conversation: the signed-out row, the cloud
// sign-in, the conversation of the selected chat above the bottom
// workbench, or "Select a chat for AI". Built from the shell's services; it
// owns its controller, which the controls around the conversation use too.
//
// The places the pane's controls fill: the signed-out row, the cloud
// sign-in view, the bottom workbench (context bar and prompt) and the
// routine controls of the bubbles (bubbleActions()).
class AnalysisPane : public QWidget
{
    Q_OBJECT
public:
    explicit AnalysisPane(AnalysisPaneServices services, QWidget *parent = nullptr);
    ~AnalysisPane() override;

    AnalysisPaneController &controller() const { return *m_controller; }
    AiConversationView *conversationView() const { return m_conversation; }

    void setSignedOutView(QWidget *view);
    void setCloudSignInView(QWidget *view);
    void setBottomWorkbench(QWidget *view);
    AiBubbleActions &bubbleActions() { return m_bubbleActions; }
    // The routine controls, the usage display and the cloud account views.
    const AiPaneRoutineAccountControls &routineAccountControls() const { return m_routineAccount; }

    // The dialogs of the pane.
    QCoro::Task<> showOutputDialog(QString text);
    QCoro::Task<> showSnapshotDialog(AiConversationMessage turn, AiSnapshotTarget target);
    QCoro::Task<bool> confirmTableDelete(QString message);
    // "Replace table 'X'?" with Cancel and Replace.
    QCoro::Task<bool> confirmTableReplace(QString tableName);
    // A section of chat content sent to the AI, with the privacy text and "Copy".
    QCoro::Task<> showSectionDialog(QString text, QString title, QList<QWidget *> leadingActions = {});

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> showTextDialog(QString text, QString title, QString description, QList<QWidget *> leadingActions);
    void refresh();
    void replacePage(QWidget *&slot, QWidget *view);

    std::unique_ptr<AnalysisPaneController> m_controller;
    AiBubbleActions m_bubbleActions;
    AiPaneRoutineAccountControls m_routineAccount;
    QStackedLayout *m_pages = nullptr;
    QWidget *m_signedOut = nullptr;
    QWidget *m_cloudSignIn = nullptr;
    QWidget *m_nothing = nullptr;
    QWidget *m_conversationPage = nullptr;
    QWidget *m_selectChat = nullptr;
    AiConversationView *m_conversation = nullptr;
    QWidget *m_bottomSlot = nullptr;
    QWidget *m_bottom = nullptr;
};

} // namespace nuvra_chat
