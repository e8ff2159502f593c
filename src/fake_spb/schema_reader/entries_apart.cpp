#include "fake_spb/schema_reader/entries_apart.hpp"

#include <toml++/toml.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "fake_spb/schema_reader/node.hpp"
#include "fake_spb/schema_reader/quick_tree.hpp"
#include "fake_spb/schema_reader/records.hpp"
#include "fake_spb/schema_reader/shared_metric_lists.hpp"

namespace radaz_ivozo::fake_spb::schema_reader {

namespace {

// A generated schema is mostly a long run of `[[node_devices]]` blocks. Read as one document,
// its whole tree stands in memory at once (about fifteen times the text) and is walked while
// cold. Each block, though, means the same thing read alone as in the whole document as long
// as nothing outside it touches `node_devices` and nothing inside it touches anything else:
// then the text is read as the root part before the first block and batches of blocks, each
// tree dropped as soon as its entries are made, on every core. Any doubt or any fault sends
// the text back to the whole-document reading, whose first fault and position are the ones
// to report.

constexpr std::string_view entry_header = "[[node_devices]]";
// Blocks read by one TOML parse: large enough that the reader's fixed cost vanishes, small
// enough that the trees of all workers together stay a few megabytes.
constexpr std::size_t batch_bytes = std::size_t{128} << 10;

// Threads reading batches: each holds one batch's tree (about 2 MB) and an arena of its
// own, so past a few the memory grows faster than the time shrinks.
constexpr std::size_t max_readers = 8;

struct Pieces {
  std::string_view root;
  // Consecutive batches of whole blocks, and the index of each batch's first entry.
  std::vector<std::string_view> batches;
  std::vector<std::size_t> first_entry;
  std::size_t entries = 0;
};

// Nothing when the blocks cannot be read apart with certainty: no `[[node_devices]]` header
// as written here (a quoted or spaced name reads the same but is left to the whole reading),
// or a later header that names something outside the current entry.
std::optional<Pieces> split_entries(std::string_view text, std::span<const TableHeader> headers) {
  const auto first = std::ranges::find(headers, entry_header, &TableHeader::text);
  if (first == headers.end()) return std::nullopt;
  Pieces pieces;
  pieces.root = text.substr(0, first->line_start);
  std::size_t batch_start = first->line_start;
  for (auto header = first; header != headers.end(); ++header) {
    if (header->text == entry_header) {
      if (header->line_start - batch_start >= batch_bytes) {
        pieces.batches.push_back(text.substr(batch_start, header->line_start - batch_start));
        batch_start = header->line_start;
      }
      if (batch_start == header->line_start) pieces.first_entry.push_back(pieces.entries);
      ++pieces.entries;
    } else if (!header->text.starts_with("[[node_devices.") && !header->text.starts_with("[node_devices.")) {
      return std::nullopt;
    }
  }
  pieces.batches.push_back(text.substr(batch_start));
  return pieces;
}

// Runs read(batch, lists) for batches 0 .. count - 1 on up to hardware_concurrency threads
// (at most max_readers), the calling one included; false as soon as one of them returns
// false. `lists` is the calling thread's pool: lists equal across threads are joined when the
// fakers are made.
template <class Read>
bool on_threads(std::size_t count, Read&& read) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr fault_of_program;
  std::mutex fault_mutex;

  auto work = [&] {
    MetricListPool lists;
    try {
      for (std::size_t b = next++; b < count && !failed; b = next++) {
        if (!read(b, lists)) {
          failed = true;
          return;
        }
      }
    } catch (...) {
      std::lock_guard lock(fault_mutex);
      if (!fault_of_program) fault_of_program = std::current_exception();
      failed = true;
    }
  };

  const std::size_t threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::min(max_readers, count));
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  helpers.clear();
  if (fault_of_program) std::rethrow_exception(fault_of_program);
  return !failed;
}

// Reads the batches by toml++ into their slots of `entries`; false at the first batch that
// does not read.
bool read_batches(std::string_view text, const Pieces& pieces, std::string_view source,
                  std::vector<NodeDeviceSchema>& entries, PlacesBuilder* places) {
  return on_threads(pieces.batches.size(), [&](std::size_t b, MetricListPool& lists) {
    const std::size_t first = pieces.first_entry[b];
    const std::size_t count = (b + 1 < pieces.batches.size() ? pieces.first_entry[b + 1] : pieces.entries) - first;
    toml::table root;
    try {
      root = toml::parse(pieces.batches[b], source);
    } catch (const toml::parse_error&) {
      return false;
    }
    const toml::array* array = root.size() == 1 ? root.get_as<toml::array>("node_devices") : nullptr;
    if (array == nullptr || array->size() != count) return false;
    std::optional<LineIndex> lines;
    if (places != nullptr) lines.emplace(pieces.batches[b], static_cast<Offset>(pieces.batches[b].data() - text.data()));
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<EntryRecord> record;
      if (lines) record.emplace(&*lines);
      Read<NodeDeviceSchema> entry = read_node_device(Node(*array->get(i)), record ? &*record : nullptr);
      if (!entry) return false;
      if (record) places->add(first + i, std::move(*record));
      lists.share(*entry);
      entries[first + i] = std::move(*entry);
    }
    return true;
  });
}

std::optional<Schema> read_apart(std::string_view text, const Pieces& pieces, std::string_view source,
                                 PlacesBuilder* places) {
  Schema schema;
  {
    toml::table root;
    try {
      root = toml::parse(pieces.root, source);
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
    // Defined in the root part as well: the whole reading rejects the redefinition.
    if (root.contains("node_devices")) return std::nullopt;
    std::optional<LineIndex> lines;
    if (places != nullptr) lines.emplace(pieces.root, 0);
    Read<Schema> read = read_schema(Node(root), true, places, lines ? &*lines : nullptr);
    if (!read) return std::nullopt;
    schema = std::move(*read);
  }
  schema.node_devices.resize(pieces.entries);
  if (!read_batches(text, pieces, source, schema.node_devices, places)) return std::nullopt;
  return schema;
}

// ---- the quick reading ----

// Where the quick reading cuts the text: before each `[[node_devices]]` that starts a line
// about every batch_bytes. A cut that falls inside a value (a multi-line string or array)
// leaves a piece that does not read on its own, and the quick reading gives up: every piece
// it reads to its end starts and ends at the top level of the document.
constexpr std::string_view at_line_start = "\n[[node_devices]]";

struct QuickPieces {
  std::string_view root;
  std::vector<std::string_view> batches;
};

QuickPieces cut_quickly(std::string_view text) {
  QuickPieces pieces;
  std::size_t first = text.starts_with(entry_header) ? 0 : text.find(at_line_start);
  if (first == std::string_view::npos) {
    pieces.root = text;
    return pieces;
  }
  if (first != 0) ++first;
  pieces.root = text.substr(0, first);
  std::size_t start = first;
  while (start < text.size()) {
    std::size_t cut = start + batch_bytes < text.size() ? text.find(at_line_start, start + batch_bytes)
                                                         : std::string_view::npos;
    cut = cut == std::string_view::npos ? text.size() : cut + 1;
    pieces.batches.push_back(text.substr(start, cut - start));
    start = cut;
  }
  return pieces;
}

// The entries of a batch, counted before any is read so that each batch's entries go straight
// to their slots. A header written otherwise (indented) would be read on top: the counts then
// differ and the quick reading gives up.
std::size_t count_entries(std::string_view batch) {
  std::size_t count = 1;
  const char* at = batch.data();
  const char* const end = at + batch.size();
  while (const void* found = ::memmem(at, static_cast<std::size_t>(end - at), at_line_start.data(), at_line_start.size())) {
    ++count;
    at = static_cast<const char*>(found) + at_line_start.size();
  }
  return count;
}

// The root part: the keys before the first entry.
std::optional<Schema> read_root_quickly(const QuickPieces& pieces, PlacesBuilder* places) {
  QuickTree tree;
  QuickValue root;
  if (!read_quick(pieces.root, 0, tree, root, nullptr)) return std::nullopt;
  const Node root_node(tree, root);
  // Defined in the root part as well: toml++ rejects the redefinition.
  if (!pieces.batches.empty() && root_node.find("node_devices")) return std::nullopt;
  Read<Schema> read = read_schema(root_node, !pieces.batches.empty(), places, nullptr);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// ---- a share of the nodes ----

// Where an entry starts in its batch, and the id of its node.
struct EntryHead {
  std::size_t start;
  std::string_view node;
};

bool blank_or_comment(std::string_view rest) {
  const std::size_t at = rest.find_first_not_of(" \t\r");
  return at == std::string_view::npos || rest[at] == '#';
}

// The entries of a batch, each located by its header line and named by the line after it, or
// nothing when the text leaves doubt: a line that may be a header anywhere but at the start
// of its line, a header other than the entry's, a multi-line string (which could hold a line
// that looks like a header), or an entry whose next line is not `node = "id"` with an id
// free of escapes and control characters. Every line that starts with `[` after its blanks
// is a header in a text without multi-line strings, unless it is inside a multi-line array:
// that too is doubt.
std::optional<std::vector<EntryHead>> entry_heads(std::string_view batch) {
  if (batch.find("\"\"\"") != std::string_view::npos || batch.find("'''") != std::string_view::npos) return std::nullopt;
  std::vector<EntryHead> heads;
  constexpr std::string_view node_key = "node = \"";
  std::size_t line = 0;
  while (line < batch.size()) {
    std::size_t end = batch.find('\n', line);
    if (end == std::string_view::npos) end = batch.size();
    const std::string_view text = batch.substr(line, end - line);
    const std::size_t first = text.find_first_not_of(" \t");
    if (first != std::string_view::npos && text[first] == '[') {
      if (first != 0 || !text.starts_with(entry_header) || !blank_or_comment(text.substr(entry_header.size()))) {
        return std::nullopt;
      }
      // The id's line.
      const std::size_t id_line = end + 1;
      if (id_line >= batch.size()) return std::nullopt;
      std::size_t id_end = batch.find('\n', id_line);
      if (id_end == std::string_view::npos) id_end = batch.size();
      std::string_view id = batch.substr(id_line, id_end - id_line);
      if (!id.starts_with(node_key)) return std::nullopt;
      id.remove_prefix(node_key.size());
      const std::size_t quote = id.find('"');
      if (quote == std::string_view::npos || !blank_or_comment(id.substr(quote + 1))) return std::nullopt;
      id = id.substr(0, quote);
      for (char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || (byte < 0x20 && c != '\t') || byte == 0x7f) return std::nullopt;
      }
      heads.push_back({line, id});
      line = id_end + 1;
      continue;
    }
    line = end + 1;
  }
  return heads;
}

}  // namespace

std::optional<Schema> read_share_quickly(std::string_view text, NodeShare share) {
  if (text.size() >= nowhere || share.count == 0) return std::nullopt;
  const QuickPieces pieces = cut_quickly(text);
  std::optional<Schema> schema = read_root_quickly(pieces, nullptr);
  if (!schema) return std::nullopt;
  // Entries written in the root's own array: read with it, then cut.
  if (pieces.batches.empty()) {
    keep_share(*schema, share);
    return schema;
  }

  // Every entry's node, batch by batch on every core; then the node order, in file order.
  const std::size_t batches = pieces.batches.size();
  std::vector<std::vector<EntryHead>> heads(batches);
  const bool located = on_threads(batches, [&](std::size_t b, MetricListPool&) {
    auto found = entry_heads(pieces.batches[b]);
    // A batch starts at an entry's header: anything before it would be a part of the root.
    if (!found || found->empty() || found->front().start != 0) return false;
    heads[b] = std::move(*found);
    return true;
  });
  if (!located) return std::nullopt;
  std::unordered_map<std::string_view, bool> kept;  // node id -> of this share
  std::vector<std::vector<bool>> keep(batches);
  std::vector<std::size_t> first_slot(batches + 1, 0);
  for (std::size_t b = 0; b < batches; ++b) {
    keep[b].reserve(heads[b].size());
    std::size_t mine = 0;
    for (const EntryHead& head : heads[b]) {
      auto [it, first] = kept.try_emplace(head.node, false);
      if (first) it->second = (kept.size() - 1) % share.count == share.index;
      keep[b].push_back(it->second);
      mine += it->second;
    }
    first_slot[b + 1] = first_slot[b] + mine;
  }
  kept = {};
  schema->node_devices.resize(first_slot[batches]);

  // The runs of consecutive kept entries, each read as a piece of its own.
  const bool read = on_threads(batches, [&](std::size_t b, MetricListPool& lists) {
    const std::string_view batch = pieces.batches[b];
    const std::vector<EntryHead>& entry = heads[b];
    QuickTree tree;
    QuickValue root;
    std::vector<QuickValue> entries;
    std::size_t slot = first_slot[b];
    for (std::size_t i = 0; i < entry.size();) {
      if (!keep[b][i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < entry.size() && keep[b][j]) ++j;
      const std::size_t start = entry[i].start, end = j < entry.size() ? entry[j].start : batch.size();
      const std::string_view piece = batch.substr(start, end - start);
      tree.members.clear();
      entries.clear();
      if (!read_quick(piece, static_cast<Offset>(piece.data() - text.data()), tree, root, &entries)) return false;
      if (root.count != 0 || entries.size() != j - i) return false;
      for (const QuickValue& value : entries) {
        Read<NodeDeviceSchema> record = read_node_device(Node(tree, value), nullptr);
        // The node the header's next line named, or the lines were not what they seemed.
        if (!record || record->node != entry[i].node) return false;
        lists.share(*record);
        schema->node_devices[slot++] = std::move(*record);
        ++i;
      }
    }
    return true;
  });
  if (!read) return std::nullopt;
  return schema;
}

std::optional<Schema> read_quickly(std::string_view text, PlacesBuilder* places) {
  // Offsets are 32 bits, and the file reader stops far below.
  if (text.size() >= nowhere) return std::nullopt;
  const QuickPieces pieces = cut_quickly(text);
  std::optional<Schema> root_read = read_root_quickly(pieces, places);
  if (!root_read) return std::nullopt;
  Schema schema = std::move(*root_read);
  if (pieces.batches.empty()) return schema;

  const std::size_t batches = pieces.batches.size();
  std::vector<std::size_t> first_entry(batches + 1, 0);
  on_threads(batches, [&](std::size_t b, MetricListPool&) {
    first_entry[b + 1] = count_entries(pieces.batches[b]);
    return true;
  });
  for (std::size_t b = 0; b < batches; ++b) first_entry[b + 1] += first_entry[b];
  schema.node_devices.resize(first_entry[batches]);

  const bool read = on_threads(batches, [&](std::size_t b, MetricListPool& lists) {
    QuickTree tree;
    QuickValue root;
    std::vector<QuickValue> entries;
    const std::string_view batch = pieces.batches[b];
    if (!read_quick(batch, static_cast<Offset>(batch.data() - text.data()), tree, root, &entries)) return false;
    if (root.count != 0 || entries.size() != first_entry[b + 1] - first_entry[b]) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::optional<EntryRecord> record;
      if (places != nullptr) record.emplace(nullptr);
      Read<NodeDeviceSchema> entry = read_node_device(Node(tree, entries[i]), record ? &*record : nullptr);
      if (!entry) return false;
      if (record) places->add(first_entry[b] + i, std::move(*record));
      lists.share(*entry);
      schema.node_devices[first_entry[b] + i] = std::move(*entry);
    }
    return true;
  });
  if (!read) return std::nullopt;
  return schema;
}

std::optional<Schema> read_entries_apart(std::string_view text, std::vector<TableHeader> headers,
                                         std::string_view source, PlacesBuilder* places) {
  auto pieces = split_entries(text, headers);
  if (!pieces) return std::nullopt;
  headers = {};  // the batches' trees need the room more
  return read_apart(text, *pieces, source, places);
}

}  // namespace radaz_ivozo::fake_spb::schema_reader
