#pragma once

#include "core/nuvra_chat_json.h"
#include "model/nuvra_chat_chat_records.h"

#include <QString>

#include <optional>
#include <string_view>

namespace nuvra_chat::detail
{

// Single fields of a message's media object, read the same way by the data
// layer, the AI services and the screens.

// The value when it is a text, trimmed; "" otherwise.
QString messageMediaString(const Json &media, std::string_view key);
QString stringMediaField(const NuvraChatMessage &message, std::string_view key);
// A number as is; a text parsed as a number after trimming; none otherwise.
std::optional<double> numMediaValue(const Json &media, std::string_view key);
std::optional<double> numMediaField(const NuvraChatMessage &message, std::string_view key);

// Whether a media object describes a thumbnail: an explicit "has_thumbnail"
// (a boolean, or a text that reads "true") decides; otherwise a non-blank
// "thumbnail_url" or "thumbnail_b64" does.
bool hasThumbnail(const Json &media);

} // namespace nuvra_chat::detail
