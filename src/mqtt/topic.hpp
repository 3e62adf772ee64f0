#pragma once
// MQTT topic names and filters: validation before they go on the wire, and matching of an
// inbound topic name against a subscription's filter ("+" one level, "#" the rest).

#include <string_view>

#include "base/error.hpp"

namespace zud::mqtt {

// A topic name to publish to: 1 to 65535 bytes, no wildcard, no NUL character.
Status ValidateTopicName(std::string_view topic);
// A filter to subscribe to: like a name, but "+" may fill a whole level and "#" may be the
// whole last level.
Status ValidateTopicFilter(std::string_view filter);
// Whether `topic` matches `filter`. Topics beginning with "$" are not matched by a filter that
// begins with a wildcard.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace zud::mqtt
