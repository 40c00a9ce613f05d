#pragma once

#include "nuvra_chat_sidecar_listener_guard.h"

#include <QByteArray>
#include <QNetworkRequest>

#include <functional>

class QIODevice;
class QTcpSocket;
class QNetworkAccessManager;
class QNetworkReply;

namespace nuvra_chat
{

// The sidecar's HTTP client underneath the one request path
// (nuvraChatSendGuarded): HTTP/1.1 over loopback TCP connections of its own,
// so that it knows each connection it writes on. Once a connection is made
// and before its first byte, the listener guard is asked, off the GUI thread,
// who owns the other end of that very connection; nothing is written on a
// connection whose other end is not this user's (it fails as refused). A
// request is never sent again on another connection without that
// connection's own look: a GET whose kept-alive connection turns out closed
// before any answer goes once more on a fresh, looked-at connection; nothing
// else is repeated. At most six connections per origin and manager, as Qt
// keeps; requests beyond wait their turn. Every request follows no redirect
// (the path above does), uses no proxy, and honours the request's transfer
// timeout (no byte moving for that long: TimeoutError). Replies read like
// Qt's: metaDataChanged with the status and headers, readyRead and
// downloadProgress for the body as it arrives (at most the read buffer's
// size held), uploadProgress for the body sent, then finished.
//
// `url` must name a loopback address (nuvraChatLoopbackDestinations); the
// reply is the manager's child, like the manager's own replies.
QNetworkReply *nuvraChatSendOverCheckedConnection(QNetworkAccessManager &manager, const QNetworkRequest &request,
                                                  const QByteArray &method, const QByteArray &body,
                                                  QIODevice *bodyDevice);

// The look every checked connection gets between its connect and its first
// byte: who owns the other end of `socket`'s connection, asked off the GUI
// thread (a look may wait for the kernel); `then` runs with the answer on
// `context`'s thread, unless `context` went first.
void nuvraChatLookAtConnection(const QTcpSocket &socket, QObject *context,
                               std::function<void(NuvraChatSidecarListenerGuard::Listener)> then);

} // namespace nuvra_chat
