/*
 * Maps each lifecycle Action to the name of its enumerator, for printing.
 */
#include "lifecycle/action.hpp"

namespace radaz_ivozo::lifecycle {

const char* action_name(Action action) {
  switch (action) {
    case Action::None: return "None";
    case Action::Connect: return "Connect";
    case Action::Subscribe: return "Subscribe";
    case Action::AnnounceWait: return "AnnounceWait";
    case Action::PublishBirths: return "PublishBirths";
    case Action::PublishData: return "PublishData";
    case Action::HoldRebirth: return "HoldRebirth";
    case Action::Leave: return "Leave";
    case Action::Reconnect: return "Reconnect";
    case Action::ReconnectSoon: return "ReconnectSoon";
    case Action::Pause: return "Pause";
    case Action::StopBorn: return "StopBorn";
    case Action::StopConnected: return "StopConnected";
    case Action::End: return "End";
    case Action::Fail: return "Fail";
    case Action::Ignore: return "Ignore";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to Action; it gives "?".
  return "?";
}

}  // namespace radaz_ivozo::lifecycle
