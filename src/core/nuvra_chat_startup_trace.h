#pragma once

namespace nuvra_chat
{

// A trace of the start: with NUVRA_CHAT_STARTUP_TRACE=1 in the environment,
// every marked phase prints one line to stderr with the milliseconds since
// the process started and the thread that marked it ("nuvra_chat start-up:
// 123.4 ms [main] <phase>", "[<thread's name> #<id>]" for others; a phase
// ends at its mark). The start
// is read from the system (to its clock tick) unless
// NUVRA_CHAT_STARTUP_TRACE_ORIGIN gives it as CLOCK_MONOTONIC nanoseconds,
// as a launcher that timed the start itself does. Off, a mark costs one
// test of a flag.
bool startupTraceEnabled();
void markStartupPhase(const char *phase);

} // namespace nuvra_chat
