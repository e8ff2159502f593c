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
};

int run_baseline_publisher(const BaselineOptions& options);
