#pragma once

#include <string>

// The comparison publisher: libmosquitto clients, one per edge node, driven by one thread,
// each publishing a birth per entity and then ready-made data payloads of a fixed size at
// the simulator's rate. At most 100 unsent messages per connection, like the simulator's
// request queue. Runs until killed.
struct BaselineOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  int nodes = 1;
  int devices = 0;
  double interval_s = 1.0;
  int metrics = 20;
  int payload_bytes = 400;
  std::string group = "load";
  int per_send = 0;  // the floor's payloads per send call; 0: a node's whole cycle
  int first_node = 0;  // the nodes are node<first_node> and on: several processes share a fleet
};

int run_baseline_publisher(const BaselineOptions& options);

// The floor: what publishing costs with nothing left to do but the system calls. One plain
// socket per node, every payload encoded once at start, and each node's cycle (its own and
// its devices' data) written with `per_send` payloads per send call, as the simulator
// batches what is due at once. No keep-alive, nothing read. Runs until killed; the will
// goes out when it is.
int run_floor_publisher(const BaselineOptions& options);
