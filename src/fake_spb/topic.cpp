#include "fake_spb/topic.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace radaz_ivozo::fake_spb::topic {

namespace {

// Every character with the Unicode White_Space property, UTF-8 encoded. In valid UTF-8 a
// text that starts or ends with one of these byte strings starts or ends with that character:
// lead bytes never occur as continuation bytes, so no decoding step is needed.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view w : kWhiteSpace) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view w : kWhiteSpace) {
    if (text.ends_with(w)) return w.size();
  }
  return 0;
}

// Hands out the "/"-separated segments of a text one at a time, so that segments beyond
// the ones looked at are never split.
class Segments {
 public:
  explicit Segments(std::string_view text) : rest_(text) {}

  // The next segment, trimmed; nullopt once the text is used up.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::size_t slash = rest_.find('/');
    std::string_view segment = rest_.substr(0, slash);
    if (slash == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(slash + 1);
    }
    return trim_white_space(segment);
  }

  // The next segment if it is there and not blank.
  std::optional<std::string_view> next_non_blank() {
    std::optional<std::string_view> segment = next();
    if (segment && segment->empty()) return std::nullopt;
    return segment;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

std::optional<TopicView> TopicView::split(std::string_view topic) {
  // An observer splits the topic of every message it reads: the slashes are found eight
  // bytes at a time, since a byte-by-byte scan was most of what counting a message cost.
  std::array<std::string_view, 5> levels;
  std::size_t count = 0;
  std::size_t begin = 0;
  const char* const bytes = topic.data();
  auto level_ends_at = [&](std::size_t slash) {
    if (count == levels.size() - 1) return false;  // a sixth level follows
    levels[count++] = std::string_view(bytes + begin, slash - begin);
    begin = slash + 1;
    return true;
  };
  std::size_t i = 0;
  for (; i + 8 <= topic.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // The high bit of each byte of `slashes` is set exactly where `word` holds a '/' (no
    // borrow crosses bytes, unlike the shorter zero-byte test).
    static_assert(std::endian::native == std::endian::little, "the lowest set bit is the first byte");
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    const std::uint64_t x = word ^ 0x2f2f2f2f2f2f2f2fULL;
    std::uint64_t slashes = ~(((x & kLow7) + kLow7) | x | kLow7);
    while (slashes != 0) {
      if (!level_ends_at(i + static_cast<std::size_t>(std::countr_zero(slashes) >> 3))) return std::nullopt;
      slashes &= slashes - 1;
    }
  }
  for (; i < topic.size(); ++i) {
    if (bytes[i] == '/' && !level_ends_at(i)) return std::nullopt;
  }
  levels[count++] = topic.substr(begin);
  if (count < 3 || levels[0].empty()) return std::nullopt;
  if (count == 3) {
    if (levels[1] != "STATE" || levels[2].empty()) return std::nullopt;
    return TopicView{levels[0], {}, MessageType::STATE, levels[2], std::nullopt};
  }
  const std::optional<MessageType> type = message_type::find(levels[2]);
  if (!type || *type == MessageType::STATE || levels[1].empty() || levels[3].empty()) return std::nullopt;
  const bool device_type = *type == MessageType::DBIRTH || *type == MessageType::DDEATH ||
                           *type == MessageType::DDATA || *type == MessageType::DCMD;
  if (device_type != (count == 5)) return std::nullopt;
  TopicView view{levels[0], levels[1], *type, levels[3], std::nullopt};
  if (device_type) view.device_id = levels[4];
  return view;
}

std::string state_topic(std::string_view host_id) {
  std::string topic(kNamespace);
  topic += "STATE/";
  topic += host_id;
  return topic;
}

std::string device_command_prefix(std::string_view group_id, std::string_view node_id) {
  std::string topic(kNamespace);
  topic += group_id;
  topic += "/DCMD/";
  topic += node_id;
  topic += '/';
  return topic;
}

std::string namespace_filter() { return std::string(kNamespace) + "#"; }

std::string group_filter(std::string_view group_id) {
  std::string filter(kNamespace);
  filter += group_id;
  filter += "/#";
  return filter;
}

std::string state_filter() { return std::string(kNamespace) + "STATE/#"; }

IdLevel id_level(std::string_view id) {
  IdLevel level;
  level.empty = id.empty();
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    bool unfit = true;
    switch (c) {
      case '+': level.plus = true; break;
      case '#': level.hash = true; break;
      case '\0': level.nul = true; break;
      case '/': level.slash = true; unfit = false; break;
      default: unfit = false; break;
    }
    if (unfit && level.first_unfit == std::string_view::npos) level.first_unfit = i;
  }
  return level;
}

std::expected<void, radaz_ivozo::Error> check_id_level(std::string_view kind, std::string_view id) {
  const std::size_t bad = id_level(id).first_unfit;
  if (bad == std::string_view::npos) return {};
  // A NUL is shown as \0: written raw, it would cut the message short on most terminals.
  std::string shown;
  for (char c : id) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  const std::string what = id[bad] == '\0' ? std::string("NUL") : "'" + std::string(1, id[bad]) + "'";
  return std::unexpected(radaz_ivozo::Error(std::string(kind) + " \"" + shown + "\" contains " + what +
                                            ", which MQTT topic names cannot carry"));
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::expected<TopicComponents, radaz_ivozo::Error> TopicComponents::parse(std::string_view topic) {
  Segments segments(topic);

  std::optional<std::string_view> namespace_ = segments.next_non_blank();
  if (!namespace_) return std::unexpected(radaz_ivozo::Error("topic namespace not found"));

  std::optional<std::string_view> group_id = segments.next_non_blank();
  if (!group_id) return std::unexpected(radaz_ivozo::Error("topic group_id not found"));

  std::optional<std::string_view> type_text = segments.next_non_blank();
  if (!type_text) return std::unexpected(radaz_ivozo::Error("topic message type not found"));
  std::expected<MessageType, radaz_ivozo::Error> message_type = message_type::parse(*type_text);
  if (!message_type) return std::unexpected(std::move(message_type).error());

  std::optional<std::string_view> edge_node_id = segments.next_non_blank();
  if (!edge_node_id) return std::unexpected(radaz_ivozo::Error("topic edge_node_id not found"));

  std::optional<std::string_view> device_id = segments.next_non_blank();

  return TopicComponents{
      .namespace_ = std::string(*namespace_),
      .group_id = std::string(*group_id),
      .message_type = *message_type,
      .edge_node_id = std::string(*edge_node_id),
      .device_id = device_id ? std::optional<std::string>(*device_id) : std::nullopt,
  };
}

std::ostream& operator<<(std::ostream& out, const TopicComponents& topic) {
  out << "{namespace:" << topic.namespace_ << ", group_id:" << topic.group_id
      << ", message_type:" << topic.message_type << ", edge_node_id:" << topic.edge_node_id;
  if (topic.device_id) out << ", device_id:" << *topic.device_id;
  return out << "}";
}

}  // namespace radaz_ivozo::fake_spb::topic
