#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QList>

namespace nuvra_chat::detail
{

// WhatsApp may send one photo or video twice, a standard copy and shortly
// after a high-quality one. The collapse keeps the lower-quality message of
// each such pair: an associated child is hidden when its parent is in the
// list, and unmarked pairs are found by type, sender, caption, time, aspect
// and size. The order is kept; when nothing is hidden the given list is
// returned as it is (the same shared data).
QList<NuvraChatMessage> collapseDualUploadMediaMessages(const QList<NuvraChatMessage> &messages);

bool isDualUploadChild(const NuvraChatMessage &message);
bool isLikelyDualUploadPair(const NuvraChatMessage &a, const NuvraChatMessage &b);
bool sameAspectDifferentQuality(const NuvraChatMessage &a, const NuvraChatMessage &b);
bool sameMediaSeconds(const NuvraChatMessage &a, const NuvraChatMessage &b);
// The one of the two to hide: more pixels, else the larger file, else the later.
const NuvraChatMessage &higherQualityMediaMessage(const NuvraChatMessage &a, const NuvraChatMessage &b);
double mediaPixels(const NuvraChatMessage &message);

} // namespace nuvra_chat::detail
