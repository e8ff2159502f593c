#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace radaz_ivozo {

// Progress lines reach standard output through one writer thread of the process and a
// bounded buffer, never by a write of the thread that prints them: a reader that stops
// reading must not stop the nodes' traffic or the shutdown. The writer keeps the order of
// the calls and every line whole. When the buffer is full the new lines are dropped and
// counted; once standard output refuses a write (a reader that went away), every line is
// dropped without a count, as `head` expects of its writers.

// Queues one progress line and its newline.
void print_line(std::string_view line);

// Queues whole lines, each with its newline already at its end, at once: a birth's hundred
// lines take the lock once, and they are written together or dropped together.
void print_lines(std::string_view lines);

// The length of the first write of queued lines: whole lines up to PIPE_BUF bytes, or the
// first line alone when it is longer. A pipe never splits such a write, so lines stay whole
// even when the writer is given up on in the middle of a batch.
std::size_t first_piece_of_lines(std::string_view lines);

// Writes all of `bytes` to the descriptor, waiting for room when it is non-blocking. False
// once it refuses them (EPIPE with SIGPIPE ignored, a full disk, a closed descriptor).
bool write_all(int fd, std::string_view bytes);

// Waits while the writer gets the lines queued so far out, and gives up once standard
// output has taken nothing for `patience`, dropping what is still queued. Returns how many
// lines never reached it for want of room or time since the last call (0 when all did, or
// when it had gone away). The process calls it at its end, after the last line.
std::uint64_t flush_output(std::chrono::milliseconds patience);

}  // namespace radaz_ivozo
