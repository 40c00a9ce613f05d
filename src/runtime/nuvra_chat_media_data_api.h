#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace nuvra_chat
{

// Which address of a message's media is wanted.
enum class NuvraChatMediaURLRole { media, thumbnail, download };

// A runtime that holds media itself (inside a web page) hands out object
// URLs instead of addresses; the sidecar over HTTP has no such operations.
struct NuvraChatMediaDownloadResult {
    QString mediaStoreId;
    QString mediaUrl;
};

struct NuvraChatMediaObjectURL {
    QString url;
};

struct NuvraChatAvatarObjectURL {
    QString url;
};

// The media operations of such a runtime's data API.
class NuvraChatMediaDataApi
{
public:
    virtual ~NuvraChatMediaDataApi() = default;
    virtual QCoro::Task<NuvraChatMediaDownloadResult> downloadMedia(QString messageId) = 0;
    virtual QCoro::Task<NuvraChatMediaObjectURL> resolveMediaObjectURL(QString mediaStoreId) = 0;
};

// The avatar operation of such a runtime's data API.
class NuvraChatAvatarDataApi
{
public:
    virtual ~NuvraChatAvatarDataApi() = default;
    virtual QCoro::Task<NuvraChatAvatarObjectURL> resolveAvatarObjectURL(QString jid) = 0;
};

} // namespace nuvra_chat
