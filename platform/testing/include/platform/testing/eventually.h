#pragma once

// Waiting for a state that another thread or process brings about, instead of sleeping for it.

#include <chrono>
#include <thread>

namespace platform::testing {

// Polls `pred` until it holds. The limit only guards against a hang; false when it passed first.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace platform::testing
