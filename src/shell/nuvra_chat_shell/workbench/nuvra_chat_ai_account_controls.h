#pragma once

#include "nuvra_chat_routine_settings_form.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace nuvra_chat
{

class AiRoutineControls;
class AiUsageControls;
class AnalysisPane;
class NuvraChatAiSessionMenuController;
class NuvraChatBackendClient;
class NuvraChatCloudAuthController;
class ThemedText;

// "Nuvra Chat AI" with its symbol: what the pane shows while the WhatsApp
// account is not connected.
class AiSignedOutMessageRow : public QWidget
{
    Q_OBJECT
public:
    explicit AiSignedOutMessageRow(QWidget *parent = nullptr);
};

// The cloud sign-in: the e-mail field and the consent to the legal pages, or
// the request to open the e-mail just sent; any failure below. The buttons
// that send the link are in the bottom bar.
class CloudSignInStatusView : public QScrollArea
{
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openPrivacy{};
        std::function<void()> openTerms{};
    };
    CloudSignInStatusView(NuvraChatCloudAuthController *controller, Actions actions, QWidget *parent = nullptr);

    QLineEdit *emailField() const { return m_email; }
    QCheckBox *consentBox() const { return m_consent; }
    // Shows the controller's current state.
    void refresh();
    // Puts the controller's typed address into the field when they differ.
    void syncEmailFromController();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void handKeyboardToLinkButtons();

    QPointer<NuvraChatCloudAuthController> m_controller;
    Actions m_actions;
    QWidget *m_content = nullptr;
    ThemedText *m_headline = nullptr;
    ThemedText *m_checking = nullptr;
    QWidget *m_inputBlock = nullptr;
    QLineEdit *m_email = nullptr;
    QCheckBox *m_consent = nullptr;
    QWidget *m_errorBox = nullptr;
    ThemedText *m_error = nullptr;
};

// The cloud account side of the AI pane: the signed-out row and the sign-in
// view in the pane's places, the reaction to sign-in changes (the usage
// follows the signed-in user) and the handlers the bottom bar's AI session
// menu reaches through the shell's session menu controller.
class AiAccountControls : public QObject
{
    Q_OBJECT
public:
    AiAccountControls(AnalysisPane *pane, AiUsageControls *usage);
    ~AiAccountControls() override;

    CloudSignInStatusView *signInView() const { return m_signIn; }
    QCoro::Task<> openCloudTerms();
    QCoro::Task<> openCloudPrivacyPolicy();

private:
    void handleCloudSignInChanged();
    // Follows a cloud sign-in or session menu that the pane was given anew.
    void syncServices();

    QPointer<AnalysisPane> m_pane;
    QPointer<AiUsageControls> m_usage;
    QPointer<NuvraChatCloudAuthController> m_cloud;
    QMetaObject::Connection m_cloudConnection;
    NuvraChatAiSessionMenuController *m_menu = nullptr;
    QPointer<CloudSignInStatusView> m_signIn;
    QString m_lastCloudUserId;
};

// What installAiRoutineAndAccountControls put on a pane.
struct AiPaneRoutineAccountControls {
    AiRoutineControls *routines = nullptr;
    AiUsageControls *usage = nullptr;
    AiAccountControls *account = nullptr;
};
// Puts the routine controls, the usage display, the cloud account views and
// the session menu's handlers on a pane (every pane does so when it is
// made); they live as long as the pane. The backend client that names the
// cloud user is the cloud sign-in's, else the process-wide one.
AiPaneRoutineAccountControls installAiRoutineAndAccountControls(AnalysisPane *pane, RoutineFormPickers pickers = {});

} // namespace nuvra_chat
