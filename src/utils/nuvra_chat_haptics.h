#pragma once

#include <functional>

namespace nuvra_chat
{

enum class HapticFeedback { SelectionClick, LightImpact, MediumImpact, HeavyImpact };

// Where haptic feedback goes. The desktop has no actuator, so by default it
// goes nowhere; tests install a sink that records it.
using HapticSink = std::function<void(HapticFeedback)>;

void playHaptic(HapticFeedback feedback);

// Replaces the process's haptic sink while it lives.
class ScopedHapticSink
{
public:
    explicit ScopedHapticSink(HapticSink sink);
    ~ScopedHapticSink();
    ScopedHapticSink(const ScopedHapticSink &) = delete;
    ScopedHapticSink &operator=(const ScopedHapticSink &) = delete;

private:
    HapticSink m_previous;
};

} // namespace nuvra_chat
