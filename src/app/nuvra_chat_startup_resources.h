#pragma once

#include "database/sqlite/nuvra_chat_sqlite.h"
#include "nuvra_chat_runtime_endpoint.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

namespace nuvra_chat
{

class NuvraChatLocalDb;

// Opens the cache; the caller owns the result.
using NuvraChatLocalDbOpener = std::function<QCoro::Task<std::unique_ptr<NuvraChatLocalDb>>()>;

// The two things every service depends on: the runtime endpoint and the
// open cache (null when it could not be opened).
struct NuvraChatStartupResources {
    NuvraChatRuntimeEndpoint endpoint;
    std::shared_ptr<NuvraChatLocalDb> localDb;
};

// The opener's database, or null when opening failed (no key, unreadable
// file, a full disk); never fails.
QCoro::Task<std::shared_ptr<NuvraChatLocalDb>> openNuvraChatStartupLocalDb(NuvraChatLocalDbOpener opener);
// Why the last opening of this process failed (empty after a success); the
// composition root tells the user.
QString nuvraChatLastCacheOpenFailure();
// What kind of failure that was: anything but other passes (a full disk, an
// I/O error, a file held by another process, a file that cannot be opened
// now), and the app opens the cache again later.
NuvraChatStorageFailure nuvraChatLastCacheOpenFailureKind();
// Records the failure being handled as the cache's, when the cache opened
// but its first use failed (the file is read for the first time then).
void noteNuvraChatCacheUseFailure();
// The notice for a run without the cache: what is lost and, when the
// keychain was the cause, how to mend it.
QString nuvraChatNoCacheNotice(const QString &failure);
// The lasting notice while the cache cannot be opened for a passing reason:
// what happened and what the user can do.
QString nuvraChatCacheUnavailableNotice(NuvraChatStorageFailure failure);

// A notice that stays while its cause lasts: shown as a persistent notice,
// and shown again once another notice that replaced it has gone.
class NuvraChatLastingNotice
{
public:
    NuvraChatLastingNotice();
    ~NuvraChatLastingNotice();
    NuvraChatLastingNotice(const NuvraChatLastingNotice &) = delete;
    NuvraChatLastingNotice &operator=(const NuvraChatLastingNotice &) = delete;

    // Shows text (again, when another text or nothing is shown).
    void show(const QString &text);
    // Hides it for good.
    void clear();
    bool isActive() const { return !m_text.isEmpty(); }

private:
    void post();

    QString m_text;
    AppSnackBarHandle m_handle;
    QObject m_context;
};

// The empty page shown until the services stand.
class NuvraChatStartupPlaceholder : public QWidget
{
    Q_OBJECT
public:
    explicit NuvraChatStartupPlaceholder(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace nuvra_chat
