#pragma once

#include "core/nuvra_chat_json.h"

#include <string_view>

namespace nuvra_chat::testing
{

// A JSON value that a test writes out as text.
inline Json json(const char *text)
{
    return parseJson(std::string_view(text));
}

} // namespace nuvra_chat::testing
