#include "nuvra_chat_media_json_sanitizer.h"

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace nuvra_chat
{

namespace
{

bool isAllowedKey(std::string_view key)
{
    // Inside the function: a using-directive at namespace scope would reach
    // the sources compiled after this one in a unity batch.
    using namespace std::string_view_literals;
    static constexpr std::array kAllowedKeys = {
        // file and media
        "kind"sv, "mime_type"sv, "mimetype"sv, "file_name"sv, "filename"sv, "caption"sv, "width"sv, "height"sv,
        "duration"sv, "duration_seconds"sv, "file_length"sv, "file_size"sv, "seconds"sv, "page_count"sv,
        "is_view_once"sv,
        // media store
        "media_status"sv, "media_store_id"sv, "thumbnail_store_id"sv, "media_store_backend"sv, "has_thumbnail"sv,
        // pairing and association
        "paired_media_type"sv, "message_association_type"sv, "parent_message_id"sv, "parent_chat_id"sv,
        "parent_participant"sv, "parent_from_me"sv,
        // reaction
        "reaction_target_message_id"sv, "reaction_target_chat_id"sv, "reaction_target_from_me"sv,
        "reaction_target_sender_jid"sv, "reaction_emoji"sv, "reaction_grouping_key"sv, "reaction_sender_timestamp_ms"sv,
        "reaction_removed"sv,
        // location
        "location_latitude"sv, "location_longitude"sv, "location_name"sv, "location_address"sv, "location_url"sv,
        "location_is_live"sv, "location_accuracy_meters"sv, "location_speed_mps"sv,
        "location_degrees_clockwise_from_magnetic_north"sv, "location_comment"sv, "location_caption"sv,
        "location_sequence_number"sv, "location_time_offset"sv};
    return std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) != kAllowedKeys.end();
}

} // namespace

QString sanitizeMediaJson(const QString &text)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return {};
    std::optional<Json> decoded = tryParseJson(trimmed);
    if (!decoded || !decoded->is_object())
        return {};
    Json &media = *decoded;
    // Decided before the thumbnail keys are dropped; assigning keeps the
    // key's place when it already exists.
    if (detail::hasThumbnail(media))
        media["has_thumbnail"] = true;

    Json kept = Json::object();
    for (auto it = media.begin(); it != media.end(); ++it) {
        if (isAllowedKey(it.key()))
            kept[it.key()] = std::move(it.value());
    }
    return kept.empty() ? QString() : writeJsonCompact(kept);
}

} // namespace nuvra_chat
