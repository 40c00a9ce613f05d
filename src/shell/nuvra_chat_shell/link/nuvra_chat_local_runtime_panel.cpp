/*
 * Shows that the local runtime cannot be reached, as a full panel or as a banner, and carries out
 * the retry both offer. Each view turns the controller's flags and the launched runtime's facts
 * into a state through a model function, and does so again whenever either object signals a
 * change. Both retry buttons end in retryRuntimeConnection, a coroutine that first brings the
 * sidecar back if needed, then reconnects, then reloads the chat data. It holds guarded pointers
 * of its own, so it can outlive the view that started it.
 */
#include "nuvra_chat_local_runtime_panel.h"

#include "nuvra_chat_link_panel_parts.h"
#include "nuvra_chat_link_square.h"

#include "core/nuvra_chat_async.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "runtime/nuvra_chat_launched_runtime.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t runtimeSymbol = 0xF2D9;
constexpr char32_t retrySymbol = 0xE5D5;

} // namespace

// The values are matched to the struct by position, so their order here must follow the order of
// its fields. Without a launched runtime all facts keep their defaults.
LaunchedRuntimeFacts launchedRuntimeFacts(const NuvraChatLaunchedRuntime *launched)
{
    if (!launched)
        return {};
    return {launched->exitDescription(), launched->isRecovering(), launched->portsHeldByAnotherUser(),
            launched->foreignRuntimeSilent()};
}

// The guarded pointers are taken by value, so the coroutine keeps its own copies across each wait.
// An object deleted meanwhile reads as null, which is why they are tested again after a wait. The
// first matching case wins: a sidecar that has exited and is also reported as not responding is
// retried, not restarted.
QCoro::Task<> retryRuntimeConnection(QPointer<NuvraChatAuthController> controller,
                                     QPointer<NuvraChatDataController> dataController,
                                     QPointer<NuvraChatLaunchedRuntime> launched)
{
    if (!controller)
        co_return;
    // A sidecar that has exited answers no reconnect, nor does a port of
    // another user's: the runner is asked for a sidecar first. One that
    // stopped answering is ended and launched afresh (when the app launched
    // it). A silent runtime the app did not start that no longer hangs was
    // ended by the user: the runner finds or launches one in its place.
    if (launched && (launched->hasExited() || launched->portsHeldByAnotherUser()))
        co_await launched->retry();
    else if (launched && controller->isSidecarNotResponding())
        co_await launched->restartUnresponsive();
    else if (launched && launched->foreignRuntimeSilent())
        co_await launched->retry();
    // The wait above may have lasted longer than the controller.
    if (!controller)
        co_return;
    co_await controller->reconnectRuntime();
    // The runtime still out of reach: nothing to reload from.
    if (!controller || controller->hasRuntimeConnectionIssue() || !dataController)
        co_return;
    co_await dataController->reload();
}

RuntimeConnectionBanner *makeRuntimeConnectionBanner(NuvraChatAuthController *controller,
                                                     NuvraChatDataController *dataController,
                                                     NuvraChatLaunchedRuntime *launched, QWidget *parent)
{
    auto *banner = new RuntimeConnectionBanner(parent);
    // The callbacks below hold these instead of the raw pointers, since the banner may still be
    // there when the services are gone.
    const QPointer<NuvraChatAuthController> auth(controller);
    const QPointer<NuvraChatDataController> data(dataController);
    const QPointer<NuvraChatLaunchedRuntime> own(launched);
    banner->setRetryAction(
        [auth, data, own] { detach(retryRuntimeConnection(auth, data, own), QStringLiteral("Runtime retry")); });
    const auto sync = [banner, auth, own] {
        // Without a controller there is nothing to judge by, so the banner keeps its last text.
        if (!auth)
            return;
        const RuntimeBannerState state =
            runtimeBannerState(auth->hasRuntimeConnectionIssue(), auth->busy(), auth->isReconnecting(),
                               launchedRuntimeFacts(own), auth->isSidecarNotResponding(), auth->areUpdatesStopped());
        banner->setText(state.text);
        banner->setRetryOffered(state.retryOffered, state.retryEnabled);
    };
    // The banner is the context object of both connections, so they end with it and the raw banner
    // pointer in sync is not used after its deletion.
    if (controller)
        QObject::connect(controller, &ChangeNotifier::changed, banner, sync);
    if (launched)
        QObject::connect(launched, &ChangeNotifier::changed, banner, sync);
    // Sets the text before any signal has come.
    sync();
    return banner;
}

LocalRuntimePanel::LocalRuntimePanel(NuvraChatAuthController *controller, NuvraChatDataController *dataController,
                                     QWidget *parent, NuvraChatLaunchedRuntime *launched)
    : QWidget(parent), m_controller(controller), m_dataController(dataController), m_launched(launched)
{
    auto *layout = linkPanelColumn(this);

    m_title = linkPanelTitle(2, this);
    layout->addWidget(m_title);

    // The square gets no border and no keys, because this panel never gives it a QR code; it only
    // holds the symbol or the spinner.
    m_square = new LinkSquare(false, {}, this);
    layout->addWidget(m_square, 0, Qt::AlignHCenter);

    m_explanation = new ThemedText(
        QString(), [](const AppTheme &t) { return t.text.bodyMedium.withColor(t.colors.onSurfaceVariant); }, this);
    m_explanation->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_explanation);

    m_error = linkPanelNote(this);
    layout->addWidget(m_error);

    AppActionButton::Options retry;
    retry.label = QStringLiteral("Retry");
    retry.icon = retrySymbol;
    retry.showIcon = true;
    retry.key = QStringLiteral("nuvra_chat-retry-runtime-button");
    // The local variable hides the method of the same name, so the call needs the explicit this.
    retry.onTap = [this] { this->retry(); };
    m_retry = new AppActionButton(retry, this);
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);

    if (m_controller)
        connect(m_controller, &ChangeNotifier::changed, this, &LocalRuntimePanel::sync);
    if (m_launched)
        connect(m_launched, &ChangeNotifier::changed, this, &LocalRuntimePanel::sync);
    sync();
}

void LocalRuntimePanel::sync()
{
    // Without a controller the last state stays, which at first is the default one, and the
    // widgets below are still filled from it.
    if (m_controller) {
        m_state = runtimePanelState(m_controller->usesBrowserRuntime(), m_controller->error(), m_controller->busy(),
                                    m_controller->isReconnecting(), launchedRuntimeFacts(m_launched),
                                    m_controller->isSidecarNotResponding());
    }
    m_title->setText(m_state.title);
    LinkSquare::Look look;
    look.spinner = m_state.showSpinner;
    look.symbol = runtimeSymbol;
    look.symbolSize = 58;
    m_square->setLook(look);
    m_explanation->setText(m_state.explanation);
    m_error->setText(m_state.error);
    // A hidden widget takes no room in the column, so an empty note leaves no blank line.
    m_error->setVisible(!m_state.error.isEmpty());
    AppActionButton::Options options = m_retry->options();
    // The two flags are opposites, so equal values mean the button is out of date: disabled true
    // with retryEnabled true has to change, disabled false with retryEnabled true already fits.
    // The options are set again only in the first case, not on each signal.
    if (options.disabled == m_state.retryEnabled) {
        options.disabled = !m_state.retryEnabled;
        m_retry->setOptions(options);
    }
}

void LocalRuntimePanel::retry()
{
    // Checked here as well as through the button's disabled flag, so a call from elsewhere obeys
    // the same rule.
    if (!m_controller || !m_state.retryEnabled)
        return;
    // The panel is swapped out as soon as the runtime answers, before the
    // reconnect returns: the reload must not depend on the panel.
    detach(retryRuntimeConnection(m_controller, m_dataController, m_launched), QStringLiteral("Runtime retry"));
}

void LocalRuntimePanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The square follows the panel's width, so its side is worked out again on each resize.
    m_square->setSide(linkPanelSquareSide(width()));
}

} // namespace nuvra_chat
