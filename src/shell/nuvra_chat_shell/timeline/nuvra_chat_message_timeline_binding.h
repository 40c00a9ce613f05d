#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_model.h"

namespace nuvra_chat
{

class ComposerReplyController;
class NuvraChatAuthController;
class NuvraChatDataController;
class NuvraChatNavRepository;

// The data controller's part of the pane's state: the conversation's
// messages and contacts, the selection, the error text and the loading flags.
void applyDataController(MessageTimelineState &state, const NuvraChatDataController &controller);

// The account's part: the sidecar token, the link state with its reason, QR
// code and error, whether the first account read ended, the runtime's
// connection issue, and the own ids and push name.
void applyAccount(MessageTimelineState &state, const NuvraChatAuthController &account);

// The timeline's questions answered by the data controller (more history,
// the next older page, a sender's avatar address) and, when they are given,
// the navigation repository (the time-toggle count) and the composer's reply
// controller (the message Reply picks). The repository and the reply
// controller must outlive the timeline. Notices, links and the reactions
// dialog are left to the app's own services.
MessageTimelineServices messageTimelineServicesFor(NuvraChatDataController &controller,
                                                   NuvraChatNavRepository *navigation,
                                                   ComposerReplyController *reply = nullptr);

} // namespace nuvra_chat
