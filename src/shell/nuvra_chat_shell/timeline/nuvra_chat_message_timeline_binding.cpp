/*
 * Copies what the controllers hold into the timeline's state, and builds the callbacks through
 * which the timeline asks them for more. The two apply functions fill separate fields, so they can
 * run in either order, and neither listens for changes: a later change reaches the state with the
 * next call. Requests go the other way, through the services, and are started detached, so the
 * timeline does not wait for their result.
 */
#include "nuvra_chat_message_timeline_binding.h"

#include "core/nuvra_chat_async.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"

#include <QPointer>

namespace nuvra_chat
{

void applyDataController(MessageTimelineState &state, const NuvraChatDataController &controller)
{
    state.contacts = controller.contactsByJID();
    state.messages = controller.messages();
    state.messagesError = controller.messagesError();
    state.selectedChatId = controller.selectedChatId();
    state.messageSearchQuery = controller.messageSearchQuery();
    state.chatsLoadedOnce = controller.hasLoadedChats();
    state.loadingMessages = controller.isLoadingMessages();
    state.hydratingMessages = controller.isHydratingSelectedMessages();
}

void applyAccount(MessageTimelineState &state, const NuvraChatAuthController &account)
{
    const NuvraChatAuthSnapshot &snapshot = account.snapshot();
    state.apiToken = account.apiToken();
    state.accountError = account.error();
    state.linkReason = snapshot.reason;
    state.linkState = snapshot.state;
    state.qrCode = snapshot.qrCode;
    state.firstAccountReadFinished = account.loaded();
    state.linkConnected = snapshot.isConnected();
    state.runtimeConnectionIssue = account.hasRuntimeConnectionIssue();
    state.updatesStopped = account.areUpdatesStopped();
    // The account may have no list of its own ids yet; the state then gets an empty list, so its
    // readers have no null to check.
    const auto ownJids = account.ownJids();
    state.ownJids = ownJids ? *ownJids : QStringList();
    state.selfPushName = account.selfPushName();
}

MessageTimelineServices messageTimelineServicesFor(NuvraChatDataController &controller,
                                                   NuvraChatNavRepository *navigation, ComposerReplyController *reply)
{
    MessageTimelineServices services;
    // The callbacks hold a guarded pointer, so one called after the controller is gone reports no
    // more messages, asks for nothing or gives an empty address.
    const QPointer<NuvraChatDataController> data(&controller);
    services.hasMoreMessages = [data] { return data && data->hasMoreRenderedMessages(); };
    // The controller ignores a request while a page is loading, so asking on
    // every scroll step is harmless.
    services.prefetchOlderMessages = [data] {
        if (data)
            detach(data->prefetchOlderRenderedMessages(), QStringLiteral("older messages"));
    };
    services.clearMessageSearch = [data] {
        if (data)
            detach(data->clearMessageSearch(), QStringLiteral("message search"));
    };
    services.avatarUrlForJid = [data](const QString &jid) { return data ? data->avatarURLForJID(jid) : QString(); };
    services.avatarReferences = avatarReferenceResolverFor(controller);
    // Without a repository the callback stays empty, and the list tests it before each call. The
    // raw pointer is captured unguarded, unlike the data controller's.
    if (navigation) {
        services.recordMessageTimeToggle = [navigation] {
            detach(navigation->recordMessageTimeToggle(), QStringLiteral("message time toggle"));
        };
    }
    if (reply) {
        services.setReplyTo = [reply](const NuvraChatReplyReference &reference) { reply->setReplyTo(reference); };
    }
    return services;
}

} // namespace nuvra_chat
