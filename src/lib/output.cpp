#include "lib/output.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace radaz_ivozo {

namespace {

// Room for the births of thousands of entities while a live reader catches up; a reader that
// lets this much wait has stalled.
constexpr std::size_t kCapacity = 8 << 20;
// A batch this large keeps its memory after a burst only until it is written.
constexpr std::size_t kKeptBatch = 1 << 20;

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The first write of queued lines (see first_piece_of_lines) and the lines it ends, counted
// as it is found.
struct Piece {
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

Piece first_piece(std::string_view lines) {
  Piece piece;
  while (piece.bytes < lines.size()) {
    std::size_t end = lines.find('\n', piece.bytes);
    const bool whole = end != std::string_view::npos;
    end = whole ? end + 1 : lines.size();
    if (piece.bytes != 0 && end > PIPE_BUF) break;
    piece.bytes = end;
    piece.lines += whole ? 1 : 0;
  }
  return piece;
}

class Writer {
 public:
  // The process's writer, started on first use. Never destroyed: at exit its thread may
  // still sit in a write to a reader that stalled.
  static Writer& instance() {
    static Writer* writer = new Writer();
    return *writer;
  }

  void queue(std::string_view text, std::string_view end) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (direct_) {
      // No thread could be started: the printing thread writes, as it did before there was one.
      std::string lines(text);
      lines += end;
      write_lines(lines);
      return;
    }
    const std::size_t size = text.size() + end.size();
    const std::size_t lines = count_lines(text) + count_lines(end);
    if (queued_.size() + size > kCapacity) {
      dropped_ += lines;
      return;
    }
    queued_.append(text);
    queued_.append(end);
    queued_lines_ += lines;
    if (idle_) {
      idle_ = false;
      lock.unlock();
      wake_.notify_one();
    }
  }

  std::uint64_t flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    ++flushing_;
    auto done = [this] { return closed_ || direct_ || (idle_ && queued_.empty()); };
    while (!done()) {
      const std::uint64_t before = progress_;
      if (!progressed_.wait_for(lock, patience, [&] { return done() || progress_ != before; })) break;
    }
    --flushing_;
    if (closed_) return 0;
    // Given up: what is queued and the rest of the batch in hand never get out.
    const std::uint64_t lost = dropped_ + queued_lines_ + batch_lines_;
    queued_.clear();
    queued_lines_ = 0;
    dropped_ = 0;
    return lost;
  }

 private:
  Writer() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      direct_ = true;
    }
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    while (true) {
      while (queued_.empty()) {
        idle_ = true;
        if (flushing_ > 0) progressed_.notify_all();
        wake_.wait(lock);
      }
      idle_ = false;
      batch.swap(queued_);
      batch_lines_ = queued_lines_;
      queued_lines_ = 0;
      lock.unlock();
      std::string_view rest = batch;
      bool failed = false;
      while (!rest.empty() && !failed) {
        const Piece piece = first_piece(rest);
        failed = !write_all(STDOUT_FILENO, rest.substr(0, piece.bytes));
        rest.remove_prefix(piece.bytes);
        std::lock_guard progress(mutex_);
        batch_lines_ -= std::min(batch_lines_, piece.lines);
        ++progress_;
        if (flushing_ > 0) progressed_.notify_all();
      }
      batch.clear();
      if (batch.capacity() > kKeptBatch) std::string().swap(batch);
      lock.lock();
      if (failed) {
        // The reader went away: the lines are lost, not the simulation.
        closed_ = true;
        queued_.clear();
        queued_lines_ = 0;
        batch_lines_ = 0;
        progressed_.notify_all();
        return;
      }
    }
  }

  void write_lines(std::string_view lines) {
    while (!lines.empty() && !closed_) {
      const std::size_t piece = first_piece(lines).bytes;
      closed_ = !write_all(STDOUT_FILENO, lines.substr(0, piece));
      lines.remove_prefix(piece);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;        // the writer: lines were queued
  std::condition_variable progressed_;  // flush: a piece was written, or all of them
  std::string queued_;
  std::size_t queued_lines_ = 0;
  std::size_t batch_lines_ = 0;  // lines of the writer's batch not written yet
  std::uint64_t dropped_ = 0;
  std::uint64_t progress_ = 0;
  bool idle_ = false;  // the writer waits for lines
  bool closed_ = false;
  int flushing_ = 0;  // callers of flush waiting
  bool direct_ = false;
};

}  // namespace

std::size_t first_piece_of_lines(std::string_view lines) { return first_piece(lines).bytes; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Handed to us non-blocking: wait for room as a blocking write would.
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void print_lines(std::string_view lines) { Writer::instance().queue(lines, {}); }

void print_line(std::string_view line) { Writer::instance().queue(line, "\n"); }

std::uint64_t flush_output(std::chrono::milliseconds patience) { return Writer::instance().flush(patience); }

}  // namespace radaz_ivozo
