#pragma once

// Splitting a Sparkplug B topic name (namespace/group_id/message_type/edge_node_id[/device_id])
// into its components. Pure: no state, no I/O.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "fake_spb/message_type.hpp"
#include "lib/error.hpp"

namespace radaz_ivozo::fake_spb::topic {

using message_type::MessageType;

struct TopicComponents {
  std::string namespace_;  // "namespace" is a keyword; never empty
  std::string group_id;    // never empty
  MessageType message_type;
  std::string edge_node_id;              // never empty
  std::optional<std::string> device_id;  // absent when the fifth segment is missing or blank

  // Every segment is trimmed of Unicode white space; segments after the fifth are ignored.
  // The checks run segment by segment and the first failure is the result:
  // "topic namespace not found", "topic group_id not found", "topic message type not found",
  // "unsupported message type: <segment>", "topic edge_node_id not found".
  // `topic` must be valid UTF-8 (the caller checks).
  static std::expected<TopicComponents, radaz_ivozo::Error> parse(std::string_view topic);

  friend bool operator==(const TopicComponents&, const TopicComponents&) = default;
};

std::ostream& operator<<(std::ostream& out, const TopicComponents& topic);

// Whether `id`, a group, node or device id (`kind` says which: "node id", ...), can be a
// level of the topic names built from it: it must hold neither of the wildcards '+' and '#'
// nor NUL. Anything else goes in verbatim, '/', blanks and the empty id included. The error
// names the id: node id "a+b" contains '+', which MQTT topic names cannot carry.
std::expected<void, radaz_ivozo::Error> check_id_level(std::string_view kind, std::string_view id);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace radaz_ivozo::fake_spb::topic
