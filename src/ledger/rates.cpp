/*
 * Prices models from a constant seven-row table searched front to back for an exact whole-name
 * match; a hit returns the address of that row's rates inside the static table, a miss returns
 * nullptr.
 */
#include "ledger/rates.h"

#include <array>
#include <utility>

namespace qb::ledger {

namespace {

struct Row {
  std::string_view model;
  Rates rates;
};

constexpr std::array<Row, 7> kTable = {{
    {"claude-fable-5", {10, 50, 1, 12.5, 20}},
    {"claude-mythos-5", {10, 50, 1, 12.5, 20}},
    {"claude-opus-4-8", {5, 25, 0.5, 6.25, 10}},
    {"claude-sonnet-5", {2, 10, 0.2, 2.5, 4}},
    {"claude-sonnet-4-6", {3, 15, 0.3, 3.75, 6}},
    {"claude-sonnet-4-5", {3, 15, 0.3, 3.75, 6}},
    {"claude-haiku-4-5", {1, 5, 0.1, 1.25, 2}},
}};

}  // namespace

const Rates* rates_for(std::string_view model) {
  for (const Row& row : kTable) {
    if (row.model == model) return &row.rates;
  }
  return nullptr;
}

}  // namespace qb::ledger
