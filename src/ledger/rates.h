// The model price table the engine prices savings with.
#pragma once

#include <string_view>

namespace qb::ledger {

// US dollars per one million tokens.
struct Rates {
  double input;             // uncached input tokens
  double output;            // output tokens
  double cache_read;        // input tokens read from the prompt cache
  double cache_write;       // input tokens written to the prompt cache
  double cache_write_long;  // the second cache-write price (twice `input`)
};

// The rates of the model with exactly this name (byte for byte, whole name),
// or nullptr when the table has no such model. The pointer is valid for the
// life of the process.
const Rates* rates_for(std::string_view model);

}  // namespace qb::ledger
