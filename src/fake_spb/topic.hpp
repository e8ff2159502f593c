#pragma once

// Splitting a Sparkplug B topic name (namespace/group_id/message_type/edge_node_id[/device_id])
// into its components. Pure: no state, no I/O.

#include <cstddef>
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

// A topic as another publisher wrote it, levels borrowed and untouched (no trimming): what
// an observer of a broker needs, many times a second and without allocating. The node
// message types have four levels and the device ones five; a STATE topic is
// namespace/STATE/<host id>, with `edge_node_id` holding the host id.
struct TopicView {
  std::string_view namespace_;
  std::string_view group_id;  // empty for STATE
  MessageType message_type;
  std::string_view edge_node_id;
  std::optional<std::string_view> device_id;

  // nullopt for any other shape: a wrong number of levels, an empty group, node or host id,
  // an unknown message type, a device id on a node type or none on a device type.
  static std::optional<TopicView> split(std::string_view topic);
};

// The first level of every topic this program publishes to or subscribes to, with its '/'.
inline constexpr std::string_view kNamespace = "spBv1.0/";

// "spBv1.0/STATE/<host id>": where a primary host says whether it is online.
std::string state_topic(std::string_view host_id);
// "spBv1.0/<group>/DCMD/<node>/": the commands to every device of a node start with this.
std::string device_command_prefix(std::string_view group_id, std::string_view node_id);
// Filters for an observer: everything in the namespace (STATE included), one group's
// messages, and every host's STATE.
std::string namespace_filter();
std::string group_filter(std::string_view group_id);
std::string state_filter();

// The id rules, in one place: how a group, node, device or host id stands as a level of a
// topic name. Each reader of ids applies the rules its place asks for and words the fault
// its own way: the loader of the default mode takes every id a topic name can carry ('/',
// blanks and the empty id go in verbatim), a Sparkplug id proper is one non-empty level.
struct IdLevel {
  bool empty = false;
  bool plus = false;   // the wildcards, which no topic name carries
  bool hash = false;
  bool nul = false;    // no MQTT string carries it
  bool slash = false;  // splits the id over two levels
  // The first '+', '#' or NUL, if any.
  std::size_t first_unfit = std::string_view::npos;

  // A topic name built from the id can be published to.
  bool fits_topic_name() const { return first_unfit == std::string_view::npos; }
  // The id is exactly one level, and not an empty one.
  bool is_one_level() const { return fits_topic_name() && !empty && !slash; }
};
IdLevel id_level(std::string_view id);

// Whether `id`, a group, node or device id (`kind` says which: "node id", ...), can be a
// level of the topic names built from it (IdLevel::fits_topic_name). The error names the id:
// node id "a+b" contains '+', which MQTT topic names cannot carry.
std::expected<void, radaz_ivozo::Error> check_id_level(std::string_view kind, std::string_view id);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace radaz_ivozo::fake_spb::topic
