#pragma once

namespace nuvra_chat {

// What ended a network call without an answer it could use, as the transport
// or the HTTP status tells it. Decisions (try again later or not) are made on
// the kind, never on the words of a message.
enum class NuvraChatNetworkFailure {
    none,               // not a network failure, or its kind is not known
    timedOut,           // the call's deadline passed, or the connection timed out
    connectionRefused,  // nothing listens at the address
    connectionClosed,   // closed or reset by the other side mid-way
    hostNotFound,       // the name did not resolve
    tlsFailed,          // the secure handshake failed or was cut off
    networkUnavailable, // no route, the network went away (suspend, roaming)
    proxyFailed,        // the proxy could not be reached or gave up
    serverBusy,         // HTTP 5xx, 429 or 408: the service may answer later
    requestRefused,     // any other HTTP 4xx: the request itself is refused
    cancelled,          // abandoned here (the client closed)
    other,              // a failure of another kind (a protocol fault)
};

// The kind an HTTP status outside 2xx stands for; none for 2xx and below.
constexpr NuvraChatNetworkFailure nuvraChatNetworkFailureForStatus(int status)
{
    if (status == 408 || status == 429 || status >= 500)
        return NuvraChatNetworkFailure::serverBusy;
    if (status >= 400)
        return NuvraChatNetworkFailure::requestRefused;
    if (status >= 300)
        return NuvraChatNetworkFailure::other;
    return NuvraChatNetworkFailure::none;
}

} // namespace nuvra_chat
