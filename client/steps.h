// The points between the steps of a send and of a receive that write state
// or send it, in order. Tests stop the process there through a StepHook;
// production leaves the hook empty.
#pragma once

#include <cstdint>
#include <functional>

namespace tessarin::client {

enum class Step : std::uint8_t {
  SendSealed,           // sealed in memory, the vault not yet written
  SendSaved,            // the vault holds the sealed state, nothing posted
  SendPosted,           // the relay has the message
  ReceiveJournaled,     // what the fetch opened is in the journal, the vault not yet written
  ReceiveSaved,         // the vault holds the opened sessions
  ReceiveAcknowledged,  // the relay has been told what the journal holds
};

using StepHook = std::function<void(Step)>;

// Calls the hook, if any, at `step`.
inline void reach(const StepHook& hook, Step step) {
  if (hook) hook(step);
}

}  // namespace tessarin::client
