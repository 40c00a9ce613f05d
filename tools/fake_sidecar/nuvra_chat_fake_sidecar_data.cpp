#include "nuvra_chat_fake_sidecar_data.h"

namespace nuvra_chat::fake_sidecar
{

FakeSidecarData FakeSidecarData::connectedAccount()
{
    FakeSidecarData data;
    data.auth =
        Json{{"state", "connected"}, {"can_send", true}, {"requires_rescan", false}, {"preserve_nuvra_chat_data", true},
             {"qr_code", ""},        {"reason", ""}};
    data.account = Json{{"auth_state", "connected"}, {"can_send", true}, {"push_name", "Demo User"}};
    data.ownJids = Json::array({"4915550000000@s.whatsapp.net"});
    data.deviceId = QStringLiteral("4915550000000:7@s.whatsapp.net");
    return data;
}

} // namespace nuvra_chat::fake_sidecar
