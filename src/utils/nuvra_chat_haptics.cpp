/*
 * Sends haptic requests to one process-wide sink that a scoped object replaces and restores on
 * destruction; while the sink is empty, a request does nothing.
 */
#include "nuvra_chat_haptics.h"

namespace nuvra_chat
{

namespace
{

HapticSink &currentSink()
{
    static HapticSink sink;
    return sink;
}

} // namespace

void playHaptic(HapticFeedback feedback)
{
    if (const HapticSink &sink = currentSink())
        sink(feedback);
}

ScopedHapticSink::ScopedHapticSink(HapticSink sink) : m_previous(std::move(currentSink()))
{
    currentSink() = std::move(sink);
}

ScopedHapticSink::~ScopedHapticSink()
{
    currentSink() = std::move(m_previous);
}

} // namespace nuvra_chat
