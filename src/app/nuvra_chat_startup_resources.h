#pragma once

#include "nuvra_chat_runtime_endpoint.h"

#include <QCoro/QCoroTask>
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
// file); never fails.
QCoro::Task<std::shared_ptr<NuvraChatLocalDb>> openNuvraChatStartupLocalDb(NuvraChatLocalDbOpener opener);
// Why the last opening of this process failed (empty after a success); the
// composition root tells the user once.
QString nuvraChatLastCacheOpenFailure();
// The notice for a run without the cache: what is lost and, when the
// keychain was the cause, how to mend it.
QString nuvraChatNoCacheNotice(const QString &failure);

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
