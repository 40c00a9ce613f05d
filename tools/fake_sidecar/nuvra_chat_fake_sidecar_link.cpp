// The link state machine of the fake, walked the way a phone and the
// runtime's own code rotation would: unlinked, a waiting code that is
// replaced now and then, a scan, a connect, and a log-out from the phone.
#include "nuvra_chat_fake_sidecar_server.h"

#include <QTcpSocket>

namespace nuvra_chat::fake_sidecar
{

namespace
{

Json linkAuth(const char *state, bool canSend, const QString &reason = {})
{
    return Json{
        {"state", state}, {"can_send", canSend},    {"requires_rescan", false}, {"preserve_nuvra_chat_data", true},
        {"qr_code", ""},  {"reason", toStd(reason)}};
}

} // namespace

QString FakeSidecarServer::linkState() const
{
    return textOf(m_data.auth, "state");
}

void FakeSidecarServer::pushLinkState()
{
    pushEvent(Json{{"type", "auth.state"}, {"auth", m_data.auth}, {"account", m_data.account}});
}

void FakeSidecarServer::unlink()
{
    // An account that was never linked has no identity yet; keep the data
    // set's so that a scan gives it back.
    if (!m_data.ownJids.empty())
        m_linkedOwnJids = m_data.ownJids;
    if (!m_data.deviceId.isEmpty())
        m_linkedDeviceId = m_data.deviceId;
    m_data.ownJids = Json::array();
    m_data.deviceId.clear();
    m_data.auth = linkAuth("idle", false);
    m_data.account["auth_state"] = "idle";
    m_data.account["can_send"] = false;
    m_lastRotatedCode.clear();
    pushLinkState();
}

void FakeSidecarServer::setQrRotation(std::chrono::milliseconds interval, int codesBeforeTimeout)
{
    m_codesBeforeTimeout = std::max(codesBeforeTimeout, 1);
    connect(&m_qrRotation, &QTimer::timeout, this, &FakeSidecarServer::rotateQrCode, Qt::UniqueConnection);
    if (interval.count() <= 0)
        m_qrRotation.stop();
    else
        m_qrRotation.start(interval);
}

void FakeSidecarServer::rotateQrCode()
{
    if (linkState() != QLatin1String("qr_waiting"))
        return;
    const std::string current = toStd(textOf(m_data.auth, "qr_code"));
    // A code this rotation did not make was shown by /auth/start: a new wait.
    if (current != m_lastRotatedCode)
        m_codesShown = 1;
    if (m_codesShown >= m_codesBeforeTimeout) {
        m_data.auth = linkAuth("idle", false, QStringLiteral("timeout"));
        m_lastRotatedCode.clear();
    } else {
        m_lastRotatedCode = "2@fake-sidecar-qr," + std::to_string(++m_qrCounter);
        m_data.auth["qr_code"] = m_lastRotatedCode;
        ++m_codesShown;
    }
    pushLinkState();
}

bool FakeSidecarServer::simulateScan(std::chrono::milliseconds pairingTime)
{
    if (linkState() != QLatin1String("qr_waiting"))
        return false;
    m_data.auth = linkAuth("pairing", false);
    m_lastRotatedCode.clear();
    pushLinkState();
    auto connectNow = [this] {
        if (linkState() != QLatin1String("pairing"))
            return;
        if (m_data.ownJids.empty())
            m_data.ownJids = m_linkedOwnJids;
        if (m_data.deviceId.isEmpty())
            m_data.deviceId = m_linkedDeviceId;
        m_data.auth = linkAuth("connected", true);
        m_data.account["auth_state"] = "connected";
        m_data.account["can_send"] = true;
        const Json accountJid = m_data.ownJids.empty() ? Json("") : m_data.ownJids.front();
        pushEvent(Json{{"type", "connected"},
                       {"auth", m_data.auth},
                       {"account", m_data.account},
                       {"account_jid", accountJid},
                       {"own_jids", m_data.ownJids}});
    };
    if (pairingTime.count() <= 0)
        connectNow();
    else
        QTimer::singleShot(pairingTime, this, connectNow);
    return true;
}

void FakeSidecarServer::setReplyDelay(const QByteArray &method, const QString &path, std::chrono::milliseconds delay)
{
    if (delay.count() <= 0)
        m_replyDelays.remove({method, path});
    else
        m_replyDelays.insert({method, path}, delay);
}

void FakeSidecarServer::writeRoutedReply(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply)
{
    const auto delay = m_replyDelays.find({request.method, request.path});
    if (delay == m_replyDelays.end()) {
        writeReply(socket, request, reply);
        return;
    }
    QTimer::singleShot(*delay, socket, [this, socket, request, reply] {
        if (m_connections.contains(socket))
            writeReply(socket, request, reply);
    });
}

void FakeSidecarServer::simulateRemoteLogout()
{
    // The same end state as a log-out asked for by the app.
    logout();
}

} // namespace nuvra_chat::fake_sidecar
