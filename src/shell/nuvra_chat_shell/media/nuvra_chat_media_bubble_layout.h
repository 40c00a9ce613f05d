#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_bubble_layout.h"

#include <optional>

namespace nuvra_chat::media
{

// Texts of the media bubbles.
QString mediaUnavailableText(const QString &kind);

// The bubble of an image, video, sticker, audio, document or album message,
// or of a row of grouped pictures (a burst or an album's loaded parts); none
// for every other message, which the timeline lays out itself. The live
// part goes into the parts' media slot.
std::optional<detail::BubbleParts> layoutMediaBubble(const detail::BubbleInputs &inputs, const ChatMessagesScope &scope,
                                                     const TimelineTheme &theme);

} // namespace nuvra_chat::media
