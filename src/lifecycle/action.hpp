#pragma once

// What an edge node's lifecycle asks of the engine that drives it, whichever lifecycle the
// mode chose. The lifecycles take events as plain calls (a connection accepted or lost, a
// command, a STATE message, an interval due, the stop) and answer with one of these; the
// engine does the I/O, the timing, the printing and the counting.

#include <cstdint>

namespace radaz_ivozo::lifecycle {

// One byte: an engine keeps one per entity.
enum class Action : std::uint8_t {
  None,
  Connect,          // poll: a new connection (in the 3.0 mode its CONNECT carries the next bdSeq's will)
  Subscribe,        // queue the subscriptions of the session
  AnnounceWait,     // say that the node waits for the primary host
  PublishBirths,    // queue births: of every entity (3.0: NBIRTH with seq 0, then every DBIRTH, one block), or of one
  PublishData,      // queue data: of every entity (3.0), or of one
  HoldRebirth,      // hold data; the births come when the lifecycle allows them
  Leave,            // queue NDEATH and DISCONNECT 0x04: the host went offline
  Reconnect,        // drop what was queued; reconnect after a backoff pause
  ReconnectSoon,    // drop what was queued; reconnect after a short jitter
  Pause,            // keep what was queued; poll again (and so reconnect) after a fixed pause
  StopBorn,         // queue a DDEATH per device, NDEATH, DISCONNECT 0x04; wait for the end
  StopConnected,    // queue NDEATH and DISCONNECT 0x04; wait for the end
  End,              // the work is over
  Fail,             // the work ends with an error, which the engine names
  Ignore,           // a message that does not count (stale STATE, rebirth while not born)
};

const char* action_name(Action action);

}  // namespace radaz_ivozo::lifecycle
