// Replaced by the command line and the supervisor.
