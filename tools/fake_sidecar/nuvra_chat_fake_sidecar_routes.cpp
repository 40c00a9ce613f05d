// The sidecar API the fake answers, on top of its data set.
#include "nuvra_chat_fake_sidecar_server.h"

namespace nuvra_chat::fake_sidecar
{

namespace
{

FakeReply jsonReply(const Json &value, int status = 200)
{
    return {status, "application/json", QByteArray::fromStdString(value.dump()), false};
}

FakeReply errorReply(int status, const QString &message)
{
    return jsonReply(Json{{"error", toStd(message)}}, status);
}

Json accountJson(const FakeSidecarData &data)
{
    return Json{{"auth", data.auth},
                {"account", data.account},
                {"own_jids", data.ownJids},
                {"device_id", toStd(data.deviceId)}};
}

} // namespace

FakeReply FakeSidecarServer::route(const RecordedRequest &request)
{
    const QByteArray &method = request.method;
    const QString &path = request.path;
    if (path == QLatin1String("/account")) {
        if (method != "GET")
            return errorReply(405, QStringLiteral("method not allowed"));
        return jsonReply(accountJson(m_data));
    }
    return errorReply(404, QStringLiteral("not found"));
}

} // namespace nuvra_chat::fake_sidecar
