#pragma once

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_stream.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <exception>

namespace nuvra_chat
{

// The cloud account's e-mail sign-in: the address the user types, the
// privacy consent, the address a link was sent to, the signed-in address and
// the last failure, following the backend client's session. The account view
// and the sign-in buttons read it and call its inputs; every change is
// announced with changed(). Failures become `error` texts; nothing here
// throws.
class NuvraChatCloudAuthController : public ChangeNotifier
{
    Q_OBJECT
public:
    // Takes the process-wide backend client when the backend is configured.
    NuvraChatCloudAuthController();
    // Works with the given client (nullptr: no backend).
    explicit NuvraChatCloudAuthController(NuvraChatBackendClient *client, QObject *parent = nullptr);
    ~NuvraChatCloudAuthController() override;

    // Follows the client's session from now on; does nothing without a client
    // or when it follows already.
    void start();
    void dispose();

    void updateEmail(const QString &text);
    void updatePrivacyConsent(bool value);
    // Sends a sign-in link to the typed address (only when canSubmit).
    QCoro::Task<> submit();
    // Sends a new link to the pending address (only when canResend).
    QCoro::Task<> resend();
    // Leaves the checking state; the typed address and the consent stay. The
    // client keeps the pending sign-in: a link mailed for it still signs in.
    void backToSignIn();
    // Ends the session here and on the backend. A failure of the backend's
    // side still signs out here and shows as the error.
    QCoro::Task<> signOut();

    NuvraChatBackendClient *client() const { return m_client; }
    const QString &emailInput() const { return m_emailInput; }
    const QString &pendingEmail() const { return m_pendingEmail; }
    const QString &signedInEmail() const { return m_signedInEmail; }
    const QString &error() const { return m_error; }
    bool privacyConsent() const { return m_privacyConsent; }
    bool sending() const { return m_sending; }

    bool isSignedIn() const;
    bool isCheckingEmail() const;
    bool canSubmit() const;
    bool canResend() const;

private:
    QCoro::Task<> sendMagicLink(QString address);
    void syncCurrentUser(const std::optional<NuvraChatBackendUser> &user);

    QPointer<NuvraChatBackendClient> m_client;
    Subscription m_authStateSubscription;
    QString m_emailInput;
    QString m_pendingEmail;
    QString m_signedInEmail;
    QString m_error;
    bool m_privacyConsent = false;
    bool m_sending = false;
};

// One button of the cloud sign-in row in the bottom operation bar: what it
// shows and whether it can be pressed. The row is "Back" and "Resend link"
// while the user is asked to check the mailbox, else one "Sign in".
struct NuvraChatCloudSignInButton {
    enum class Action { back, resend, signIn };
    Action action = Action::signIn;
    QString key; // the widget's object name
    QString label;
    bool primary = false;
    bool enabled = false;
    bool loginIcon = false; // a log-in symbol before the label

    bool operator==(const NuvraChatCloudSignInButton &) const = default;
};

QList<NuvraChatCloudSignInButton> nuvraChatCloudSignInButtons(const NuvraChatCloudAuthController &controller);
// What pressing a button does.
void pressNuvraChatCloudSignInButton(NuvraChatCloudAuthController &controller,
                                     NuvraChatCloudSignInButton::Action action);

namespace detail
{

// At least one character before the first "@", one between it and the last
// ".", and one after that ".".
bool isEmailLike(const QString &text);
// The words by which a failure text says that too many links were asked for.
bool isRateLimitedText(const QString &text);
// The text shown for a failed sign-in request.
QString cloudSignInFailureText(const std::exception &error);

} // namespace detail

} // namespace nuvra_chat
