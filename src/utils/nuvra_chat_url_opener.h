#pragma once

#include "core/nuvra_chat_async.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace nuvra_chat
{

// The one way an address leaves the app for another program. Only http,
// https, mailto and tel go out (and geo for a shared location); any other
// address is refused with a notice. An address of the sidecar that carries
// its token never goes out: the token would end up in a browser's history.
class UrlOpener : public QObject
{
    Q_OBJECT
public:
    enum class Purpose { Link, Location };
    // Hands an address to the desktop; answers whether something opened it.
    using Launcher = std::function<bool(const QUrl &)>;
    // The program the desktop gives a kind of content ("x-scheme-handler/geo",
    // "application/pdf"); empty when it has none.
    using HandlerLookup = std::function<QString(const QString &mimeType)>;
    // Starts the desktop's opener on an address; answers whether it started.
    using Starter = std::function<bool(const QUrl &)>;

    static const QString refusedMessage;

    // The launcher of a real desktop. Starting the desktop's opener
    // succeeds even when nothing will open the address (it only fails later,
    // in its exit status), so success is decided by whether a program is
    // registered for the address's scheme or the file's type; a geo address
    // without one then goes straight to the web map. Empty arguments use
    // `xdg-mime` and `xdg-open`.
    static Launcher desktopLauncher(HandlerLookup lookup = {}, Starter start = {});

    static UrlOpener &shared();
    explicit UrlOpener(QObject *parent = nullptr);

    // The sidecar the app talks to; its addresses are kept inside the app.
    void setSidecar(const QUrl &baseUrl, const QString &token);
    // Tests record what would have been opened (such a launcher asks the
    // desktop nothing, so nothing is looked up for it).
    void setLauncher(Launcher launcher);
    // Tests say which program the desktop has for a type (an empty
    // function asks the desktop again). The answers kept are forgotten.
    void setHandlerLookup(HandlerLookup lookup);

    static bool isAllowedScheme(const QUrl &url, Purpose purpose);
    bool isSidecarAddress(const QUrl &url) const;
    // Whether the address has the sidecar's own scheme, host and port (where
    // its token may be sent as a header).
    bool isSidecarOrigin(const QUrl &url) const;
    // Whether open() would hand the address on.
    bool canOpen(const QUrl &url, Purpose purpose = Purpose::Link) const;

    // Opens the address in the program the desktop picks. A refused address
    // posts a notice at once; both a refusal and a failed launch answer
    // false. The programs for the address's scheme are looked up as a
    // file's type is (below) before the launcher decides with the answer.
    QCoro::Task<bool> open(QUrl url, Purpose purpose = Purpose::Link);
    // A link as message and answer texts carry it: "www." gets "https://"
    // in front; a text that is no address is ignored.
    QCoro::Task<bool> openLink(QString text);
    // A file the app wrote itself (a download), in its default program:
    // the program is looked up first (as below), so the launcher finds the
    // answer kept and starts it without asking the desktop again.
    QCoro::Task<bool> openLocalFile(QString path);
    // Whether the desktop has a program for a file of this name (its type
    // told by the name): asked before a copy of the file is made for it.
    // The desktop's lookup runs a program (seconds on a busy machine), so
    // each type is asked off the GUI thread, and a program found is kept (a
    // type without one is asked again next time: one may have been
    // installed since); a second question while the first is out waits for
    // its answer.
    QCoro::Task<bool> hasProgramForFile(QString fileName);

private:
    QCoro::Task<bool> hasProgramFor(QStringList types);
    // Hands the address to the launcher once the programs for it are known
    // (the desktop's launcher then finds them kept); with `needsProgram`
    // only when one of them is registered.
    QCoro::Task<bool> launch(QUrl url, bool needsProgram);
    QCoro::Task<QString> programFor(QString type);
    // The launcher's lookup: the answer kept, else the desktop asked here.
    QString knownProgram(const QString &type);
    HandlerLookup lookup() const;

    QUrl m_sidecarBase;
    QString m_sidecarToken;
    Launcher m_launcher;
    // Whether the launcher is the desktop's, which looks programs up.
    bool m_launcherLooksUp = true;
    HandlerLookup m_handlerLookup;
    // Programs by type ("" for none), and the questions still out.
    QHash<QString, QString> m_programs;
    QHash<QString, Completion<QString>> m_asking;
    // Bumped when the lookup changes: answers of the old one are not kept.
    int m_lookupGeneration = 0;
};

} // namespace nuvra_chat
