/*
 * Runs the e-mail link sign-in as a small state machine over a few fields: a typed address and the
 * consent allow submit(), a sent link sets the pending address, and a session reported by the
 * backend client clears it again. start() reads the client's present user and then listens for
 * changes, which pass through syncCurrentUser(); sendMagicLink() serves both submit() and
 * resend(). m_sending blocks a second request while one runs. The button functions at the end turn
 * this state into a row of buttons, and a press back into a controller call.
 */
#include "nuvra_chat_cloud_auth_controller.h"

#include "config/nuvra_chat_backend_client.h"
#include "config/nuvra_chat_cloud_config.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <QRegularExpression>

namespace nuvra_chat
{

namespace
{

const QString kTooMany = QStringLiteral("Too many sign-in emails were requested. Please wait a bit and try again.");
const QString kRequestFailed = QStringLiteral("Request failed. Please try again.");
const QString kNotAvailable = QStringLiteral("Cloud sign-in is not available now.");

// The answer is taken once, at construction: a controller built before the shared client is set
// stays without one.
NuvraChatBackendClient *configuredClient()
{
    return NuvraChatCloudConfig::isSupabaseConfigured() ? nuvraChatResolveSupabaseClient() : nullptr;
}

} // namespace

namespace detail
{

bool isEmailLike(const QString &text)
{
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    return at > 0 && at + 1 < dot && dot < text.size() - 1;
}

bool isRateLimitedText(const QString &text)
{
    // "rate" only as a word of its own: "generate" or "separate" say nothing
    // about a limit.
    static const QRegularExpression rate(QStringLiteral(R"(\brate\b)"), QRegularExpression::CaseInsensitiveOption);
    // An underscore is a word character to the expression, so "send_rate_limit" does not match it;
    // error codes of that form are caught by isRateLimited().
    const QString lower = text.toLower();
    return rate.match(text).hasMatch() || lower.contains(QLatin1String("too many")) ||
           lower.contains(QLatin1String("for security purposes"));
}

QString cloudSignInFailureText(const std::exception &error)
{
    if (const auto *authError = dynamic_cast<const NuvraChatBackendAuthError *>(&error)) {
        const QString message = trimWs(authError->message());
        if (authError->isRateLimited() || isRateLimitedText(message))
            return kTooMany;
        return message.isEmpty() ? kRequestFailed : message;
    }
    const QString text = trimWs(userFacingMessage(error));
    if (isRateLimitedText(text))
        return kTooMany;
    if (text.isEmpty() || text == QLatin1String("null"))
        return kRequestFailed;
    return text;
}

} // namespace detail

NuvraChatCloudAuthController::NuvraChatCloudAuthController() : NuvraChatCloudAuthController(configuredClient()) {}

NuvraChatCloudAuthController::NuvraChatCloudAuthController(NuvraChatBackendClient *client, QObject *parent)
    : ChangeNotifier(parent), m_client(client)
{
}

NuvraChatCloudAuthController::~NuvraChatCloudAuthController() = default;

bool NuvraChatCloudAuthController::isSignedIn() const
{
    // A session whose user has no e-mail counts too: the address is empty then, but the client
    // holds a session.
    return !m_signedInEmail.isEmpty() || (m_client && m_client->currentSession());
}

bool NuvraChatCloudAuthController::isCheckingEmail() const
{
    return !isSignedIn() && !trimWs(m_pendingEmail).isEmpty();
}

bool NuvraChatCloudAuthController::canSubmit() const
{
    return !m_sending && detail::isEmailLike(m_emailInput) && m_privacyConsent;
}

bool NuvraChatCloudAuthController::canResend() const
{
    return !m_sending && isCheckingEmail();
}

void NuvraChatCloudAuthController::start()
{
    if (!m_client || m_authStateSubscription.isActive())
        return;
    // A link asked for by an earlier start of the app may still come: the
    // user is asked to check the mailbox, and can go Back.
    if (m_pendingEmail.isEmpty() && !m_client->currentSession()) {
        m_pendingEmail = m_client->pendingSignInEmail();
        if (!m_pendingEmail.isEmpty())
            m_emailInput = m_pendingEmail;
    }
    syncCurrentUser(m_client->currentUser());
    m_authStateSubscription =
        m_client->authStateChanges().listen(this, [this](const NuvraChatBackendAuthChange &change) {
            if (change.event == NuvraChatBackendAuthEvent::signInFailed) {
                // A failed link says nothing about the session, so the pending address stays and a
                // new link can be asked for.
                m_error = change.error;
                notifyListeners();
                return;
            }
            syncCurrentUser(change.user ? change.user : (m_client ? m_client->currentUser() : std::nullopt));
            // The backend ended the session: the sign-in page says why.
            if (change.event == NuvraChatBackendAuthEvent::signedOut && !change.error.isEmpty() &&
                change.error != m_error) {
                m_error = change.error;
                notifyListeners();
            }
        });
}

void NuvraChatCloudAuthController::dispose()
{
    m_authStateSubscription.cancel();
}

void NuvraChatCloudAuthController::syncCurrentUser(const std::optional<NuvraChatBackendUser> &user)
{
    const QString email = user ? trimWs(user->email) : QString();
    // Worked out before the fields change. The same user again still counts when an address is
    // pending, since that address is cleared below.
    const bool due = email != m_signedInEmail || (!m_signedInEmail.isEmpty() && !m_pendingEmail.isEmpty());
    // Signed out: the sign-in field offers the address that was signed in
    // (a session from an earlier start left the field empty).
    if (email.isEmpty() && !m_signedInEmail.isEmpty() && m_emailInput.isEmpty())
        m_emailInput = m_signedInEmail;
    m_signedInEmail = email;
    // Without a user the pending address and the error stay: a link may still be awaited, and the
    // reason must remain readable.
    if (!email.isEmpty()) {
        m_pendingEmail.clear();
        m_error.clear();
    }
    if (due)
        notifyListeners();
}

void NuvraChatCloudAuthController::updateEmail(const QString &text)
{
    // Trimmed first, so typing a space after the address changes nothing and keeps the error.
    const QString trimmed = trimWs(text);
    if (trimmed == m_emailInput)
        return;
    m_emailInput = trimmed;
    m_error.clear();
    notifyListeners();
}

void NuvraChatCloudAuthController::updatePrivacyConsent(bool value)
{
    if (value == m_privacyConsent)
        return;
    m_privacyConsent = value;
    if (value)
        m_error.clear();
    notifyListeners();
}

QCoro::Task<> NuvraChatCloudAuthController::submit()
{
    if (canSubmit())
        co_await sendMagicLink(m_emailInput);
}

QCoro::Task<> NuvraChatCloudAuthController::resend()
{
    if (canResend())
        co_await sendMagicLink(m_pendingEmail);
}

// The address is taken by value: resend() passes m_pendingEmail, which backToSignIn() or a
// finished sign-in can clear while the request runs.
QCoro::Task<> NuvraChatCloudAuthController::sendMagicLink(QString address)
{
    address = trimWs(address);
    if (address.isEmpty())
        co_return;
    // Set before the first wait; a QCoro task runs up to there within the call, so a second press
    // already finds canSubmit() and canResend() false.
    m_sending = true;
    m_error.clear();
    notifyListeners();

    // The controller or the client can be destroyed during the request; after the wait no member
    // is touched until self has been checked.
    QPointer<NuvraChatCloudAuthController> self(this);
    const QPointer<NuvraChatBackendClient> client = m_client;
    QString failure;
    if (!client) {
        // Nothing is sent, so the user is not asked to check a mailbox.
        failure = kNotAvailable;
    } else {
        Json userData = Json::object();
        userData["nuvra_chat_sign_in_app"] = "Nuvra Chat";
        userData["nuvra_chat_privacy_consent_at"] = toStd(toIso8601(appClock().nowUtc()));
        try {
            co_await client->signInWithOtp(address, userData);
        } catch (const std::exception &error) {
            failure = detail::cloudSignInFailureText(error);
        }
    }
    if (!self)
        co_return;
    if (failure.isEmpty()) {
        // Only a success moves on to the checking state. A failed first request leaves the form as
        // it was, and a failed resend keeps the pending address.
        m_emailInput = address;
        m_pendingEmail = address;
    } else {
        m_error = failure;
    }
    m_sending = false;
    notifyListeners();
}

void NuvraChatCloudAuthController::backToSignIn()
{
    // Only this view goes back: the mail is sent, and its link still signs in
    // until it expires or another address is asked for (the client keeps the
    // request).
    if (m_pendingEmail.isEmpty() && m_error.isEmpty())
        return;
    m_pendingEmail.clear();
    m_error.clear();
    notifyListeners();
}

QCoro::Task<> NuvraChatCloudAuthController::signOut()
{
    const QPointer<NuvraChatBackendClient> client = m_client;
    if (!client)
        co_return;
    QPointer<NuvraChatCloudAuthController> self(this);
    QString failure;
    try {
        co_await client->signOut();
    } catch (const std::exception &error) {
        failure = detail::cloudSignInFailureText(error);
    }
    if (!self)
        co_return;
    // The client drops its session before it asks the backend, so a failed request still leaves no
    // user to read here. This also updates a controller that is not listening to the client.
    syncCurrentUser(client ? client->currentUser() : std::nullopt);
    if (!failure.isEmpty()) {
        m_error = failure;
        notifyListeners();
    }
}

QList<NuvraChatCloudSignInButton> nuvraChatCloudSignInButtons(const NuvraChatCloudAuthController &controller)
{
    using Action = NuvraChatCloudSignInButton::Action;
    const QString sending = QStringLiteral("Sending...");
    if (controller.isCheckingEmail()) {
        // The three flags are primary, enabled and loginIcon: Back can be pressed even while a
        // link is being sent.
        return {{Action::back, QStringLiteral("nuvra_chat-cloud-operation-back-button"), QStringLiteral("Back"), false,
                 true, false},
                {Action::resend, QStringLiteral("nuvra_chat-cloud-operation-resend-link-button"),
                 controller.sending() ? sending : QStringLiteral("Resend link"), true, controller.canResend(), false}};
    }
    return {{Action::signIn, QStringLiteral("nuvra_chat-cloud-operation-sign-in-button"),
             controller.sending() ? sending : QStringLiteral("Sign in"), true, controller.canSubmit(), true}};
}

void pressNuvraChatCloudSignInButton(NuvraChatCloudAuthController &controller,
                                     NuvraChatCloudSignInButton::Action action)
{
    switch (action) {
    case NuvraChatCloudSignInButton::Action::back:
        controller.backToSignIn();
        return;
    case NuvraChatCloudSignInButton::Action::resend:
        // The guards sit in resend() and submit(), so a press that arrives when the button should
        // be disabled sends nothing.
        detach(controller.resend(), QStringLiteral("Cloud sign-in link"));
        return;
    case NuvraChatCloudSignInButton::Action::signIn:
        detach(controller.submit(), QStringLiteral("Cloud sign-in link"));
        return;
    }
}

} // namespace nuvra_chat
