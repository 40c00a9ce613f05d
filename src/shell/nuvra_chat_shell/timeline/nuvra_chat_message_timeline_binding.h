#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_model.h"

namespace nuvra_chat
{

class NuvraChatDataController;
class NuvraChatNavRepository;

// The data controller's part of the pane's state: the conversation's
// messages and contacts, the selection, the error text and the loading flags.
void applyDataController(MessageTimelineState &state, const NuvraChatDataController &controller);

// The timeline's questions answered by the data controller (more history,
// the next older page) and, when there is one, the navigation repository
// (the time-toggle count). Both must outlive the timeline.
MessageTimelineServices messageTimelineServicesFor(NuvraChatDataController &controller,
                                                   NuvraChatNavRepository *navigation);

} // namespace nuvra_chat
