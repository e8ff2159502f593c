#include "fake_spb/schema_reader/entries_apart.hpp"

#include <toml++/toml.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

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

}  // namespace

std::optional<Schema> read_quickly(std::string_view text, PlacesBuilder* places) {
  // Offsets are 32 bits, and the file reader stops far below.
  if (text.size() >= nowhere) return std::nullopt;
  const QuickPieces pieces = cut_quickly(text);
  Schema schema;
  {
    QuickTree tree;
    QuickValue root;
    if (!read_quick(pieces.root, 0, tree, root, nullptr)) return std::nullopt;
    const Node root_node(tree, root);
    // Defined in the root part as well: toml++ rejects the redefinition.
    if (!pieces.batches.empty() && root_node.find("node_devices")) return std::nullopt;
    Read<Schema> read = read_schema(root_node, !pieces.batches.empty(), places, nullptr);
    if (!read) return std::nullopt;
    schema = std::move(*read);
  }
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
